// Upgraded connections churning at the descriptor limit, on the real executable: client addresses
// keep 800 WebSockets open against a server limited to 1,024 descriptors, two addresses or 64,
// each one opened again the moment the server closes it: /mqtt sessions before and after their
// login, idle sessions of a route, sessions that subscribe and publish, sessions that send an
// interface frames. The server ends sessions all the while, each with handlers of its own still
// under way (its close, the cancellation of its reads, its packet sinks), and a logged-in /mqtt
// session holds four more descriptors of the process behind its WebSocket. Throughout, another
// address's requests are answered; on the sanitized build the server's log holds no report (the
// vtable check of the undefined-behaviour sanitizer also reports sound objects in a process out
// of descriptors, so a server that runs out fails here too). Past the descriptor budget (a
// connection cap set near the limit), plain MQTT clients and WebSockets together take every
// descriptor of the process: another client's requests are still each answered, 200 or 503 (the
// listener's spare descriptor), never left unanswered, and only reports of that vtable check are
// let be.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <iostream>
#include <string>
#include <string_view>
#include <utility>
#include <thread>
#include <vector>

#include "churning_addresses.hpp"
#include "descriptor_limits.hpp"
#include "process_support.hpp"
#include "raw_client.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

constexpr rlim_t kDescriptorLimit = 1024;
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

// MQTT 3.1.1 clients over plain TCP, logged in anonymously (clean session, keep-alive 60 s) and
// then quiet.
const Churn kPlainMqttClients{"plain MQTT clients",
                              "\x10\x0c\x00\x04MQTT\x04\x02\x00\x3c\x00\x00"sv, "", 0ms};

// Who churns: `addresses` loopback addresses keeping `each` connections of `churn` open, on the
// server's HTTP port or on its MQTT 3.1.1 port.
struct Churning {
  const Churn* churn;
  int addresses;
  int each;
  bool mqtt = false;
};

struct ChurnCase {
  std::string name;
  std::vector<Churning> churning;
  // Settings of the server besides the test's own.
  std::vector<std::pair<std::string, std::string>> env;
  // Past the descriptor budget: the process runs out of descriptors, another client may be
  // answered 503 beside 200, and the sanitizer's vtable check reports sound objects.
  bool past_the_budget = false;
};

// 800 WebSockets of one kind from two addresses.
ChurnCase from_two(const Churn& churn) { return {churn.name, {{&churn, 2, 400}}, {}}; }
// The same from 64 addresses.
ChurnCase from_64(const Churn& churn) {
  return {std::string(churn.name) + " from 64 addresses", {{&churn, 64, 13}}, {}};
}

const ChurnCase kCases[] = {
    from_two(kIdleMqttWebSockets),
    from_two(kLoggedInMqttWebSockets),
    from_two(kIdleWebSockets),
    from_two(kRealtimeSessions),
    from_two(kInterfaceFrames),
    from_64(kIdleMqttWebSockets),
    from_64(kLoggedInMqttWebSockets),
    // 1,000 WebSockets and 300 MQTT clients beside them: within the descriptor budget the
    // process keeps descriptors left; under a cap of 960 they are more than it has.
    {"plain MQTT and WebSockets within the descriptor budget",
     {{&kIdleWebSockets, 4, 250}, {&kPlainMqttClients, 2, 150, true}},
     {}},
    {"plain MQTT and WebSockets past the descriptor limit",
     {{&kIdleWebSockets, 4, 250}, {&kPlainMqttClients, 2, 150, true}},
     {{"CORVANE__HTTP_MAX_CONNECTIONS", "960"}},
     true},
};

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

// A report of the vtable check that a process out of descriptors makes of a sound object: the
// check reads the object's vtable through a pipe, which it cannot open then, and says the vptr is
// invalid, or says nothing more, without descriptors to read its note with either. A use after
// free in such a process is still the address sanitizer's report, which needs no descriptor.
bool vptr_report(const std::string& report) {
  return report.find("does not point to an object of type") != std::string::npos &&
         (report.find("object has invalid vptr") != std::string::npos ||
          report.find("note:") == std::string::npos);
}

int count_of(const std::string& text, std::string_view what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class UpgradeChurn : public ::testing::TestWithParam<const ChurnCase*> {};

// The server goes on past a report of the undefined-behaviour sanitizer, so that the test counts
// them all; the address sanitizer stops it at its first. On the plain build the test holds the
// churn to the same outcome: served throughout, still upgrading after.
TEST_P(UpgradeChurn, ServesOthersThroughoutWithNoSanitizerReport) {
  const ChurnCase& churn = *GetParam();
  TempDir dir;
  const auto configs = dir.path() / "configs";
  std::filesystem::create_directory(configs);
  std::ofstream(configs / "served.yaml") << kServed;
  std::ofstream(configs / "live.yaml") << kLive;
  // No limit of the proxy's turns a login away: the cap alone bounds them.
  std::vector<std::pair<std::string, std::string>> env{{"CX_MQTT_ALLOW_ANONYMOUS", "true"},
                                                       {"CX_MQTT_MAX_CONNECTIONS_PER_ORG", "100000"},
                                                       {"CORVANE__WS_MAX_CONN_PER_ORG", "0"}};
  env.insert(env.end(), churn.env.begin(), churn.env.end());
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
  int busy = 0;
  {
    std::vector<std::unique_ptr<ChurningAddresses>> churning;
    int from = 0;
    for (const auto& who : churn.churning) {
      auto sources = loopback_addresses(from + who.addresses);
      sources.erase(sources.begin(), sources.begin() + from);
      from += who.addresses;
      churning.push_back(std::make_unique<ChurningAddresses>(who.mqtt ? mqtt_port : port, sources,
                                                             who.each, *who.churn));
    }
    for (auto until = std::chrono::steady_clock::now() + kChurnFor;
         std::chrono::steady_clock::now() < until && server.running();) {
      std::this_thread::sleep_for(500ms);
      most_descriptors = std::max(most_descriptors, open_descriptors(server.pid()));
      const auto start = std::chrono::steady_clock::now();
      const int status = http_request(port, "GET", "/greet", {}, "application/json", 30s).status;
      if (status == 503 && churn.past_the_budget) {
        ++busy;
      } else if (status != 200) {
        ++unanswered;
        continue;
      }
      waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start));
    }
    for (const auto& each : churning) closed += each->closed();
  }
  std::sort(waits.begin(), waits.end());
  std::cout << churn.name << ": " << closed << " connections ended by the server, at most "
            << most_descriptors << " of " << kDescriptorLimit << " descriptors open; "
            << waits.size() << " requests of another address answered (" << busy
            << " of them 503), the longest wait " << (waits.empty() ? 0 : waits.back().count())
            << " ms\n";
  EXPECT_EQ(unanswered, 0);
  EXPECT_FALSE(waits.empty());
  auto reports = sanitizer_reports(server.err() + server.out());
  std::cout << churn.name << ": " << reports.size() << " sanitizer reports\n";
  // Within the budget the process never runs out of descriptors; past it the flood takes it to
  // its limit.
  if (churn.past_the_budget) {
    std::erase_if(reports, vptr_report);
    EXPECT_GT(count_of(server.err(), "Too many open files"), 0) << server.err();
  } else {
    EXPECT_EQ(count_of(server.err(), "Too many open files"), 0) << server.err();
  }
  for (std::size_t i = 0; i < std::min<std::size_t>(reports.size(), 3); ++i) {
    ADD_FAILURE() << "a sanitizer report of the server: " << reports[i];
  }

  ASSERT_TRUE(server.running()) << server.err();
  EXPECT_EQ(http_request(port, "GET", "/greet").status, 200);
  Client again(port, "127.0.0.2");
  ASSERT_TRUE(again.send_text(churn.churning.front().churn->open));
  EXPECT_TRUE(upgraded(again)) << again.received();
  // The churn was one: the server ended sessions while others were opened.
  EXPECT_GT(closed, 0);

}

INSTANTIATE_TEST_SUITE_P(Table, UpgradeChurn,
                         ::testing::ValuesIn([] {
                           std::vector<const ChurnCase*> cases;
                           for (const auto& c : kCases) cases.push_back(&c);
                           return cases;
                         }()),
                         [](const auto& info) {
                           std::string name = info.param->name;
                           std::erase(name, ' ');
                           return name;
                         });

}  // namespace
}  // namespace corvane::testing
