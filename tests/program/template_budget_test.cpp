// Templates that multiply on the real executable: ten markers of the template below on each of
// five levels would build 6.4 MB out of 64 bytes. The server's only I/O lane resolves them; the
// resolution ends at its budget with a message, and the lane's other requests are answered
// meanwhile.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "process_support.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

// The status of one GET, or 0 when no answer came within `limit`.
int status_within(int port, const std::string& target, std::chrono::milliseconds limit,
                  std::string* body = nullptr) {
  auto answer = http_request(port, "GET", target, {}, "application/json", limit);
  if (body) *body = std::move(answer.body);
  return answer.status;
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
  const int port = free_server_port();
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
