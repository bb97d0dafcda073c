// A real `corvane server` started as operators start it, under low and ordinary open-file limits:
// it either serves every request (GETs one after another and at once, an MQTT login) within parts
// that add up to its limit, or refuses to start with status 1 and a message naming the limit and
// what it needs, and the limit such a message names is one it serves at. Never a server that
// starts and answers no one.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/descriptors.hpp"
#include "log_events.hpp"
#include "process_support.hpp"
#include "raw_client.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

// What a refusal says: the limit, the descriptors held, and the limit it asks for.
struct Refusal {
  long limit = 0;
  long held = 0;
  long wanted = 0;
};

std::optional<Refusal> refusal_of(const std::string& err) {
  static const std::regex told(
      "Error: the open-file limit \\(ulimit -n\\) of ([0-9]+) is too low to serve: the process "
      "holds ([0-9]+) descriptors and needs ([0-9]+) more \\(HTTP and MQTT connections, the "
      "broker's own clients, the listeners' spares and the rest of the process\\); raise "
      "ulimit -n to at least ([0-9]+)\n");
  std::smatch match;
  if (!std::regex_search(err, match, told)) return std::nullopt;
  const auto least = static_cast<long>(core::least_usable_descriptors());
  if (std::stol(match[3]) != least) return std::nullopt;
  return Refusal{std::stol(match[1]), std::stol(match[2]), std::stol(match[4])};
}

const std::string kAnonymousConnect("\x10\x0c\x00\x04MQTT\x04\x02\x00\x3c\x00\x00", 14);
const std::string kConnackAccepted("\x20\x02\x00\x00", 4);

class DescriptorLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    configs_ = dir_.path() / "configs";
    std::filesystem::create_directory(configs_);
    std::ofstream(configs_ / "served.yaml") << kServed;
  }

  // A server under a soft limit of `soft`, waited for until it answers or has ended.
  std::unique_ptr<Process> start(rlim_t soft,
                                 std::vector<std::pair<std::string, std::string>> env = {}) {
    env.emplace_back("CX_MQTT_ALLOW_ANONYMOUS", "true");
    mqtt_port_ = use_free_mqtt_ports(env);
    port_ = free_server_port();
    auto server = std::make_unique<Process>(
        std::vector<std::string>{"server", "--config-dir", configs_.string(), "--address",
                                 "127.0.0.1", "--port", std::to_string(port_),
                                 "--metrics-address", "off"},
        dir_.path(), env, child_descriptor_limit(soft));
    for (auto until = std::chrono::steady_clock::now() + 30s;
         server->running() && std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(50ms)) {
      if (http_request(port_, "GET", "/livez", {}, "application/json", 2s).status == 200) break;
    }
    return server;
  }

  // Every request answered: GETs in turn and at once (12, or half the connection cap when that
  // is less: past the cap a connection gives way), each within a bound that only ends the wait,
  // and an MQTT login once the proxy accepts (after the broker's settling pause).
  ::testing::AssertionResult serves_everyone(long http_cap) {
    for (int i = 0; i < 16; ++i) {
      const int status = http_request(port_, "GET", "/greet", {}, "application/json", 10s).status;
      if (status != 200) return ::testing::AssertionFailure() << "GET " << i << ": " << status;
    }
    std::vector<std::future<int>> together;
    for (long i = 0; i < std::min<long>(12, http_cap / 2); ++i) {
      together.push_back(std::async(std::launch::async, [this] {
        return http_request(port_, "GET", "/greet", {}, "application/json", 10s).status;
      }));
    }
    for (std::size_t i = 0; i < together.size(); ++i) {
      const int status = together[i].get();
      if (status != 200) {
        return ::testing::AssertionFailure() << "GET at once " << i << ": " << status;
      }
    }
    for (auto until = std::chrono::steady_clock::now() + 30s;
         !Client(mqtt_port_).connected() && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(100ms);
    }
    Client mqtt(mqtt_port_);
    if (!mqtt.send_text(kAnonymousConnect) || !wait_for(mqtt, kConnackAccepted)) {
      return ::testing::AssertionFailure() << "MQTT login unanswered: " << mqtt.received().size()
                                           << " bytes";
    }
    return ::testing::AssertionSuccess();
  }

  TempDir dir_;
  std::filesystem::path configs_;
  int port_ = 0;
  int mqtt_port_ = 0;
};

// The parts the server logged add up to its limit, each listener with at least one connection.
::testing::AssertionResult parts_add_up(const std::string& err, long soft) {
  long sum = 0;
  for (const char* part :
       {"held", "http_connections", "mqtt_descriptors", "broker_own", "reserve", "rest"}) {
    const long value = logged_budget(err, part);
    if (value < 0) return ::testing::AssertionFailure() << "no " << part << " logged";
    sum += value;
  }
  if (sum != soft) return ::testing::AssertionFailure() << "the parts add up to " << sum;
  if (logged_budget(err, "http_connections") < 1 ||
      logged_budget(err, "mqtt_descriptors") <
          static_cast<long>(core::kLeastMqttConnections * core::kMqttConnectionDescriptors)) {
    return ::testing::AssertionFailure() << "a listener without a connection";
  }
  return ::testing::AssertionSuccess();
}

struct LimitCase {
  rlim_t soft;
  const char* workers;  // CORVANE_WORKER_THREADS; null: one per processor
};

class StartLimits : public DescriptorLimits, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(StartLimits, ServesEveryRequestOrRefusesToStart) {
  const auto [soft, workers] = GetParam();
  std::vector<std::pair<std::string, std::string>> env;
  if (workers) env.emplace_back("CORVANE_WORKER_THREADS", workers);
  auto server = start(soft, env);
  if (!server->running()) {
    EXPECT_EQ(server->wait(), 1) << server->err();
    const auto refused = refusal_of(server->err());
    ASSERT_TRUE(refused.has_value()) << server->err();
    EXPECT_EQ(refused->limit, static_cast<long>(soft));
    EXPECT_EQ(refused->wanted,
              refused->held + static_cast<long>(core::least_usable_descriptors()));
    EXPECT_GT(refused->wanted, static_cast<long>(soft));
    std::cout << "refused at " << soft << ": holds " << refused->held << "\n";
    return;
  }
  const std::string err = server->err();
  EXPECT_TRUE(parts_add_up(err, static_cast<long>(soft))) << err;
  EXPECT_TRUE(serves_everyone(logged_budget(err, "http_connections"))) << server->err();
  std::cout << "served at " << soft << ": holds " << logged_budget(err, "held") << ", HTTP cap "
            << logged_budget(err, "http_connections") << "\n";
}

INSTANTIATE_TEST_SUITE_P(Table, StartLimits,
                         ::testing::Values(LimitCase{64, nullptr}, LimitCase{72, nullptr},
                                           LimitCase{128, nullptr}, LimitCase{256, nullptr},
                                           LimitCase{1024, nullptr}, LimitCase{64, "2"},
                                           LimitCase{72, "2"}),
                         [](const auto& info) {
                           return "Limit" + std::to_string(info.param.soft) +
                                  (info.param.workers
                                       ? std::string("With") + info.param.workers + "Workers"
                                       : std::string());
                         });

// Just below the least the server refuses, naming the limit it needs; at that limit it serves.
TEST_F(DescriptorLimits, TheLimitARefusalNamesIsOneItServesAt) {
  const std::vector<std::pair<std::string, std::string>> env{{"CORVANE_WORKER_THREADS", "4"}};
  long held = 0;
  {
    auto probe = start(1024, env);
    ASSERT_TRUE(probe->running()) << probe->err();
    held = logged_budget(probe->err(), "held");
    ASSERT_GT(held, 0) << probe->err();
  }
  long wanted = 0;
  {
    const auto soft =
        static_cast<rlim_t>(held + static_cast<long>(core::least_usable_descriptors()) - 1);
    auto refused = start(soft, env);
    EXPECT_EQ(refused->wait(), 1) << refused->err();
    const auto told = refusal_of(refused->err());
    ASSERT_TRUE(told.has_value()) << refused->err();
    EXPECT_EQ(told->held, held);
    wanted = told->wanted;
  }
  auto served = start(static_cast<rlim_t>(wanted), env);
  ASSERT_TRUE(served->running()) << served->err();
  EXPECT_TRUE(parts_add_up(served->err(), wanted)) << served->err();
  EXPECT_TRUE(serves_everyone(logged_budget(served->err(), "http_connections")))
      << served->err();
}

}  // namespace
}  // namespace corvane::testing
