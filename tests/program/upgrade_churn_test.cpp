// Upgraded connections churning at the descriptor limit, on the real executable: two client
// addresses keep 800 WebSockets open against a server limited to 1,024 descriptors, each one
// opened again the moment the server closes it: /mqtt sessions before and after their login,
// idle sessions of a route, sessions that subscribe and publish, sessions that send an interface
// frames. The server ends sessions all the while, each with handlers of its own still under way
// (its close, the cancellation of its reads, its packet sinks), and a logged-in /mqtt session
// holds four more descriptors of the process behind its WebSocket. Throughout, another address's
// requests are answered; on the sanitized build the server's log holds no report (the vtable
// check of the undefined-behaviour sanitizer also reports sound objects in a process out of
// descriptors, so a server that runs out fails here too).

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "churning_addresses.hpp"
#include "process_support.hpp"
#include "raw_client.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

constexpr rlim_t kDescriptorLimit = 1024;
constexpr int kEachAddress = 400;
constexpr auto kChurnFor = 15s;

// One text message of a client: masked (with a zero key, so the text reads as it is), short.
std::string masked_text(std::string_view text) {
  std::string frame = "\x81";
  frame += static_cast<char>(0x80 | text.size());
  frame.append(4, '\0');
  frame += text;
  return frame;
}

// Sessions of the route that subscribe and enter the channel's presence once the upgrade is
// answered, then publish to it every 2 s (each publish reaches every session subscribed then);
// sessions that send the route's interface a frame every quarter of a second.
const std::string kSubscribeAndEnter =
    masked_text(R"({"cx_subscribe": ["news"]})") +
    masked_text(R"({"cx_presence_enter": {"channel": "news", "id": "ada"}})");
const std::string kPublish = masked_text(R"({"cx_publish": {"channels": "news", "data": 1}})");
const std::string kInterfaceFrame = masked_text("hello");
const Churn kRealtimeSessions{"realtime sessions", kLiveUpgrade, kPublish, 2000ms,
                              kSubscribeAndEnter};
const Churn kInterfaceFrames{"interface frames", kLiveUpgrade, kInterfaceFrame, 250ms,
                             kInterfaceFrame};

// The open descriptors of a process (-1 once it has ended).
int open_descriptors(pid_t pid) {
  DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return -1;
  int n = 0;
  while (const dirent* entry = ::readdir(dir)) n += entry->d_name[0] != '.' ? 1 : 0;
  ::closedir(dir);
  return n;
}

// The sanitizer reports in a log (the undefined-behaviour sanitizer's and the address
// sanitizer's), each with the notes, memory and stack lines that follow it.
std::vector<std::string> sanitizer_reports(const std::string& log) {
  std::vector<std::string> reports;
  bool in_report = false;
  std::size_t start = 0;
  while (start < log.size()) {
    auto end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    const std::string_view line(log.data() + start, end - start);
    if (line.find("runtime error") != std::string_view::npos ||
        line.find("AddressSanitizer") != std::string_view::npos) {
      reports.emplace_back(line);
      in_report = true;
    } else if (in_report && (line.starts_with(' ') || line.find("note:") != std::string_view::npos ||
                             line.starts_with("SUMMARY"))) {
      reports.back().append("\n").append(line);
    } else {
      in_report = false;
    }
    start = end + 1;
  }
  return reports;
}

class UpgradeChurn : public ::testing::TestWithParam<const Churn*> {};

// The server goes on past a report of the undefined-behaviour sanitizer, so that the test counts
// them all; the address sanitizer stops it at its first. On the plain build the test holds the
// churn to the same outcome: served throughout, still upgrading after.
TEST_P(UpgradeChurn, ServesOthersThroughoutWithNoSanitizerReport) {
  const Churn& churn = *GetParam();
  TempDir dir;
  const auto configs = dir.path() / "configs";
  std::filesystem::create_directory(configs);
  std::ofstream(configs / "served.yaml") << kServed;
  std::ofstream(configs / "live.yaml") << kLive;
  // No limit of the proxy's turns a login away: the cap alone bounds them.
  std::vector<std::pair<std::string, std::string>> env{{"CX_MQTT_ALLOW_ANONYMOUS", "true"},
                                                       {"CX_MQTT_MAX_CONNECTIONS_PER_ORG", "100000"},
                                                       {"CORVANE__WS_MAX_CONN_PER_ORG", "0"}};
  const int mqtt_port = use_free_mqtt_ports(env);
  const char* ubsan = std::getenv("UBSAN_OPTIONS");
  env.emplace_back("UBSAN_OPTIONS",
                   std::string(ubsan && *ubsan ? ubsan : "print_stacktrace=1") + ":halt_on_error=0");
  const int port = free_server_port();
  Process server({"server", "--config-dir", configs.string(), "--address", "127.0.0.1", "--port",
                  std::to_string(port), "--metrics-address", "off"},
                 dir.path(), env, [] {
                   rlimit limit{};
                   ::getrlimit(RLIMIT_NOFILE, &limit);
                   limit.rlim_cur = kDescriptorLimit;
                   ::setrlimit(RLIMIT_NOFILE, &limit);
                 });
  ASSERT_TRUE(wait_until_live(server, port)) << server.err();
  bool mqtt_listening = false;
  for (int i = 0; i < 600 && !mqtt_listening; ++i) {
    mqtt_listening = Client(mqtt_port, "127.0.0.1").connected();
    if (!mqtt_listening) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(mqtt_listening) << server.err();

  // Meanwhile another address's requests are answered, one after another; each is waited for up
  // to 30 s, a bound that only ends the wait.
  int most_descriptors = 0;
  int closed = 0;
  std::vector<std::chrono::milliseconds> waits;
  int unanswered = 0;
  {
    ChurningAddresses churning(port, loopback_addresses(2), kEachAddress, churn);
    for (auto until = std::chrono::steady_clock::now() + kChurnFor;
         std::chrono::steady_clock::now() < until && server.running();) {
      std::this_thread::sleep_for(500ms);
      most_descriptors = std::max(most_descriptors, open_descriptors(server.pid()));
      const auto start = std::chrono::steady_clock::now();
      if (http_request(port, "GET", "/greet", {}, "application/json", 30s).status != 200) {
        ++unanswered;
        continue;
      }
      waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start));
    }
    closed = churning.closed();
  }
  std::sort(waits.begin(), waits.end());
  std::cout << churn.name << ": " << closed << " sessions ended by the server, at most "
            << most_descriptors << " of " << kDescriptorLimit << " descriptors open; "
            << waits.size() << " requests of another address answered, the longest wait "
            << (waits.empty() ? 0 : waits.back().count()) << " ms\n";
  EXPECT_EQ(unanswered, 0);
  EXPECT_FALSE(waits.empty());
  const auto reports = sanitizer_reports(server.err() + server.out());
  std::cout << churn.name << ": " << reports.size() << " sanitizer reports\n";
  for (std::size_t i = 0; i < std::min<std::size_t>(reports.size(), 3); ++i) {
    ADD_FAILURE() << "a sanitizer report of the server: " << reports[i];
  }

  ASSERT_TRUE(server.running()) << server.err();
  EXPECT_EQ(http_request(port, "GET", "/greet").status, 200);
  Client again(port, "127.0.0.2");
  ASSERT_TRUE(again.send_text(churn.open));
  EXPECT_TRUE(upgraded(again)) << again.received();
  // The churn was one: the server ended sessions while others were opened.
  EXPECT_GT(closed, 0);

}

INSTANTIATE_TEST_SUITE_P(Table, UpgradeChurn,
                         ::testing::Values(&kIdleMqttWebSockets, &kLoggedInMqttWebSockets,
                                           &kIdleWebSockets, &kRealtimeSessions,
                                           &kInterfaceFrames),
                         [](const auto& info) {
                           std::string name = info.param->name;
                           std::erase(name, ' ');
                           return name;
                         });

}  // namespace
}  // namespace corvane::testing
