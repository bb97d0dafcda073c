// An HTTP action's answer body through `corvane server`, on every road the call may take: a
// 256 MiB answer fails with "answer body larger than N bytes" (N the node's input bound) on the
// plain road and through a `proxy` (libcurl's road), with the server's resident memory growing by
// less than 100 MB; an event stream is held to what it assembles, so 32 MiB of events that
// assemble nothing pass while a stream assembling text past the bound fails the same way.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include <boost/json.hpp>

#include "http_client/services.hpp"
#include "process_support.hpp"
#include "support/loopback_server.hpp"

namespace corvane::testing {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

constexpr std::uint64_t kMiB = 1024 * 1024;

// What the upstream sends: a head, then `unit` until `bytes` are sent (or the caller leaves),
// then `tail`.
void send_answer(Connection& c, const std::string& head, const std::string& unit,
                 std::uint64_t bytes, const std::string& tail) {
  bool open = c.send(head);
  for (std::uint64_t sent = 0; open && sent < bytes; sent += unit.size()) open = c.send(unit);
  if (open) c.send(tail);
  c.close_after = true;
}

void upstream(const SeenRequest& req, Connection& c) {
  if (req.target == "/big") {
    return send_answer(c, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(256 * kMiB) +
                              "\r\nContent-Type: text/plain\r\n\r\n",
                       std::string(64 * 1024, 'v'), 256 * kMiB, "");
  }
  const std::string stream_head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n";
  if (req.target == "/quiet-stream") {
    return send_answer(c, stream_head, "data: {}\n\n", 32 * kMiB, "data: [DONE]\n\n");
  }
  const std::string delta = R"(data: {"choices":[{"delta":{"content":")" +
                            std::string(4000, 'w') + "\"}}]}\n\n";
  send_answer(c, stream_head, delta, 256 * kMiB, "data: [DONE]\n\n");
}

std::string config_for(int upstream_port, int proxy_port) {
  const std::string at = "http://127.0.0.1:" + std::to_string(upstream_port);
  std::string text = "name: answers\ninterfaces:\n";
  const auto route = [&](const std::string& name, const std::string& path,
                         const std::string& extra) {
    text += "  " + name + ":\n    route: /" + name + "\n    actions:\n      - name: Call\n" +
            "        hide_metrics: true\n        http:\n          url: " + at + path + "\n" +
            extra;
  };
  route("plain", "/big", "");
  route("proxied", "/big",
        "          proxy: http://127.0.0.1:" + std::to_string(proxy_port) + "\n");
  route("quiet", "/quiet-stream", "");
  route("talkative", "/talkative-stream", "");
  return text;
}

long resident_kb(pid_t pid) { return status_kb(pid, "VmRSS"); }

TEST(AnswerBounds, AnAnswerPastTheBoundFailsOnEveryRoad) {
  FakeServer peer(&upstream);
  const auto tinyproxy = http_client::testing::find_program("tinyproxy");
  if (tinyproxy.empty()) GTEST_SKIP() << "tinyproxy is not installed";
  TempDir dir;
  int proxy_port = 0;
  auto proxy = http_client::testing::start_on_free_port(
      [&](int port) {
        std::ofstream(dir.path() / "tinyproxy.conf")
            << "Port " << port << "\nListen 127.0.0.1\nTimeout 60\nAllow 127.0.0.1\n"
            << "MaxClients 8\nLogLevel Critical\n"
            << (::geteuid() == 0 ? "User nobody\nGroup nogroup\n" : "");
        return std::vector<std::string>{tinyproxy, "-d", "-c",
                                        (dir.path() / "tinyproxy.conf").string()};
      },
      proxy_port);
  ASSERT_TRUE(proxy) << "tinyproxy did not start";
  const auto configs = dir.path() / "configs";
  fs::create_directory(configs);
  std::ofstream(configs / "answers.yaml") << config_for(peer.port(), proxy_port);
  const int port = free_server_port();
  auto server = serve_directory(configs, dir.path(), port);
  ASSERT_TRUE(wait_until_live(*server, port));
  const pid_t pid = server->pid();
  // A first call settles the server's pools and buffers before memory is measured.
  ASSERT_EQ(http_request(port, "GET", "/quiet").status, 200);

  const std::string too_large = "answer body larger than 16777216 bytes";
  struct Case {
    const char* route;
    int status;
    const char* error;  // none: the call succeeds
  };
  const Case cases[] = {
      {"/plain", 500, "answer body larger than 16777216 bytes"},
      {"/proxied", 500, "answer body larger than 16777216 bytes"},
      {"/quiet", 200, nullptr},
      {"/talkative", 500, "answer body larger than 16777216 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    const long before_kb = resident_kb(pid);
    const auto started = std::chrono::steady_clock::now();
    const auto answer = http_request(port, "GET", c.route);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    const long after_kb = resident_kb(pid);
    std::cout << c.route << ": " << answer.status << " in " << took.count() << " ms, resident "
              << before_kb << " kB before, " << after_kb << " kB after\n";
    EXPECT_EQ(answer.status, c.status) << answer.body.substr(0, 300);
    if (c.error) {
      const auto parsed = bj::parse(answer.body);
      EXPECT_EQ(parsed.at("data").at("Call").at("error").as_string(), c.error) << answer.body;
    }
    EXPECT_LT(after_kb - before_kb, 100 * 1024);
  }
  // The peak too: no road held the answer whole on its way.
  EXPECT_LT(status_kb(pid, "VmHWM"), resident_kb(pid) + 100 * 1024);
}

}  // namespace
}  // namespace corvane::testing
