// What `corvane server` and `corvane cli` leave in the temporary directory ($TMPDIR, an empty
// directory of the test's own): nothing, whichever way the process ends: stopped by SIGTERM or
// by SIGINT, a start refused at its command line or at a port another listener holds, a cli run.
// The configuration holds a SQL Server entry, opened at start, for which the process writes its
// client library's private configuration file, and a workbook action the cli run reads an XLS
// file with, in a reader process of its own.

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "core/base64.hpp"
#include "process_support.hpp"
#include "support/port_holder.hpp"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;

// The entry's server listens nowhere: opening it fails and is logged, after its client settings
// were written.
std::string config_text(int closed_port, const std::string& xls) {
  return R"(name: leftovers
global:
  databases:
    ms:
      driver: mssql
      conn_string: "Server=127.0.0.1,)" +
         std::to_string(closed_port) + R"(;User Id=u;Password=p;Encrypt=false"
interfaces:
  hello:
    actions:
      - name: Hello
        json_output: {"said": "hello"}
  sheet:
    actions:
      - name: Sheet
        json_output: {"file": ")" +
         base64::encode(xls) + R"("}
        post_transforms:
          - parse_xlsx:
              value: file
              key: rows
          - extract_with_jq: .rows | length
)";
}

// The names of the entries of `dir`, each followed by a blank.
std::string entries_of(const fs::path& dir) {
  std::string out;
  for (const auto& entry : fs::directory_iterator(dir)) out += entry.path().filename().string() + " ";
  return out;
}

enum class Ending { Sigterm, Sigint, ByItself };

struct Case {
  const char* name;
  std::vector<std::string> args;  // after the shared ones
  Ending ending;
  int status;
  const char* says;  // in standard output or error
};

TEST(TemporaryFiles, NoneIsLeftWhicheverWayTheProcessEnds) {
  TempDir dir;
  const fs::path tmp = dir.path() / "tmp";
  fs::create_directory(tmp);
  const fs::path configs = dir.path() / "configs";
  fs::create_directory(configs);
  PortHolder closed;
  closed.release();
  const std::string xls = read_whole(source_dir() / "tests/transform_formats/data/people.xls");
  ASSERT_FALSE(xls.empty());
  std::ofstream(configs / "leftovers.yaml") << config_text(closed.port(), xls);
  PortHolder taken;  // held while the servers start: the one that asks for it cannot listen

  const int port = free_server_port();
  const std::string port_text = std::to_string(port);
  const Case cases[] = {
      {"stopped by SIGTERM", {"server", "--port", port_text}, Ending::Sigterm, 0, ""},
      {"stopped by SIGINT", {"server", "--port", port_text}, Ending::Sigint, 0, ""},
      {"a flag it does not know", {"server", "--no-such-flag"}, Ending::ByItself, 2,
       "unexpected argument '--no-such-flag'"},
      {"a port another listener holds", {"server", "--port", std::to_string(taken.port())},
       Ending::ByItself, 1, "is already in use"},
      {"a cli run", {"cli", "--interface", "sheet"}, Ending::ByItself, 0, R"("data":2})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--config-dir", configs.string(), "--udp-port", "0"});
    if (args.front() == "server") {
      args.insert(args.end(), {"--address", "127.0.0.1", "--metrics-address", "off"});
    }
    std::vector<std::pair<std::string, std::string>> env = {{"TMPDIR", tmp.string()}};
    use_free_mqtt_ports(env);
    Process process(args, dir.path(), env);
    if (c.ending != Ending::ByItself) {
      ASSERT_TRUE(wait_until_live(process, port)) << process.err();
      process.signal(c.ending == Ending::Sigterm ? SIGTERM : SIGINT);
    }
    EXPECT_EQ(process.wait(std::chrono::seconds(60)), c.status) << process.err();
    const std::string said = process.out() + process.err();
    EXPECT_NE(said.find(c.says), std::string::npos) << said.substr(0, 2000);
    if (args.front() == "server" && c.ending != Ending::ByItself) {
      EXPECT_NE(said.find("mssql connect failed"), std::string::npos) << said.substr(0, 2000);
    }
    const std::string left = entries_of(tmp);
    EXPECT_EQ(left, "");
    std::cout << c.name << ": ended with " << c.status << ", leaving "
              << (left.empty() ? std::string("nothing") : left) << " in " << tmp.string() << "\n";
    for (const auto& entry : fs::directory_iterator(tmp)) fs::remove_all(entry.path());
  }
}

}  // namespace
}  // namespace corvane::testing
