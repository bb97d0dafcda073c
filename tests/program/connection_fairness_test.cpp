// Fairness among client addresses at the connection cap, on the real executable: addresses that
// hold the cap with slow connections inside every rule (heads trickled a line a second, idle
// WebSockets of a route or of /mqtt, before and after their login, bodies just above the minimum
// rate) and open each one again the moment it is closed never lock out another address, 4 of
// them or 64; behind a trusted proxy, its clients are told apart by the address it forwards;
// 64 addresses of one IPv6 /64 are one client. A chunked request's trailer fields never reach the
// run.
// Each verdict is that every request of the other client was answered (beside 64 addresses, more
// than the cap has places, within three tries); how long they waited is printed, not asserted,
// as the machine's load moves it.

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

#include "churning_addresses.hpp"
#include "process_support.hpp"
#include "raw_client.hpp"
#include "support/client_cases.hpp"
#include "support/own_network.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kCap = 32;

// The wait of each of `times` requests of another address, one after another each on a new
// connection, `apart` between them; a request not answered whole counts as a failure. With
// `tries` above 1, a connection closed before a byte of an answer is tried again on a new one, up
// to `tries` in all: where more addresses share the cap than it has places, an even share is less
// than one connection, and a new connection may give way before its request is read; such a
// client is served on its next try, never locked out.
struct Answered {
  std::vector<std::chrono::milliseconds> waits;
  std::vector<std::string> failures;
  int tried_again = 0;
};

Answered greet_meanwhile(int port, const char* from, int times, std::chrono::milliseconds apart,
                         std::string_view request = kGreetAndClose, int tries = 1) {
  Answered out;
  for (int i = 0; i < times; ++i) {
    std::this_thread::sleep_for(apart);
    const auto start = Clock::now();
    std::string received;
    bool answered = false;
    for (int attempt = 0; attempt < tries && !answered; ++attempt) {
      if (attempt > 0) ++out.tried_again;
      Client other(port, from);
      answered = other.connected() && other.send_text(request) && other.wait_closed(60s) &&
                 other.received().ends_with(kGreeted);
      received = other.received();
      if (!received.empty()) break;
    }
    if (!answered) {
      out.failures.push_back(std::to_string(i) + ": " + received);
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
            << " of the churning connections given way or refused; " << answered.tried_again
            << " tried again\n";
}

class Server {
 public:
  // On `address`: "::" takes IPv6 clients, of a namespace of the test's own, and IPv4 ones.
  explicit Server(std::vector<std::pair<std::string, std::string>> env,
                  const std::vector<std::string_view>& configs,
                  const std::string& address = "127.0.0.1") {
    const auto dir = dir_.path() / "configs";
    std::filesystem::create_directory(dir);
    int n = 0;
    for (const auto config : configs) std::ofstream(dir / ("c" + std::to_string(n++) + ".yaml")) << config;
    mqtt_port_ = use_free_mqtt_ports(env);
    process_ = std::make_unique<Process>(
        std::vector<std::string>{"server", "--config-dir", dir.string(), "--address", address,
                                 "--port", std::to_string(port_), "--metrics-address", "off"},
        dir_.path(), env);
    live_ = wait_until_live(*process_, port_);
  }
  bool live() const { return live_; }
  int port() const { return port_; }
  // Whether the MQTT proxy /mqtt sessions are bridged to takes connections, within 30 s (it
  // starts a few seconds after the server answers).
  bool mqtt_listening() const {
    for (int i = 0; i < 600; ++i) {
      if (Client(mqtt_port_, "127.0.0.1").connected()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  Process& process() { return *process_; }

 private:
  TempDir dir_;
  int port_ = free_server_port();
  int mqtt_port_ = 0;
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
                 {"CORVANE__WS_MAX_CONN_PER_ORG", "0"}, {"CX_MQTT_ALLOW_ANONYMOUS", "true"}},
                {kServed, kLive});
  ASSERT_TRUE(server.live()) << server.process().err();
  if (!param.churn->once_answered.empty()) {
    ASSERT_TRUE(server.mqtt_listening()) << server.process().err();
  }
  ChurningAddresses churning(server.port(), loopback_addresses(param.addresses), param.each,
                             *param.churn);
  std::this_thread::sleep_for(1500ms);  // the cap is theirs by now
  // Four addresses leave the other one its share whole; beside 64, a share is less than one
  // place, so a request may take a second try.
  const int tries = param.addresses > kCap ? 3 : 1;
  const auto answered =
      greet_meanwhile(server.port(), "127.0.0.1", 24, 300ms, kGreetAndClose, tries);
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
                      FairnessCase{&kIdleMqttWebSockets, 4, kCap},
                      FairnessCase{&kIdleMqttWebSockets, 64, 2},
                      FairnessCase{&kLoggedInMqttWebSockets, 4, kCap},
                      FairnessCase{&kLoggedInMqttWebSockets, 64, 2},
                      FairnessCase{&kBodiesAtTheMinimumRate, 4, kCap},
                      FairnessCase{&kBodiesAtTheMinimumRate, 64, 2}),
    [](const auto& info) {
      std::string name = info.param.churn->name;
      std::erase(name, ' ');
      return name + "From" + std::to_string(info.param.addresses) + "Addresses";
    });

// A load balancer at 127.0.0.9, named in a configuration's `trusted_proxies`.
constexpr std::string_view kBehindTheBalancer =
    "name: behind\nnetwork:\n  trusted_proxies: [127.0.0.9]\ninterfaces:\n"
    "  slow:\n    method: GET\n    route: /slow\n"
    "    actions:\n      - {name: Wait, hide_metrics: true, delay: 3s}\n";

// A request of /slow forwarded for `client`.
std::string slow_for(const std::string& client) {
  return "GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Forwarded-For: " + client +
         "\r\nConnection: close\r\n\r\n";
}

// A trusted proxy is held to no share of its own: twelve requests of twelve clients it forwards
// at once are all answered, where from an address of its own a client holds half the cap of 16,
// and the requests past it are closed unanswered (each of those eight has a run under way).
TEST(TrustedProxies, HoldNoShareOfTheirOwn) {
  Server server({{"CORVANE__HTTP_MAX_CONNECTIONS", "16"}}, {kServed, kBehindTheBalancer});
  ASSERT_TRUE(server.live()) << server.process().err();
  struct Case {
    const char* from;
    int answered_at_most;
    int answered_at_least;
  };
  for (const Case c : {Case{"127.0.0.9", 12, 12}, Case{"127.0.0.3", 8, 1}}) {
    SCOPED_TRACE(c.from);
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 12; ++i) {
      clients.push_back(std::make_unique<Client>(server.port(), c.from));
      clients.back()->send_text(slow_for("10.0.0." + std::to_string(i + 1)));
    }
    int answered = 0;
    for (auto& client : clients) {
      client->wait_closed(60s);
      answered += client->received().starts_with("HTTP/1.1 200 ") ? 1 : 0;
    }
    EXPECT_LE(answered, c.answered_at_most);
    EXPECT_GE(answered, c.answered_at_least);
  }
}

// Behind the trusted proxy, one client's bodies at the minimum rate on more connections than the
// cap count under that client once their heads have come, so another client of the same proxy
// takes their places: every one of its requests is answered.
TEST(TrustedProxies, TheirClientsShareTheCapByTheForwardedAddress) {
  Server server({{"CORVANE__HTTP_MAX_CONNECTIONS", "16"}}, {kServed, kBehindTheBalancer});
  ASSERT_TRUE(server.live()) << server.process().err();
  const Churn forwarded_bodies{
      "forwarded bodies at the minimum rate",
      "POST /take HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Forwarded-For: 10.6.6.6\r\n"
      "Content-Length: 10000000\r\n\r\n",
      kBodiesAtTheMinimumRate.again, kBodiesAtTheMinimumRate.every};
  ChurningAddresses churning(server.port(), {"127.0.0.9"}, 24, forwarded_bodies);
  std::this_thread::sleep_for(1500ms);
  const std::string request =
      "GET /greet HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Forwarded-For: 10.0.0.1\r\n"
      "Connection: close\r\n\r\n";
  const auto answered = greet_meanwhile(server.port(), "127.0.0.9", 24, 300ms, request);
  const int closed = churning.closed();
  for (const auto& failure : answered.failures) ADD_FAILURE() << "not answered: " << failure;
  print_waits("one client of a trusted proxy churning bodies", answered, closed);
  EXPECT_GT(closed, 0);
}

// A client is counted by its network: with a cap of 32, one network holds 16 connections. 64
// silent connections, each from an address of its own of one IPv6 /64 (in a network namespace
// of the test's own), keep 16 of them open, the older giving way to the newer, and a client of
// another /64 is answered meanwhile.
TEST(ClientNetworks, OneIpv6NetworkHoldsOneShareOfTheConnectionCap) {
  const auto addresses = one_ipv6_network(64);
  CORVANE_ENTER_OWN_NETWORK(network, on_loopback(addresses));
  // Silent connections outlast the test: only the cap closes them.
  Server server({{"CORVANE__HTTP_MAX_CONNECTIONS", "32"},
                 {"CORVANE__HTTP_HEADER_TIMEOUT_MS", "300000"}},
                {kServed}, "::");
  ASSERT_TRUE(server.live()) << server.process().err();
  std::vector<std::unique_ptr<Client>> silent;
  for (const auto& from : addresses) {
    silent.push_back(std::make_unique<Client>(server.port(), from.c_str()));
    ASSERT_TRUE(silent.back()->connected()) << from;
    std::this_thread::sleep_for(5ms);
  }
  int open = 0;
  for (auto until = Clock::now() + 30s; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
    open = 0;
    for (auto& client : silent) open += client->closed_by_server() ? 0 : 1;
    if (open <= 16) break;
  }
  std::cout << open << " of the /64's 64 silent connections still open\n";
  EXPECT_LE(open, 16);
  EXPECT_GT(open, 0);
  const auto answered = greet_meanwhile(server.port(), kOtherIpv6Network, 1, 0ms);
  for (const auto& failure : answered.failures) ADD_FAILURE() << "not answered: " << failure;
}

// A chunked request's trailer fields never reach the run: the head's Host, Authorization,
// Content-Type and X-Forwarded-For stand, and the fields only the trailer names are not there.
TEST(ChunkedTrailers, NeverReachTheRun) {
  constexpr std::string_view kEcho =
      "name: echo\ninterfaces:\n  echo:\n    method: POST\n    route: /echo\n"
      "    actions:\n      - {name: Seen, hide_metrics: true,"
      " json_output: {headers: a|headers|, ip: a|ip|}}\n";
  Server server({}, {kEcho});
  ASSERT_TRUE(server.live()) << server.process().err();
  Client client(server.port());
  ASSERT_TRUE(client.send_text(
      "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n"
      "Content-Type: application/json\r\nAuthorization: Bearer head\r\n"
      "X-Forwarded-For: 10.1.1.1\r\nConnection: close\r\n\r\n"
      "2\r\n{}\r\n0\r\n"
      "Host: elsewhere.example\r\nAuthorization: Bearer trailer\r\nCookie: c=trailer\r\n"
      "Content-Type: text/plain\r\nConnection: keep-alive\r\nX-Real-IP: 10.6.6.6\r\n"
      "X-Forwarded-For: 10.6.6.6\r\nX-Trailer-Only: t\r\n\r\n"));
  ASSERT_TRUE(client.wait_closed(30s));
  const std::string& answer = client.received();
  ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
  const auto seen = boost::json::parse(answer.substr(answer.find("\r\n\r\n") + 4));
  const auto& data = seen.at("data").at("Seen").at("data");
  const auto& headers = data.at("headers").as_object();
  EXPECT_EQ(headers.at("host"), "127.0.0.1") << headers;
  EXPECT_EQ(headers.at("authorization"), "Bearer head") << headers;
  EXPECT_EQ(headers.at("content-type"), "application/json") << headers;
  EXPECT_EQ(headers.at("x-forwarded-for"), "10.1.1.1") << headers;
  for (const char* only_in_the_trailer : {"cookie", "x-real-ip", "x-trailer-only"}) {
    EXPECT_FALSE(headers.contains(only_in_the_trailer)) << headers;
  }
  EXPECT_TRUE(data.at("ip").at("real_ip").is_null()) << data;
  EXPECT_EQ(data.at("ip").at("forwarded_chain"), boost::json::parse(R"(["10.1.1.1"])")) << data;
  EXPECT_EQ(answer.find("trailer"), std::string::npos) << answer;
}

}  // namespace
}  // namespace corvane::testing
