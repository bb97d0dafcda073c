// Command actions: the command line read as POSIX words, request values kept to one argument each
// with and without a shell, the output and exit-code table, time limits that leave no process of
// the group behind.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/json.hpp>

#include "core/json_write.hpp"
#include "runners/command_line.hpp"
#include "runners/default_services.hpp"
#include "support.hpp"

namespace corvane::runners {
namespace {

using testing::config_from;
using testing::run;

// Prints its arguments (after the script) as one JSON array.
constexpr const char* kPrintArgs =
    "/usr/bin/python3 -c 'import json,sys; print(json.dumps(sys.argv[1:]))'";

TEST(CommandLine, WordsQuotesAndMarkers) {
  struct Case {
    const char* run;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"ls -l  /tmp", {"ls", "-l", "/tmp"}},
      {"echo 'a b' \"c d\" e\\ f", {"echo", "a b", "c d", "e f"}},
      {"echo '' \"\"", {"echo", "", ""}},
      {"echo \"q\\\"x\\$y\\z\" 'no\\escape'", {"echo", "q\"x$y\\z", "no\\escape"}},
      {"echo a\\\nb", {"echo", "ab"}},
      // A marker is one piece of its word, blanks and quotes inside it included.
      {"echo a|body::x -> replace(' ', '_')| x", {"echo", "a|body::x -> replace(' ', '_')|", "x"}},
      {"echo pre-\"a|body::x|\"-post", {"echo", "pre-a|body::x|-post"}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_command_line(c.run);
    ASSERT_TRUE(parsed) << c.run << ": " << parsed.error();
    std::vector<std::string> words;
    for (const auto& w : parsed->words) words.push_back(w.text);
    EXPECT_EQ(words, c.words) << c.run;
  }
  EXPECT_EQ(parse_command_line("echo 'x").error(), "run has an unclosed ' quote");
  EXPECT_EQ(parse_command_line("echo \"x").error(), "run has an unclosed \" quote");

  auto sites = parse_command_line("a a|b::x| 'a|b::y|' \"a|b::z|\"");
  ASSERT_TRUE(sites);
  ASSERT_EQ(sites->markers.size(), 3u);
  EXPECT_EQ(sites->markers[0].quoting, Quoting::None);
  EXPECT_EQ(sites->markers[1].quoting, Quoting::Single);
  EXPECT_EQ(sites->markers[2].quoting, Quoting::Double);
}

TEST(CommandLine, ShellQuotingPerContext) {
  EXPECT_EQ(shell_quoted("it's $x", Quoting::None), "'it'\\''s $x'");
  EXPECT_EQ(shell_quoted("it's", Quoting::Single), "it'\\''s");
  EXPECT_EQ(shell_quoted("a\"b$c`d\\e", Quoting::Double), "a\\\"b\\$c\\`d\\\\e");
}

std::string body_of(const InterfaceResult& result, const std::string& action) {
  return json::to_text(result.data.at("data").at(action).at("data"));
}

class CommandRun : public ::testing::Test {
 protected:
  std::shared_ptr<const RunServices> services_ = default_run_services(RunMode::Cli);

  InterfaceResult run_one(const std::string& command_json, boost::json::value body = nullptr,
                          std::shared_ptr<const RunServices> services = nullptr) {
    const std::string config = R"({"name":"cmd","interfaces":{"i":{"actions":[{"name":"C",)"
                               R"("hide_metrics":true,"command":)" +
                               command_json + "}]}}}";
    templates::InputData input;
    input.body = std::move(body);
    return run(config_from(config), "i", services ? services : services_, std::move(input));
  }
};

// Hostile request values reach the program as exactly one argument each, and nothing they spell
// runs, with and without a shell.
TEST_F(CommandRun, RequestValuesStayOneArgument) {
  const std::string marker_file = "/tmp/cx-cmd-injection-" + std::to_string(::getpid());
  const std::string values[] = {"x; touch " + marker_file,
                                "$(touch " + marker_file + ")",
                                "`touch " + marker_file + "`",
                                "a b \"c\"",
                                "'",
                                "line\nbreak",
                                ""};
  for (const auto& v : values) {
    boost::json::value body = {{"v", v}};
    const std::string plain = json::quoted(std::string(kPrintArgs) + " a|body::v| fixed");
    auto direct = run_one(R"({"run":)" + plain + R"(,"parse":{"data_type":"json"}})", body);
    EXPECT_EQ(body_of(direct, "C"), json::to_text(boost::json::array{boost::json::value(v),
                                                                     "fixed"}))
        << v;

    const std::string shelled = json::quoted(std::string(kPrintArgs) +
                                             " a|body::v| \"dq a|body::v|\" 'sq a|body::v|'");
    auto shell = run_one(
        R"({"shell":"/bin/sh","run":)" + shelled + R"(,"parse":{"data_type":"json"}})", body);
    EXPECT_EQ(body_of(shell, "C"),
              json::to_text(boost::json::array{boost::json::value(v), boost::json::value("dq " + v),
                                               boost::json::value("sq " + v)}))
        << v;
  }
  EXPECT_FALSE(std::filesystem::exists(marker_file));
}

TEST_F(CommandRun, OutputAndExitTable) {
  struct Case {
    const char* command;
    const char* data;
    bool failed;
  };
  const Case cases[] = {
      // No parser: what the command printed stays one plain string per stream.
      {R"({"run":"echo hi"})", R"("hi\n")", false},
      {R"({"run":"printf 'a\\nb'; echo e >&2"})", R"({"stdout":"a\nb","stderr":"e\n"})", false},
      {R"({"run":"echo why >&2; exit 2"})", R"({"stdout":null,"stderr":"why\n","exit_code":2})",
       true},
      {R"({"run":"echo '{\"n\":1}'","parse":{"data_type":"json"}})", R"({"n":1})", false},
      // Empty output is never parsed.
      {R"({"run":"true","parse":{"data_type":"json"}})", R"({"stdout":null,"stderr":null})", false},
      // Only standard error holds something: its parsed value alone.
      {R"({"run":"sh -c 'echo oops >&2'","parse":{"keys":["w"],"split_whitespace":true}})",
       R"([{"w":"oops"}])", false},
      {R"({"run":"sh -c 'echo out; exit 2'","parse":{"keys":["w"],"split_whitespace":true}})",
       R"({"stdout":[{"w":"out"}],"stderr":null,"exit_code":2})", true},
      {R"({"run":"sh -c 'exit 3'","expect_exit":"any"})", R"({"stdout":null,"stderr":null})",
       false},
      {R"({"run":"sh -c 'exit 3'","expect_exit":[1,3]})", R"({"stdout":null,"stderr":null})",
       false},
      // A parse failure stands in place of the value.
      {R"({"run":"echo nope","parse":{"data_type":"json","disable_auto_extract":true}})",
       nullptr, false},
      // A shell that cannot start: the operating system's error, no failure by itself.
      {R"({"shell":"/no/such/shell","run":"true"})",
       R"x({"error":"No such file or directory (os error 2)","os_error":2})x", false},
      // The command line is the shell's: pipes, lists and redirections work without `shell`.
      {R"({"run":"printf 'x y' | tr x z && echo e r >&2","parse":{"keys":["l","r"],)"
       R"("split_whitespace":true}})",
       R"({"stdout":[{"l":"z","r":"y"}],"stderr":[{"l":"e","r":"r"}]})", false},
      // Ended by a signal: 128 plus the signal number.
      {R"({"run":"kill -9 $$"})", R"({"stdout":null,"stderr":null,"exit_code":137})",
       true},
  };
  for (const auto& c : cases) {
    auto result = run_one(c.command);
    const auto& record = result.data.at("data").at("C");
    if (c.data) {
      EXPECT_EQ(json::to_text(record.at("data")), c.data) << c.command;
    } else {
      EXPECT_TRUE(record.at("data").as_object().contains("error")) << json::to_text(record);
    }
    EXPECT_EQ(result.http_code.value_or(200) >= 400, c.failed) << c.command << " "
                                                              << json::to_text(result.data);
  }
  // A program the shell cannot find is the shell's own failure, told on its standard error.
  auto missing = run_one(R"({"run":"/no/such/program"})");
  const auto& data = missing.data.at("data").at("C").at("data").as_object();
  EXPECT_EQ(data.at("exit_code"), boost::json::value(127));
  EXPECT_TRUE(data.at("stdout").is_null());
  EXPECT_NE(std::string(data.at("stderr").as_string()).find("/no/such/program"), std::string::npos)
      << json::to_text(data);
  EXPECT_GE(missing.http_code.value_or(200), 400);
}

TEST_F(CommandRun, RefusalsWithTheirMessages) {
  struct Case {
    const char* command;
    const char* error;
  };
  const Case cases[] = {
      {R"({"run":"echo 'open"})", "command: run has an unclosed ' quote"},
      {R"({"run":"   "})", "command: run is empty"},
      {R"({"run":"a|body::p| x"})", "command: the program cannot come from a template marker"},
      {R"({"shell":"a|body::p|","run":"x"})", "command: the shell cannot come from a template marker"},
      {R"({"run":"true","timeout":"soon"})", nullptr},
  };
  for (const auto& c : cases) {
    auto result = run_one(c.command, boost::json::object{{"p", "/bin/sh"}});
    const std::string text = json::to_text(result.data);
    EXPECT_GE(result.http_code.value_or(200), 400) << c.command << text;
    if (c.error) {
      EXPECT_NE(text.find(c.error), std::string::npos) << text;
    }
  }

  auto unset = std::make_shared<RunServices>(*services_);
  unset->run_mode = RunMode::Unset;
  EXPECT_NE(json::to_text(run_one(R"({"run":"true"})", nullptr, unset).data)
                .find("run mode not initialized"),
            std::string::npos);
  auto managed = std::make_shared<RunServices>(*services_);
  managed->run_mode = RunMode::ManagedServer;
  EXPECT_NE(json::to_text(run_one(R"({"run":"true"})", nullptr, managed).data)
                .find("commands not supported in managed mode"),
            std::string::npos);
}

bool group_gone(pid_t group) {
  for (int i = 0; i < 200; ++i) {
    if (::kill(-group, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A command past its own time limit, or past the action's, is killed with its whole group.
TEST_F(CommandRun, TimeLimitsKillTheGroup) {
  for (const char* limit : {R"("timeout":"300ms",)", ""}) {
    const std::string pid_file =
        "/tmp/cx-cmd-group-" + std::to_string(::getpid()) + (*limit ? "-own" : "-action");
    std::filesystem::remove(pid_file);
    const std::string command = std::string("{") + limit + R"("run":)" +
                                json::quoted("sh -c 'echo $$ > " + pid_file +
                                             "; sleep 30 & sleep 30'") +
                                "}";
    const std::string config = R"({"name":"cmd","interfaces":{"i":{"actions":[{"name":"C",)"
                               R"("timeout":"500ms","command":)" +
                               command + "}]}}}";
    const auto started = std::chrono::steady_clock::now();
    auto result = run(config_from(config), "i", services_);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_GE(result.http_code.value_or(200), 400) << json::to_text(result.data);
    if (*limit) {
      EXPECT_NE(json::to_text(result.data).find("command: killed after its timeout of 300ms"),
                std::string::npos)
          << json::to_text(result.data);
    }
    std::ifstream file(pid_file);
    pid_t group = 0;
    file >> group;
    ASSERT_GT(group, 0) << limit;
    EXPECT_TRUE(group_gone(group)) << limit;
    std::filesystem::remove(pid_file);
  }
}

TEST_F(CommandRun, OutputBeyondTheCapFailsTheAction) {
  auto result = run_one(R"({"run":"head -c 20000000 /dev/zero"})");
  EXPECT_NE(json::to_text(result.data)
                .find("command: the command wrote more than 16777216 bytes to its standard output"),
            std::string::npos)
      << json::to_text(result.data).substr(0, 300);
}

TEST_F(CommandRun, InvalidUtf8OutputIsReplaced) {
  auto result = run_one(R"({"run":"printf 'a\\377b'","parse":{"keys":["w"],"split_whitespace":true}})");
  EXPECT_EQ(body_of(result, "C"), "[{\"w\":\"a\xEF\xBF\xBD" "b\"}]");
}

}  // namespace
}  // namespace corvane::runners
