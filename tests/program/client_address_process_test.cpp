// Who the client of a request is, on the running `corvane server`: a network policy believes an
// X-Forwarded-For chain only from a proxy it trusts, so a forged chain from another peer is
// refused by an allow list and caught by a deny list, while a trusted proxy's client is believed;
// the run's `a|ip|` names the same client the policy judged, for every case of the client table
// (tests/support/client_cases.hpp) a loopback peer can send; and a server bound to "::" judges
// and shows an IPv4 client as its IPv4 address. (The shares that count a client by
// its network are shown where each share is: connection_fairness_test.cpp,
// document_readers_process_test.cpp, tests/mqtt/login_fairness_test.cpp.)

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "process_support.hpp"
#include "raw_client.hpp"
#include "support/client_cases.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The routes of the issue's policy (a balancer at 127.0.0.9 trusted, an allow list and a deny
// list), and two that show the run's client: behind the proxies of the client table, and behind
// none.
constexpr const char* kPolicies = R"(name: policies
interfaces:
  allowed:
    method: GET
    route: /allowed
    network:
      source: client
      trusted_proxies: [127.0.0.9/32]
      ip: {allow: [9.9.9.9]}
    actions:
      - {name: Who, hide_metrics: true, json_output: a|ip|}
  denied:
    method: GET
    route: /denied
    network:
      source: client
      trusted_proxies: [127.0.0.9/32]
      ip: {deny: [127.0.0.2]}
    actions:
      - {name: Who, hide_metrics: true, json_output: a|ip|}
  behind:
    method: GET
    route: /behind
    network:
      trusted_proxies: [127.0.0.9/32, 10.0.0.0/8, "2001:db8:ff::/48"]
    actions:
      - {name: Who, hide_metrics: true, json_output: a|ip|}
  plain:
    method: GET
    route: /plain
    actions:
      - {name: Who, hide_metrics: true, json_output: a|ip|}
)";

// Lists in the IPv4-mapped form, and a deny list of the socket peer.
constexpr const char* kMappedPolicies = R"(name: mapped
interfaces:
  mapped-allow:
    method: GET
    route: /mapped-allow
    network:
      ip: {allow: ["::ffff:127.0.0.0/120"]}
    actions:
      - {name: Who, hide_metrics: true, json_output: a|ip|}
  mapped-deny:
    method: GET
    route: /mapped-deny
    network:
      ip: {deny: ["::ffff:127.0.0.2"]}
    actions:
      - {name: Who, hide_metrics: true, json_output: a|ip|}
  socket-deny:
    method: GET
    route: /socket-deny
    network:
      source: socket
      ip: {deny: [127.0.0.0/30]}
    actions:
      - {name: Who, hide_metrics: true, json_output: a|ip|}
)";

// `corvane server` serving kPolicies and kMappedPolicies on `address`.
struct PolicyServer {
  explicit PolicyServer(const char* address = "127.0.0.1") {
    fs::create_directory(dir.path() / "configs");
    std::ofstream(dir.path() / "configs" / "policies.yaml") << kPolicies;
    std::ofstream(dir.path() / "configs" / "mapped.yaml") << kMappedPolicies;
    server = std::make_unique<Process>(
        std::vector<std::string>{"server", "--config-dir", (dir.path() / "configs").string(),
                                 "--address", address, "--port", std::to_string(port),
                                 "--metrics-address", "off"},
        dir.path());
  }
  TempDir dir;
  int port = free_server_port();
  std::unique_ptr<Process> server;
};

// One request on its own connection from `from`, with further header lines; the whole answer.
std::string request_from(int port, const char* from, const std::string& head) {
  Client client(port, from);
  if (!client.connected() || !client.send_text(head + "Connection: close\r\n\r\n")) return {};
  client.wait_closed(30s);
  return client.received();
}

std::string get(const std::string& path, const HeaderLines& headers = {}) {
  std::string head = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
  return head;
}

// A member (`client` unless named) of the `ip` record a run answered with; "" for any other
// answer.
std::string client_shown(const std::string& answer, const char* member = "client") {
  if (!answer.starts_with("HTTP/1.1 200 ")) return {};
  const auto body = boost::json::parse(answer.substr(answer.find("\r\n\r\n") + 4));
  return std::string(body.at("data").at("Who").at("data").at(member).as_string());
}

TEST(ClientAddress, APolicyBelievesAForwardedChainOnlyFromATrustedProxy) {
  PolicyServer served;
  ASSERT_TRUE(wait_until_live(*served.server, served.port));
  const int port = served.port;
  struct Case {
    const char* label;
    const char* from;
    const char* path;
    const char* forwarded;
    const char* status;
    const char* client;  // the run's client, when it runs
  };
  const Case cases[] = {
      {"a forged chain is refused by the allow list", "127.0.0.2", "/allowed", "9.9.9.9", "403",
       nullptr},
      {"a forged chain through the balancer too", "127.0.0.2", "/allowed", "9.9.9.9, 127.0.0.9",
       "403", nullptr},
      {"a forged chain is caught by the deny list", "127.0.0.2", "/denied", "9.9.9.9", "403",
       nullptr},
      {"the balancer's client is believed", "127.0.0.9", "/allowed", "9.9.9.9", "200", "9.9.9.9"},
      {"the balancer's client is denied", "127.0.0.9", "/denied", "127.0.0.2", "403", nullptr},
      {"a malformed entry from the balancer leaves it the client", "127.0.0.9", "/allowed",
       "9.9.9.9, unknown", "403", nullptr},
      {"another of the balancer's clients passes the deny list", "127.0.0.9", "/denied",
       "203.0.113.7", "200", "203.0.113.7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string answer =
        request_from(port, c.from, get(c.path, {{"X-Forwarded-For", c.forwarded}}));
    EXPECT_TRUE(answer.starts_with(std::string("HTTP/1.1 ") + c.status + " ")) << answer;
    if (c.client) EXPECT_EQ(client_shown(answer), c.client) << answer;
  }
}

// Every case of the client table with a loopback peer, sent by that peer: the run's `a|ip|`
// names the table's client behind the table's proxies, and the peer behind none.
TEST(ClientAddress, TheRunShowsTheClientOfEveryCaseOfTheTable) {
  PolicyServer served;
  ASSERT_TRUE(wait_until_live(*served.server, served.port));
  int sent = 0;
  for (const auto& c : client_cases()) {
    if (!c.peer.starts_with("127.")) continue;
    SCOPED_TRACE(c.label);
    ++sent;
    const bool behind = c.trusted == kProxies;
    const std::string answer = request_from(served.port, c.peer.c_str(),
                                            get(behind ? "/behind" : "/plain", c.headers));
    EXPECT_EQ(client_shown(answer), c.client) << answer;
  }
  EXPECT_GT(sent, 10);
}

}  // namespace
}  // namespace corvane::testing

namespace corvane::testing {
namespace {

// A server bound to "::" sees an IPv4 client as an IPv4-mapped address (::ffff:127.0.0.2): the
// client it decides is the IPv4 address, so that a deny list of IPv4 entries catches it, a list
// written in the mapped form names the IPv4 addresses it maps, and the run's client is
// 127.0.0.2 (its `socket` keeps the form the socket gave). Before, no IPv4 entry ever matched
// such a client: a listener on "::" evaded every deny list.
TEST(ClientAddress, AnIpv4ClientOfAListenerOnEveryAddressIsItsIpv4Address) {
  PolicyServer served("::");
  ASSERT_TRUE(wait_until_live(*served.server, served.port));
  struct Case {
    const char* label;
    const char* from;
    const char* path;
    const char* forwarded;  // X-Forwarded-For, when sent
    const char* status;
    const char* client;  // the run's client, when it runs
  };
  const Case cases[] = {
      {"an IPv4 deny entry catches it", "127.0.0.2", "/denied", nullptr, "403", nullptr},
      {"and a forged chain beside it", "127.0.0.2", "/denied", "203.0.113.7", "403", nullptr},
      {"another client passes that deny list", "127.0.0.3", "/denied", nullptr, "200",
       "127.0.0.3"},
      {"a trusted IPv4 proxy's client is believed", "127.0.0.9", "/allowed", "9.9.9.9", "200",
       "9.9.9.9"},
      {"a mapped allow entry admits its IPv4 network", "127.0.0.2", "/mapped-allow", nullptr,
       "200", "127.0.0.2"},
      {"a mapped deny entry catches its IPv4 address", "127.0.0.2", "/mapped-deny", nullptr,
       "403", nullptr},
      {"but no other", "127.0.0.3", "/mapped-deny", nullptr, "200", "127.0.0.3"},
      {"a deny list of the socket catches it", "127.0.0.2", "/socket-deny", nullptr, "403",
       nullptr},
      {"the run's client", "127.0.0.2", "/plain", nullptr, "200", "127.0.0.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    HeaderLines headers;
    if (c.forwarded) headers.push_back({"X-Forwarded-For", c.forwarded});
    const std::string answer = request_from(served.port, c.from, get(c.path, headers));
    EXPECT_TRUE(answer.starts_with(std::string("HTTP/1.1 ") + c.status + " ")) << answer;
    if (c.client) EXPECT_EQ(client_shown(answer), c.client) << answer;
  }
  const std::string plain = request_from(served.port, "127.0.0.2", get("/plain"));
  EXPECT_EQ(client_shown(plain, "socket"), "::ffff:127.0.0.2") << plain;
}

}  // namespace
}  // namespace corvane::testing
