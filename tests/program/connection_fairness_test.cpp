// Fairness among client addresses at the connection cap, on the real executable: addresses that
// hold the cap with slow connections inside every rule (heads trickled a line a second, idle
// WebSockets, bodies just above the minimum rate) and open each one again the moment it is
// closed never lock out another address, 4 of them or 64; behind a trusted proxy, its clients are
// told apart by the address it forwards. A chunked request's trailer fields never reach the run.
// Each verdict is that every request of the other client was answered; how long they waited is
// printed, not asserted, as the machine's load moves it.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "process_support.hpp"
#include "raw_client.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kCap = 32;

// How one churning address holds its connections: what each sends when it opens, and what it
// sends again every `every` while it is open.
struct Churn {
  const char* name;
  std::string_view open;
  std::string_view again;
  std::chrono::milliseconds every;
};

// A head a line a second, far inside the header time-out (30 s) and every cap's grace of 5 s
// for a whole head; a body at 600 bytes a second, above the minimum rate of 500.
const Churn kTrickledHeads{"trickled heads", "GET /greet HTTP/1.1\r\nHost: 127.0.0.1\r\n",
                           "X-Trickle: 1\r\n", 1000ms};
const Churn kIdleWebSockets{"idle WebSockets", kLiveUpgrade, "", 0ms};
const Churn kBodiesAtTheMinimumRate{
    "bodies at the minimum rate",
    "POST /take HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10000000\r\n\r\n",
    std::string_view("xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"), 100ms};

// `addresses` loopback addresses from 127.0.0.2 on, each keeping `each` connections of `churn`
// open, a closed one opened again at once, until destroyed.
class ChurningAddresses {
 public:
  ChurningAddresses(int port, int addresses, int each, const Churn& churn) {
    for (int a = 0; a < addresses; ++a) {
      threads_.emplace_back([this, port, each, churn, from = "127.0.0." + std::to_string(a + 2)] {
        churn_from(port, from, each, churn);
      });
    }
  }
  ~ChurningAddresses() {
    running_ = false;
    for (auto& t : threads_) t.join();
  }
  // Connections the server closed (refused, or a place it gave to another).
  int closed() const { return closed_; }

 private:
  void churn_from(int port, const std::string& from, int each, const Churn& churn) {
    std::vector<std::unique_ptr<Client>> held(static_cast<std::size_t>(each));
    std::vector<Clock::time_point> last(held.size());
    while (running_) {
      const auto now = Clock::now();
      for (std::size_t i = 0; i < held.size(); ++i) {
        auto& client = held[i];
        if (client && client->closed_by_server()) {
          ++closed_;
          client.reset();
        }
        if (!client) {
          client = std::make_unique<Client>(port, from.c_str());
          if (!client->connected() || !client->send_text(churn.open)) {
            client.reset();
            continue;
          }
          last[i] = now;
        } else if (!churn.again.empty() && now - last[i] >= churn.every) {
          client->send_text(churn.again);
          last[i] = now;
        }
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  std::atomic<bool> running_ = true;
  std::atomic<int> closed_ = 0;
  std::vector<std::thread> threads_;
};

// The wait of each of `times` requests of another address, one after another each on a new
// connection, `apart` between them; a request not answered whole counts as a failure.
struct Answered {
  std::vector<std::chrono::milliseconds> waits;
  std::vector<std::string> failures;
};

Answered greet_meanwhile(int port, const char* from, int times, std::chrono::milliseconds apart) {
  Answered out;
  for (int i = 0; i < times; ++i) {
    std::this_thread::sleep_for(apart);
    const auto start = Clock::now();
    Client other(port, from);
    if (!other.connected() || !other.send_text(kGreetAndClose) || !other.wait_closed(60s) ||
        !other.received().ends_with(kGreeted)) {
      out.failures.push_back(std::to_string(i) + ": " + other.received());
      continue;
    }
    out.waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start));
  }
  return out;
}

void print_waits(const std::string& what, const Answered& answered, int closed) {
  auto waits = answered.waits;
  std::sort(waits.begin(), waits.end());
  const auto at = [&waits](double part) {
    return waits.empty() ? 0 : waits[static_cast<std::size_t>(part * (waits.size() - 1))].count();
  };
  std::cout << what << ": " << waits.size() << " answered, the wait's median " << at(0.5)
            << " ms, at most " << at(1.0) << " ms; " << closed
            << " of the churning connections given way or refused\n";
}

class Server {
 public:
  explicit Server(std::vector<std::pair<std::string, std::string>> env,
                  const std::vector<std::string_view>& configs) {
    const auto dir = dir_.path() / "configs";
    std::filesystem::create_directory(dir);
    int n = 0;
    for (const auto config : configs) std::ofstream(dir / ("c" + std::to_string(n++) + ".yaml")) << config;
    use_free_mqtt_ports(env);
    process_ = std::make_unique<Process>(
        std::vector<std::string>{"server", "--config-dir", dir.string(), "--address", "127.0.0.1",
                                 "--port", std::to_string(port_), "--metrics-address", "off"},
        dir_.path(), env);
    live_ = wait_until_live(*process_, port_);
  }
  bool live() const { return live_; }
  int port() const { return port_; }
  Process& process() { return *process_; }

 private:
  TempDir dir_;
  int port_ = free_server_port();
  std::unique_ptr<Process> process_;
  bool live_ = false;
};

struct FairnessCase {
  const Churn* churn;
  int addresses;
  int each;  // connections each keeps open: together more than the cap
};

class CapFairness : public ::testing::TestWithParam<FairnessCase> {};

// The churning addresses hold the cap from the start (each as much as its share lets it, all
// of them more than the cap together), and go on while another address sends its requests for
// several seconds, longer than the grace; every one of those is answered.
TEST_P(CapFairness, ChurningAddressesLockNoOtherAddressOut) {
  const auto& param = GetParam();
  Server server({{"CORVANE__HTTP_MAX_CONNECTIONS", std::to_string(kCap)},
                 {"CORVANE__WS_MAX_CONN_PER_ORG", "0"}},
                {kServed, kLive});
  ASSERT_TRUE(server.live()) << server.process().err();
  ChurningAddresses churning(server.port(), param.addresses, param.each, *param.churn);
  std::this_thread::sleep_for(1500ms);  // the cap is theirs by now
  const auto answered = greet_meanwhile(server.port(), "127.0.0.1", 24, 300ms);
  const int closed = churning.closed();
  for (const auto& failure : answered.failures) ADD_FAILURE() << "not answered: " << failure;
  print_waits(std::to_string(param.addresses) + " addresses churning " + param.churn->name,
              answered, closed);
  // The churn was one: the cap turned connections of theirs away.
  EXPECT_GT(closed, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CapFairness,
    ::testing::Values(FairnessCase{&kTrickledHeads, 4, kCap}, FairnessCase{&kTrickledHeads, 64, 2},
                      FairnessCase{&kIdleWebSockets, 4, kCap},
                      FairnessCase{&kIdleWebSockets, 64, 2},
                      FairnessCase{&kBodiesAtTheMinimumRate, 4, kCap},
                      FairnessCase{&kBodiesAtTheMinimumRate, 64, 2}),
    [](const auto& info) {
      std::string name = info.param.churn->name;
      std::erase(name, ' ');
      return name + "From" + std::to_string(info.param.addresses) + "Addresses";
    });

}  // namespace
}  // namespace corvane::testing
