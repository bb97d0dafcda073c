#pragma once
// Client addresses that keep many slow connections open against a server, each one opened again
// the moment the server closes it: heads trickled a line a second, idle WebSockets of a route or
// of /mqtt (before and after their login), bodies just above the minimum rate.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "raw_client.hpp"

namespace corvane::testing {

// How one churning address holds its connections: what each sends when it opens, what it
// sends once the server's answer head (an upgrade's) has come, and what it sends again every
// `every` while it is open (once answered, when there is something to send then).
struct Churn {
  const char* name;
  std::string_view open;
  std::string_view again;
  std::chrono::milliseconds every;
  std::string_view once_answered = {};
};

using std::literals::string_view_literals::operator""sv;

// A head a line a second, far inside the header time-out (30 s) and every cap's grace of 5 s
// for a whole head; a body at 600 bytes a second, above the minimum rate of 500.
inline const Churn kTrickledHeads{"trickled heads", "GET /greet HTTP/1.1\r\nHost: 127.0.0.1\r\n",
                                  "X-Trickle: 1\r\n", 1000ms};
inline const Churn kIdleWebSockets{"idle WebSockets", kLiveUpgrade, "", 0ms};
// MQTT over WebSocket that never sends its CONNECT (the gateway waits 15 s for it).
inline const Churn kIdleMqttWebSockets{"idle MQTT WebSockets", kMqttUpgrade, "", 0ms};
// MQTT over WebSocket logged in (an anonymous MQTT 3.1.1 CONNECT, clean session, keep-alive
// 60 s, in one masked binary frame once the upgrade is answered) and then quiet.
inline const Churn kLoggedInMqttWebSockets{
    "logged in MQTT WebSockets", kIdleMqttWebSockets.open, "", 0ms,
    "\x82\x8e\x00\x00\x00\x00\x10\x0c\x00\x04MQTT\x04\x02\x00\x3c\x00\x00"sv};
inline const Churn kBodiesAtTheMinimumRate{
    "bodies at the minimum rate",
    "POST /take HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10000000\r\n\r\n",
    std::string_view("xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"), 100ms};

// `addresses` loopback addresses from 127.0.0.2 on.
inline std::vector<std::string> loopback_addresses(int addresses) {
  std::vector<std::string> out;
  for (int a = 0; a < addresses; ++a) out.push_back("127.0.0." + std::to_string(a + 2));
  return out;
}

// Each of `sources` keeping `each` connections of `churn` open, a closed one opened again at
// once, until destroyed.
class ChurningAddresses {
 public:
  ChurningAddresses(int port, const std::vector<std::string>& sources, int each,
                    const Churn& churn) {
    for (const auto& from : sources) {
      threads_.emplace_back([this, port, each, churn, from] { churn_from(port, from, each, churn); });
    }
  }
  ~ChurningAddresses() {
    running_ = false;
    for (auto& t : threads_) t.join();
  }
  ChurningAddresses(const ChurningAddresses&) = delete;
  ChurningAddresses& operator=(const ChurningAddresses&) = delete;
  // Connections the server closed (refused, or a place it gave to another).
  int closed() const { return closed_; }

 private:
  void churn_from(int port, const std::string& from, int each, const Churn& churn) {
    using Clock = std::chrono::steady_clock;
    std::vector<std::unique_ptr<Client>> held(static_cast<std::size_t>(each));
    std::vector<Clock::time_point> last(held.size());
    std::vector<bool> answered(held.size());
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
          answered[i] = false;
        } else if (!churn.once_answered.empty() && !answered[i]) {
          if (client->received().find("\r\n\r\n") == std::string::npos) continue;
          client->send_text(churn.once_answered);
          answered[i] = true;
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

}  // namespace corvane::testing
