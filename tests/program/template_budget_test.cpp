// Templates that multiply on the real executable: ten markers of the template below on each of
// five levels would build 6.4 MB out of 64 bytes. The server's only I/O lane resolves them; the
// resolution ends at its budget with a message, and the lane's other requests are answered
// meanwhile.

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "process_support.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

// The status of one request, or 0 when no answer came within `limit`.
int status_within(int port, const std::string& target, std::chrono::milliseconds limit,
                  std::string* body = nullptr) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return 0;
  }
  const std::string request =
      "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string raw;
  const auto until = std::chrono::steady_clock::now() + limit;
  char buffer[65536];
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    const auto n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    raw.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (raw.size() < 12) return 0;
  if (body) *body = raw.substr(raw.find("\r\n\r\n") + 4);
  return std::atoi(raw.substr(9, 3).c_str());
}

TEST(TemplateBudget, MultiplyingTemplatesEndAtTheBudgetWhileTheLaneServesOthers) {
  TempDir dir;
  const auto configs = dir.path() / "configs";
  std::filesystem::create_directory(configs);
  {
    std::ofstream yaml(configs / "bomb.yaml");
    yaml << "name: bomb\nglobal:\n  templates:\n    t0: \"" << std::string(64, 'x') << "\"\n";
    for (int level = 1; level <= 5; ++level) {
      yaml << "    t" << level << ": \"";
      for (int i = 0; i < 10; ++i) yaml << "a|template::t" << level - 1 << "|";
      yaml << "\"\n";
    }
    yaml << "interfaces:\n";
    for (const char* name : {"t5", "t4"}) {
      yaml << "  " << name << ":\n    method: GET\n    route: /" << name << "\n    actions:\n"
           << "      - name: Expand\n        json_output:\n          text: \"a|template::" << name
           << "|\"\n";
    }
  }
  PortHolder free_port;
  const int port = free_port.port();
  free_port.release();
  Process server({"server", "--config-dir", configs.string(), "--address", "127.0.0.1", "--port",
                  std::to_string(port), "--metrics-address", "off"},
                 dir.path(), {{"CORVANE_WORKER_THREADS", "1"}});
  ASSERT_TRUE(wait_until_live(server, port));

  // Several clients ask for the five levels over and over; the probe shares their lane.
  std::atomic<bool> stop{false};
  std::atomic<int> refused{0}, unanswered{0};
  std::string sample;
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&, i] {
      while (!stop) {
        std::string body;
        const int status = status_within(port, "/t5", 30s, &body);
        if (status == 0) ++unanswered;
        if (body.find("went past its budget") != std::string::npos) ++refused;
        if (i == 0 && sample.empty()) sample = body;
      }
    });
  }
  int probes = 0;
  for (; probes < 20; ++probes) {
    EXPECT_EQ(status_within(port, "/livez", 10s), 200) << "probe " << probes;
    std::this_thread::sleep_for(25ms);
  }
  stop = true;
  for (auto& client : clients) client.join();
  EXPECT_EQ(unanswered.load(), 0);
  EXPECT_GT(refused.load(), 0);
  EXPECT_NE(sample.find("template resolution went past its budget of 100000 steps (markers and "
                        "filter steps, nesting included; CORVANE__TEMPLATE_MAX_STEPS)"),
            std::string::npos)
      << sample;

  // Four levels (640,000 bytes) stay within the budget.
  std::string four;
  ASSERT_EQ(status_within(port, "/t4", 30s, &four), 200);
  EXPECT_NE(four.find(std::string(640'000, 'x')), std::string::npos) << four.substr(0, 300);
}

}  // namespace
}  // namespace corvane::testing
