// A change of a watched configuration file reaches every connection of `corvane server` at once:
// the file is changed many times and then deleted, and after each change is in (the MCP
// endpoint, which reads the configurations at every call, lists the new version), every request
// that starts meets it: on a connection kept alive since before the change, on 40 connections
// asked at once, and on 40 that keep asking while the change is made. The known-answer road and
// the general runner are both asked.

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "process_support.hpp"
#include "wire.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kConnections = 40;

// Version `k` of the file: `version` and `echo` answer k, and `only_k` exists in it alone.
std::string version_text(int k) {
  const std::string v = std::to_string(k);
  return "name: moving\ninterfaces:\n"
         "  version:\n    mcp: {enabled: true}\n    actions:\n"
         "      - {name: Answer, json_output: {v: " + v + "}}\n"
         "  echo:\n    mcp: {enabled: true}\n    actions:\n"
         "      - name: Echo\n        input: a|params|\n"
         "        post_transforms: [{add_attribute: {v: " + v + "}}]\n"
         "  only_" + v + ":\n    mcp: {enabled: true}\n    actions:\n"
         "      - {name: Answer, json_output: {v: " + v + "}}\n";
}

// The version an answer comes from: its "v", -1 for a 404, -2 for anything else.
int version_of(const wire::Answer& answer) {
  if (answer.status == 404) return -1;
  static const std::regex v(R"re("v":([0-9]+))re");
  std::smatch m;
  if (answer.status != 200 || !std::regex_search(answer.body, m, v)) return -2;
  return std::stoi(m[1].str());
}

wire::Request get(const std::string& target) {
  wire::Request r;
  r.method = "GET";
  r.target = target;
  return r;
}

int ask(wire::Wire& connection, const std::string& target) {
  if (!connection.send(wire::request_text(get(target)))) return -3;
  return version_of(connection.read(false));
}

// Writes the file in one step (a new file renamed over the old one), as editors and deployment
// tools do.
void write_version(const TempDir& dir, int k) {
  dir.write("configs/moving.tmp", version_text(k));
  std::filesystem::rename(dir.path() / "configs/moving.tmp", dir.path() / "configs/moving.yaml");
}

// Waits until the MCP endpoint's tool list satisfies `done`; the time it answered so.
std::optional<Clock::time_point> listed(int port,
                                        const std::function<bool(const std::string&)>& done) {
  const auto until = Clock::now() + 60s;
  while (Clock::now() < until) {
    const auto answer =
        http_request(port, "POST", "/mcp", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
    if (answer.status == 200 && done(answer.body)) return Clock::now();
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

bool lists(const std::string& body, const std::string& tool) {
  return body.find("\"" + tool + "\"") != std::string::npos;
}

// One answer of a connection that keeps asking: when it was sent and which version it met.
struct Met {
  Clock::time_point sent;
  int version;
};

TEST(Reloads, EveryRequestAfterAChangeMeetsIt) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() / "configs");
  dir.write("configs/moving.yaml", version_text(0));
  const int port = free_server_port();
  auto server = serve_directory(dir.path() / "configs", dir.path(), port);
  ASSERT_TRUE(wait_until_live(*server, port)) << server->err();

  wire::Wire kept(port);
  ASSERT_EQ(ask(kept, "/version"), 0);
  std::vector<std::unique_ptr<wire::Wire>> many;
  for (int c = 0; c < kConnections; ++c) {
    many.push_back(std::make_unique<wire::Wire>(port));
    ASSERT_EQ(ask(*many.back(), "/version"), 0);
  }

  // The 40 connections, each asking once, all at the same moment; the versions they met.
  auto ask_at_once = [&](const std::string& target) {
    std::vector<int> met(kConnections, -4);
    std::barrier start(kConnections);
    std::vector<std::thread> threads;
    for (int c = 0; c < kConnections; ++c) {
      threads.emplace_back([&, c] {
        start.arrive_and_wait();
        met[c] = ask(*many[c], target);
      });
    }
    for (auto& t : threads) t.join();
    return met;
  };

  constexpr int kChanges = 24;
  for (int k = 1; k <= kChanges; ++k) {
    SCOPED_TRACE("change " + std::to_string(k));
    const std::string only = "only_" + std::to_string(k);
    const std::string before = "only_" + std::to_string(k - 1);
    if (k % 2 == 1) {
      // Quiet: nothing asks while the change is made; once it is in, the connection kept alive
      // is asked, and the 40 at once, one or the other first.
      write_version(dir, k);
      ASSERT_TRUE(listed(port, [&](const std::string& b) {
        return lists(b, only) && !lists(b, before);
      }));
      if (k % 4 == 3) {
        for (int met : ask_at_once("/version")) EXPECT_EQ(met, k);
      }
      EXPECT_EQ(ask(kept, "/version"), k);
      EXPECT_EQ(ask(kept, "/echo"), k);
      EXPECT_EQ(ask(kept, "/" + only), k);
      EXPECT_EQ(ask(kept, "/" + before), -1);
      for (int met : ask_at_once("/version")) EXPECT_EQ(met, k);
      continue;
    }
    // Busy: the 40 keep asking while the change is made; what is sent after it is in meets it.
    std::atomic<bool> stop{false};
    std::vector<std::vector<Met>> seen(kConnections);
    std::vector<std::thread> threads;
    for (int c = 0; c < kConnections; ++c) {
      threads.emplace_back([&, c] {
        const std::string target = c % 2 == 0 ? "/version" : "/echo";
        while (!stop) {
          const auto sent = Clock::now();
          seen[c].push_back(Met{sent, ask(*many[c], target)});
        }
      });
    }
    std::this_thread::sleep_for(50ms);
    write_version(dir, k);
    const auto in = listed(port, [&](const std::string& b) {
      return lists(b, only) && !lists(b, before);
    });
    std::this_thread::sleep_for(100ms);
    stop = true;
    for (auto& t : threads) t.join();
    ASSERT_TRUE(in);
    int after = 0;
    for (int c = 0; c < kConnections; ++c) {
      int last = -1;
      for (const auto& m : seen[c]) {
        EXPECT_TRUE(m.version == k - 1 || m.version == k)
            << "connection " << c << " met " << m.version;
        // A connection never goes back to an older version.
        EXPECT_GE(m.version, last) << "connection " << c;
        last = std::max(last, m.version);
        if (m.sent > *in) {
          ++after;
          EXPECT_EQ(m.version, k) << "connection " << c << ", sent after the change was in";
        }
      }
    }
    EXPECT_GT(after, 0);
  }

  // The file goes: once the tool list no longer has it, nothing answers from it.
  std::filesystem::remove(dir.path() / "configs/moving.yaml");
  ASSERT_TRUE(listed(port, [](const std::string& b) { return !lists(b, "version"); }));
  EXPECT_EQ(ask(kept, "/version"), -1);
  EXPECT_EQ(ask(kept, "/echo"), -1);
  for (int met : ask_at_once("/version")) EXPECT_EQ(met, -1);

  server->signal(SIGINT);
  EXPECT_EQ(server->wait(), 0) << server->err();
}

}  // namespace
}  // namespace corvane::testing
