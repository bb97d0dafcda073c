// A real `corvane server` with a password file of one user, and two login checks at once: wrong
// passwords come from 240 client addresses over TCP and from one client over MQTT-over-WebSocket
// (`/mqtt`), many at a time, while right logins come from addresses of their own over TCP and
// over `/mqtt`. The checks take turns by address, an address whose logins were refused lately
// behind the others, so every right login is checked in its address's turn and admitted; and a
// `/mqtt` login counts under its WebSocket client's address, not under the gateway's link to the
// proxy, so the `/mqtt` flood waits behind itself. Wrong passwords that each come from an address
// the server has never seen rank behind an address whose logins were admitted. A login that
// waited behind the floods would be answered unchecked ("server busy") once its wait bound
// passed: a success CONNACK is the proof. How long each took is printed, not asserted, as the
// machine's load moves it.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mqtt/login_flood.hpp"
#include "mqtt/server_support.hpp"
#include "mqtt/support.hpp"
#include "program/process_support.hpp"
#include "program/raw_client.hpp"
#include "support/client_cases.hpp"
#include "support/own_network.hpp"
#include "transform_formats/secrets.hpp"

namespace corvane::mqtt {
namespace {

using namespace std::chrono_literals;
using corvane::testing::TempDir;
using testing::kPassword;
using testing::kUser;
using testing::MqttServer;
using testing::RawSocket;
using Clock = std::chrono::steady_clock;

constexpr int kFloodAddresses = 240;
constexpr int kWebSocketFloodThreads = 32;
constexpr auto kPace = 200ms;

// One MQTT login over the server's `/mqtt` route from a loopback address of its own: the upgrade,
// once it is answered the CONNECT as one masked binary message, and the first message the server
// sends back.
std::optional<std::string> login_over_websocket(int http_port, const char* from,
                                                const std::string& connect,
                                                std::chrono::milliseconds limit) {
  corvane::testing::Client client(http_port, from);
  if (!client.connected()) return std::nullopt;
  client.send_text(
      "GET /mqtt HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Protocol: mqtt\r\n\r\n");
  bool sent = false;
  for (const auto until = Clock::now() + limit; Clock::now() < until;) {
    const bool closed = client.closed_by_server();
    const std::string& got = client.received();
    const auto head_end = got.find("\r\n\r\n");
    if (head_end != std::string::npos && !got.starts_with("HTTP/1.1 101")) return std::nullopt;
    if (head_end != std::string::npos && !sent) {
      std::string frame{'\x82', static_cast<char>(0x80 | connect.size())};
      const char mask[4] = {'\x12', '\x34', '\x56', '\x78'};
      frame.append(mask, 4);
      for (std::size_t i = 0; i < connect.size(); ++i) {
        frame += static_cast<char>(connect[i] ^ mask[i % 4]);
      }
      sent = client.send_text(frame);
    }
    // One unmasked binary message of less than 126 bytes.
    if (const auto body = head_end + 4; head_end != std::string::npos && got.size() >= body + 2) {
      const auto length = static_cast<std::size_t>(static_cast<unsigned char>(got[body + 1]));
      if (got.size() >= body + 2 + length) return got.substr(body + 2, length);
    }
    if (closed) return std::nullopt;
    std::this_thread::sleep_for(2ms);
  }
  return std::nullopt;
}

// What a flood of wrong passwords got back: a success CONNACK (never allowed), a failure CONNACK
// (checked, or "server busy"), or no answer (allowed: a loaded machine may be too slow for the
// broker's CONNECT deadline). Of the failures, those that were checked ("not authorized", 5;
// "server busy" is 3) are counted apart too.
struct FloodCounts {
  std::atomic<int> sent = 0;
  std::atomic<int> admitted = 0;
  std::atomic<int> refused = 0;
  std::atomic<int> checked = 0;
  std::atomic<int> unanswered = 0;

  void count(const std::optional<std::string>& answer) {
    ++sent;
    if (!answer || answer->size() < 4 || (*answer)[0] != '\x20') {
      ++unanswered;
    } else if ((*answer)[3] == 0) {
      ++admitted;
    } else {
      ++refused;
      if ((*answer)[3] == 5) ++checked;
    }
  }
};

// Threads that each send a wrong-password login, wait for its answer, and send the next, at most
// one every kPace, until stopped.
class Flood {
 public:
  template <class Login>
  void add(Login login) {
    auto& answers = answers_.emplace_back(0);
    threads_.emplace_back([this, login, &answers] {
      auto next = Clock::now();
      for (int i = 0; running_; ++i) {
        std::this_thread::sleep_until(next);
        next = Clock::now() + kPace;
        const auto answer = login(i);
        counts_.count(answer);
        if (answer && answer->size() >= 4 && (*answer)[0] == '\x20') ++answers;
      }
    });
  }
  ~Flood() { stop(); }
  void stop() {
    running_ = false;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  const FloodCounts& counts() const { return counts_; }
  // Whether each sender has had `n` of its logins answered with a CONNACK; call once every sender
  // is added.
  bool each_answered(int n) const {
    return std::all_of(answers_.begin(), answers_.end(), [n](const auto& a) { return a >= n; });
  }

 private:
  std::atomic<bool> running_ = true;
  FloodCounts counts_;
  std::deque<std::atomic<int>> answers_;
  std::vector<std::thread> threads_;
};

std::string wrong_connect(const std::string& id) {
  return testing::mqtt_login_connect(id, kUser, "wrong");
}

// From the right login's CONNECT to its answer; nothing when the answer was no success CONNACK.
template <class Login>
std::optional<std::chrono::milliseconds> admitted_after(Login login) {
  const auto start = Clock::now();
  const auto answer = login();
  if (answer != testing::kSuccessConnack) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// Eight right logins by `login` (given the try), one after the other: each is admitted (the
// proof that none waited past its bound); how long each took is printed.
void expect_right_logins_admitted(const char* road,
                                  const std::function<std::optional<std::string>(int)>& login) {
  SCOPED_TRACE(road);
  std::vector<std::chrono::milliseconds> delays;
  for (int i = 0; i < 8; ++i) {
    auto delay = admitted_after([&] { return login(i); });
    EXPECT_TRUE(delay.has_value()) << "try " << i << ": the right login got no success CONNACK";
    if (delay) delays.push_back(*delay);
    std::this_thread::sleep_for(300ms);
  }
  std::cout << road << ": the right logins' CONNACKs after";
  for (const auto delay : delays) std::cout << ' ' << delay.count();
  std::cout << " ms\n";
}

// A `corvane server` on 127.0.0.1 whose password file holds kUser hashed at bcrypt's `cost`, with
// two login checks at a time; nothing (and a test failure) when the file could not be written.
std::unique_ptr<MqttServer> two_check_server(const TempDir& dir, int cost) {
  const auto file = testing::write_login_file(dir.path(), cost);
  EXPECT_TRUE(file) << (file ? "" : file.error());
  if (!file) return nullptr;
  testing::allow_own_descriptors(4096);
  return std::make_unique<MqttServer>(
      dir, testing::MqttServerOptions{.env = {{"CX_MQTT_PASSWORD_FILE", file->string()},
                                              {"CX_MQTT_MAX_CONNECTIONS_PER_ORG", "1000"},
                                              {"CX_MQTT_LOGIN_CHECKS", "2"}},
                                      .args = {"--address", "127.0.0.1"}});
}

TEST(MqttLoginFairness, RightLoginsAreAdmittedWhileManyAddressesSendWrongPasswords) {
  TempDir dir;
  const auto server = two_check_server(dir, 10);
  ASSERT_TRUE(server);
  const int proxy = server->v4(), http = server->http();
  ASSERT_TRUE(testing::right_login_delay(proxy, "before").has_value()) << server->log();

  Flood flood;
  for (int a = 0; a < kFloodAddresses; ++a) {
    const std::string from = "127.0.1." + std::to_string(a + 1);
    flood.add([proxy, from, a](int i) -> std::optional<std::string> {
      RawSocket s(proxy, "127.0.0.1", from.c_str());
      if (!s.send(wrong_connect("flood-" + std::to_string(a) + "-" + std::to_string(i)))) {
        return std::nullopt;
      }
      return s.read_packet(10s);
    });
  }
  for (int t = 0; t < kWebSocketFloodThreads; ++t) {
    flood.add([http, t](int i) {
      return login_over_websocket(http, "127.0.2.1",
                                  wrong_connect("ws-flood-" + std::to_string(t) + "-" +
                                                std::to_string(i)),
                                  10s);
    });
  }
  // The checks are all taken by the floods by now, and their first logins, which came before
  // any of their addresses had a login refused, are answered: a login waits behind those of
  // networks the node knew nothing of that asked before it, a busy answer being no refusal, so
  // each flooding address has had one login checked and refused (the oldest asking first) before
  // the floods' logins rank behind a new address's.
  std::this_thread::sleep_for(3s);
  // The bound only ends a wait that would not end: on a loaded machine the checks take a minute.
  for (const auto until = Clock::now() + 120s;
       Clock::now() < until && flood.counts().checked < kFloodAddresses + 1;) {
    std::this_thread::sleep_for(100ms);
  }
  std::cout << flood.counts().checked << " wrong passwords checked before the right logins\n";

  struct Road {
    const char* name;
    std::function<std::optional<std::string>(int)> login;
  };
  const Road roads[] = {
      {"TCP, through the proxy",
       [proxy](int i) -> std::optional<std::string> {
         RawSocket s(proxy, "127.0.0.1", "127.0.3.1");
         if (!s.send(testing::mqtt_login_connect("honest-" + std::to_string(i), kUser, kPassword))) {
           return std::nullopt;
         }
         return s.read_packet(30s);
       }},
      {"/mqtt, over WebSocket",
       [http](int i) {
         return login_over_websocket(
             http, "127.0.4.1",
             testing::mqtt_login_connect("ws-honest-" + std::to_string(i), kUser, kPassword), 30s);
       }},
  };
  for (const auto& road : roads) expect_right_logins_admitted(road.name, road.login);
  flood.stop();
  const auto& counts = flood.counts();
  std::cout << counts.sent << " wrong-password CONNECTs from " << kFloodAddresses + 1
            << " addresses (" << counts.refused << " refused, " << counts.unanswered
            << " unanswered)\n";
  // The floods were ones: every flooding thread had its logins out while the right ones were
  // tried, many more than two checks at once take (how many more depends on the machine's speed),
  // and none was admitted.
  EXPECT_GE(counts.sent, kFloodAddresses + kWebSocketFloodThreads);
  EXPECT_EQ(counts.admitted, 0);
}

// The `n`-th of the loopback addresses 127.16.0.1 on, each a network new to the server.
std::string fresh_address(int n) {
  return "127." + std::to_string(16 + n / 62500) + "." + std::to_string(n / 250 % 250 + 1) + "." +
         std::to_string(n % 250 + 1);
}

constexpr int kFreshTcpSenders = 80;
constexpr int kFreshWebSocketSenders = 16;

// Wrong passwords each from an address the server has never seen, from 96 senders at once over
// TCP and over `/mqtt`, while right logins come from one address over each road that logged in
// once before: an address new to the server ranks behind one whose logins were admitted, so every
// right login is checked in its turn and admitted, where before each fresh address ranked as a
// right login does and the right ones waited past their bound (answered "server busy"). Then an
// address new to the server logs in right until admitted: its first login, behind the flood's
// logins that asked before it, may be answered busy, but a busy answer is no refusal and keeps
// its place in line, so that its next login goes before the flood's newcomers. Each check takes
// bcrypt's cost 10, two at a time: the flood's logins (480 a second) always outnumber what the
// checks take, and a right login, first in line, waits for one check to end, which on a loaded
// machine under the sanitizers takes longer than its bound at cost 12.
TEST(MqttLoginFairness, RightLoginsAreAdmittedWhileWrongOnesComeEachFromAFreshAddress) {
  TempDir dir;
  const auto server = two_check_server(dir, 10);
  ASSERT_TRUE(server);
  const int proxy = server->v4(), http = server->http();
  const auto tcp_login = [proxy](const std::string& from, const std::string& id,
                                 std::string_view password) -> std::optional<std::string> {
    RawSocket s(proxy, "127.0.0.1", from.c_str());
    if (!s.send(testing::mqtt_login_connect(id, kUser, password))) return std::nullopt;
    return s.read_packet(30s);
  };
  const auto ws_login = [http](const std::string& from, const std::string& id,
                               std::string_view password) {
    return login_over_websocket(http, from.c_str(), testing::mqtt_login_connect(id, kUser, password),
                                30s);
  };
  struct Road {
    const char* name;
    std::string from;
    std::function<std::optional<std::string>(const std::string&, const std::string&,
                                             std::string_view)>
        login;
  };
  const Road roads[] = {{"TCP, through the proxy", "127.0.3.1", tcp_login},
                        {"/mqtt, over WebSocket", "127.0.4.1", ws_login}};
  // Each road's address has a login admitted before the flood.
  for (const auto& road : roads) {
    ASSERT_EQ(road.login(road.from, "before", kPassword), testing::kSuccessConnack)
        << road.name << "\n" << server->log();
  }

  std::atomic<int> addresses = 0;
  Flood flood;
  for (int t = 0; t < kFreshTcpSenders; ++t) {
    flood.add([&tcp_login, &addresses, t](int i) {
      return tcp_login(fresh_address(addresses++), "flood-" + std::to_string(t) + "-" +
                                                       std::to_string(i), "wrong");
    });
  }
  for (int t = 0; t < kFreshWebSocketSenders; ++t) {
    flood.add([&ws_login, &addresses, t](int i) {
      return ws_login(fresh_address(addresses++),
                      "ws-flood-" + std::to_string(t) + "-" + std::to_string(i), "wrong");
    });
  }
  // The checks and their queues are the flood's by now.
  std::this_thread::sleep_for(3s);

  for (const auto& road : roads) {
    expect_right_logins_admitted(road.name, [&road](int i) {
      return road.login(road.from, "honest-" + std::to_string(i), kPassword);
    });
  }

  // An address new to the server: answered busy at most once, then admitted.
  std::vector<std::string> answers;
  for (int i = 0; i < 2; ++i) {
    const auto start = Clock::now();
    const auto answer = tcp_login("127.0.5.1", "newcomer-" + std::to_string(i), kPassword);
    answers.push_back(!answer                              ? "no answer"
                      : answer == testing::kSuccessConnack ? "admitted"
                                                           : "busy");
    std::cout << "a newcomer's right login " << i << ": " << answers.back() << " after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()
              << " ms\n";
    if (answer == testing::kSuccessConnack) break;
  }
  EXPECT_EQ(answers.back(), "admitted");

  flood.stop();
  const auto& counts = flood.counts();
  std::cout << counts.sent << " wrong-password CONNECTs from " << addresses.load()
            << " addresses (" << counts.refused << " refused or busy, " << counts.unanswered
            << " unanswered)\n";
  // Every sender had its logins out while the right ones were tried, each from an address of
  // its own, and none was admitted.
  EXPECT_GE(counts.sent, kFreshTcpSenders + kFreshWebSocketSenders);
  EXPECT_EQ(counts.admitted, 0);
}

// The checks count an IPv6 client by its /64. Wrong passwords from 64 addresses of one /64, in a
// network namespace of the test's own, hold that network's one check and its queue of one: a
// right login from yet another address of the /64 finds them taken and is answered busy, where as
// an address of its own it would be checked in its turn and admitted, while a right login from
// another /64 is admitted. The flood's logins keep the share taken all along, but a try of the
// /64 may meet it free between two of them on a loaded machine: half the tries at least, not
// all, are answered busy (an address of its own is never answered busy here). Each check takes
// bcrypt's cost 12, so that the share stays taken far longer than a flood's next login takes to
// come.
TEST(MqttLoginFairness, OneIpv6NetworkHoldsOneShareOfTheLoginChecks) {
  const auto addresses = corvane::testing::one_ipv6_network(76);
  const std::vector<std::string> flooding(addresses.begin(), addresses.begin() + 64);
  const std::vector<std::string> trying(addresses.begin() + 64, addresses.end());
  const std::string other = corvane::testing::kOtherIpv6Network;
  CORVANE_ENTER_OWN_NETWORK(network, corvane::testing::on_loopback(addresses));
  TempDir dir;
  const auto file = testing::write_login_file(dir.path(), 12);
  ASSERT_TRUE(file) << file.error();
  MqttServer server(dir, {.env = {{"CX_MQTT_PASSWORD_FILE", file->string()},
                                  {"CX_MQTT_MAX_CONNECTIONS_PER_ORG", "1000"},
                                  {"CX_MQTT_LOGIN_CHECKS", "2"},
                                  {"CX_MQTT_LOGIN_QUEUE_PER_ADDRESS", "1"}},
                          .args = {"--address", "::"}});
  const int proxy = server.v4();
  const auto login = [proxy](const std::string& from, const std::string& id,
                             std::string_view password) -> std::optional<std::string> {
    RawSocket s(proxy, "::1", from.c_str());
    if (!s.send(testing::mqtt_login_connect(id, kUser, password))) return std::nullopt;
    return s.read_packet(30s);
  };
  ASSERT_EQ(login(other, "before", kPassword), testing::kSuccessConnack) << server.log();

  Flood flood;
  for (const auto& from : flooding) {
    flood.add([&login, from](int i) {
      return login(from, "flood-" + from + "-" + std::to_string(i), "wrong");
    });
  }
  std::this_thread::sleep_for(3s);
  int busy = 0;
  for (const auto& from : trying) {
    const auto answer = login(from, "same-network-" + from, kPassword);
    busy += answer && answer != testing::kSuccessConnack ? 1 : 0;
    std::this_thread::sleep_for(200ms);
  }
  std::vector<std::chrono::milliseconds> delays;
  for (int i = 0; i < 8; ++i) {
    auto delay =
        admitted_after([&] { return login(other, "other-" + std::to_string(i), kPassword); });
    EXPECT_TRUE(delay.has_value()) << "try " << i << ": the other /64 got no success CONNACK";
    if (delay) delays.push_back(*delay);
  }
  flood.stop();
  std::cout << busy << " of " << trying.size()
            << " right logins of the flooding /64 answered busy; the other /64's after";
  for (const auto delay : delays) std::cout << ' ' << delay.count();
  std::cout << " ms; " << flood.counts().sent << " wrong-password CONNECTs\n";
  EXPECT_GE(busy, static_cast<int>(trying.size()) / 2);
  EXPECT_EQ(flood.counts().admitted, 0);
}

}  // namespace
}  // namespace corvane::mqtt

namespace corvane::mqtt {
namespace {

// ---- flood shapes at a descriptor limit of 1,024 ----

// How wrong passwords flood a server limited to 1,024 descriptors (its MQTT listeners' part 255
// of them, 85 whole connections): from `addresses` fixed addresses with `senders` each, or each
// login from an address the server has never seen; with `right_login_first`, each flooding
// address logs in right once before. A new client's right login is admitted within `tries`
// CONNECTs, each after a busy answer.
struct FloodShape {
  const char* name;
  int addresses;
  int senders;
  bool fresh;
  bool right_login_first;
  int tries;
};

// The `n`-th flooding address of a fixed shape.
std::string flooding_address(int n) {
  return "127.0." + std::to_string(1 + n / 250) + "." + std::to_string(n % 250 + 1);
}

// One right login of a new client of each road from an address of its own: each is admitted,
// after at most `tries` - 1 busy answers.
void expect_new_clients_admitted(int proxy, int http, int tries) {
  const auto tcp = [proxy](const std::string& from, const std::string& id) {
    RawSocket s(proxy, "127.0.0.1", from.c_str());
    if (!s.send(testing::mqtt_login_connect(id, kUser, kPassword))) {
      return std::optional<std::string>();
    }
    return s.read_packet(30s);
  };
  const auto ws = [http](const std::string& from, const std::string& id) {
    return login_over_websocket(http, from.c_str(),
                                testing::mqtt_login_connect(id, kUser, kPassword), 30s);
  };
  struct Road {
    const char* name;
    int third_octet;
    std::function<std::optional<std::string>(const std::string&, const std::string&)> login;
  };
  const Road roads[] = {{"TCP, through the proxy", 200, tcp}, {"/mqtt, over WebSocket", 201, ws}};
  for (const auto& road : roads) {
    std::cout << road.name << ":";
    for (int client = 0; client < 4; ++client) {
      const std::string from = "127.0." + std::to_string(road.third_octet) + "." +
                               std::to_string(client + 1);
      std::string got;
      for (int i = 0; i < tries && got != "admitted"; ++i) {
        const auto start = Clock::now();
        const auto answer = road.login(from, "new-" + from + "-" + std::to_string(i));
        got = !answer ? "no answer" : answer == testing::kSuccessConnack ? "admitted" : "busy";
        std::cout << ' ' << got << " after "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)
                         .count()
                  << " ms";
        if (got == "no answer") break;
      }
      std::cout << ';';
      EXPECT_EQ(got, "admitted") << road.name << ", the new client at " << from;
    }
    std::cout << '\n';
  }
}

// Each flooding address of the shape logs in right once, retried on a busy answer, by a few
// threads at once.
void log_in_right_once(int proxy, int addresses) {
  std::atomic<int> next = 0;
  std::atomic<int> admitted = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int n = next++; n < addresses; n = next++) {
        const std::string from = flooding_address(n);
        for (int i = 0; i < 20; ++i) {
          RawSocket s(proxy, "127.0.0.1", from.c_str());
          if (!s.send(testing::mqtt_login_connect("first-" + from, kUser, kPassword))) continue;
          if (s.read_packet(30s) == testing::kSuccessConnack) {
            ++admitted;
            break;
          }
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(admitted.load(), addresses) << "the flooding addresses' right logins";
}

// The server of these shapes: two login checks at once of bcrypt's cost 10, 1,024 descriptors.
void expect_new_clients_admitted_during(const FloodShape& shape) {
  SCOPED_TRACE(shape.name);
  TempDir dir;
  const auto file = testing::write_login_file(dir.path(), 10);
  ASSERT_TRUE(file) << file.error();
  testing::allow_own_descriptors(4096);
  MqttServer server(dir, {.env = {{"CX_MQTT_PASSWORD_FILE", file->string()},
                                  {"CX_MQTT_MAX_CONNECTIONS_PER_ORG", "1000"},
                                  {"CX_MQTT_LOGIN_CHECKS", "2"}},
                          .args = {"--address", "127.0.0.1"},
                          .in_child = testing::descriptor_limit(1024)});
  const int proxy = server.v4(), http = server.http();
  ASSERT_TRUE(testing::right_login_delay(proxy, "before").has_value()) << server.log();
  if (shape.right_login_first) log_in_right_once(proxy, shape.addresses);

  std::atomic<int> fresh = 0;
  Flood flood;
  for (int a = 0; a < shape.addresses; ++a) {
    for (int t = 0; t < shape.senders; ++t) {
      const std::string from = flooding_address(a);
      flood.add([&shape, &fresh, proxy, from, a, t](int i) -> std::optional<std::string> {
        const std::string source = shape.fresh ? fresh_address(fresh++) : from;
        RawSocket s(proxy, "127.0.0.1", source.c_str());
        const auto id = "flood-" + std::to_string(a) + "-" + std::to_string(t) + "-" +
                        std::to_string(i);
        if (!s.send(wrong_connect(id))) return std::nullopt;
        return s.read_packet(10s);
      });
    }
  }
  // Every sender has had two logins answered: each flooding address was checked and refused, or
  // asked again with the place its first busy answer kept and was answered busy again (each
  // address of the fresh shape asks once). The bound only ends a wait that would not end.
  for (const auto until = Clock::now() + 120s; Clock::now() < until && !flood.each_answered(2);) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(flood.each_answered(2)) << "the flood got under way";

  expect_new_clients_admitted(proxy, http, shape.tries);
  flood.stop();
  const auto& counts = flood.counts();
  std::cout << counts.sent << " wrong-password CONNECTs (" << counts.checked << " checked, "
            << counts.refused - counts.checked << " busy, " << counts.unanswered
            << " unanswered)\n";
  EXPECT_EQ(counts.admitted, 0);
  const auto health = corvane::testing::http_request(http, "GET", "/livez", {}, {}, 5s);
  EXPECT_EQ(health.status, 200);
}

// 40 senders on each of three addresses kept about 85 logins waiting for a check, three
// descriptors each, the MQTT listeners' whole part: every new client was closed before its
// CONNECT was read. Now a login waiting for its turn holds its socket alone, and gives way to a
// client of a network holding less.
TEST(MqttLoginFloodShapes, ThreeAddressesOfFortySendersEachAdmitANewClient) {
  expect_new_clients_admitted_during({"3 addresses x 40 senders", 3, 40, false, false, 1});
}

// Wrong passwords from 160 fixed addresses, each asking again at once: their first busy answers
// kept the places in line their logins took, and every new client's login stood behind all of
// them, answered busy each time. Now a network that asks again with its kept place and is
// answered busy again loses it. The flood leaves the listeners' descriptors room for newcomers (a
// flood holding them all, each network within its even share, keeps a newcomer out by the cap's
// rule), and the new client is admitted by its second login: on a loaded machine the checks
// running ahead of its first can outlast its wait.
TEST(MqttLoginFloodShapes, OneHundredSixtyFixedAddressesAdmitANewClient) {
  expect_new_clients_admitted_during({"160 fixed addresses", 160, 1, false, false, 2});
}

// Wrong passwords each from an address the server has never seen: a new client's first login
// stands behind the flood's that asked before it, but its busy answer keeps its place, and its
// next login goes first.
TEST(MqttLoginFloodShapes, FreshAddressesAdmitANewClientAtItsSecondTry) {
  expect_new_clients_admitted_during({"fresh addresses", 96, 1, true, false, 2});
}

// Each of 160 addresses logs in right once, and then sends wrong passwords: their logins pass,
// so they ranked ahead of a new client's until each was checked. Asking again and again without a
// check, they lose that too (the new client admitted by its second login, as above).
TEST(MqttLoginFloodShapes, OneHundredSixtyAddressesWithOneRightLoginEachAdmitANewClient) {
  expect_new_clients_admitted_during(
      {"160 addresses with one right login each", 160, 1, false, true, 2});
}

}  // namespace
}  // namespace corvane::mqtt
