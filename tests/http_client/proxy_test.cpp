// Requests through an HTTP proxy (tinyproxy) and a SOCKS proxy (dante), both started on loopback
// ports with a temporary configuration.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "fake_server.hpp"
#include "http_client/client_select.hpp"
#include "run_support.hpp"
#include "services.hpp"

namespace corvane::http_client {
namespace {

using namespace testing;

// True tells the test to skip; the skip itself must stand in the test body, since GTEST_SKIP
// returns from the function it is in. Where services are required, a missing program is also
// recorded as a failure, so the run cannot pass by skipping.
bool skip_without(const std::string& program, const std::string& path) {
  if (!path.empty()) return false;
  if (services_required()) {
    ADD_FAILURE() << program << " is required (CORVANE_TEST_SERVICES_REQUIRED is set)";
    return true;
  }
  return true;
}

// Plain requests go through the proxy, and an answer's body is held to its bound there too: one
// that never ends fails with the bound in its message once past it.
TEST(Proxy, HttpProxyCarriesPlainRequests) {
  const auto tinyproxy = find_program("tinyproxy");
  if (skip_without("tinyproxy", tinyproxy)) GTEST_SKIP() << "tinyproxy not installed: skipped";
  FakeServer server([](const SeenRequest& req, Connection& c) {
    if (req.target != "/endless") return c.reply(200, "hi");
    // The answer declares no length, so its body lasts until the connection closes. Sending stops
    // when the client hangs up, or after 10 seconds, so that a client that ignores its bound
    // cannot hang the test.
    const std::string piece(65'536, 'v');
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (bool open = c.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
         open && std::chrono::steady_clock::now() < until;) {
      open = c.send(piece);
    }
    c.close_after = true;
  });
  const TempDir dir("tinyproxy");
  const int port = free_port();
  {
    std::ofstream conf(dir / "tinyproxy.conf");
    conf << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\nMaxClients 8\n"
         << "LogLevel Critical\n";
    // Switching to another user needs root, so these lines are written only then.
    if (::geteuid() == 0) conf << "User nobody\nGroup nogroup\n";
  }
  // With -d tinyproxy stays in the foreground, so the child started here is the proxy itself.
  ChildProcess proxy({tinyproxy, "-d", "-c", (dir / "tinyproxy.conf").string()}, port);
  ASSERT_TRUE(proxy.ready()) << "tinyproxy did not start: " << proxy.failure();

  // Without a scheme the proxy is a plain-HTTP one.
  for (std::string setting :
       {"127.0.0.1:" + std::to_string(port), "http://127.0.0.1:" + std::to_string(port)}) {
    auto r = get(server.url("/via"));
    r.proxy = setting;
    auto out = call(r);
    ASSERT_TRUE(out) << setting << ": " << out.error().message;
    EXPECT_EQ(out->at("body").as_string(), "hi");
  }
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  // The answer "hi" would come on a direct connection too; the proxy's mark in the Via header is
  // what shows the way the request took.
  EXPECT_NE(seen[0].get("via").find("tinyproxy"), std::string::npos);
  EXPECT_NE(seen[1].get("via").find("tinyproxy"), std::string::npos);

  auto endless = get(server.url("/endless"));
  endless.proxy = "http://127.0.0.1:" + std::to_string(port);
  HttpCall bounded;
  // 1 << 20 is 1048576 bytes, which 16 pieces of 65536 fill exactly; the body passes the bound
  // with the 17th.
  bounded.max_body_bytes = 1 << 20;
  auto over = call(endless, std::move(bounded));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "answer body larger than 1048576 bytes");
  EXPECT_EQ(over.error().kind, FailureClass::BodyTooLarge);
}

TEST(Proxy, SocksProxyCarriesRequestsAndItsRulesApply) {
  const auto danted = find_program("danted");
  if (skip_without("danted", danted)) GTEST_SKIP() << "danted not installed: skipped";
  FakeServer allowed([](const SeenRequest&, Connection& c) { c.reply(200, "yes"); });
  FakeServer blocked([](const SeenRequest&, Connection& c) { c.reply(200, "direct"); });
  const TempDir dir("danted");
  const int port = free_port();
  {
    std::ofstream conf(dir / "danted.conf");
    conf << "logoutput: " << (dir / "danted.log").string() << "\n"
         << "internal: 127.0.0.1 port = " << port << "\n"
         << "external: 127.0.0.1\n"
         << "clientmethod: none\nsocksmethod: none\n";
    if (::geteuid() == 0) conf << "user.privileged: root\nuser.unprivileged: nobody\n";
    // Dante applies the first rule that matches, so the block for one port has to stand before the
    // general pass.
    conf << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
         << "socks block { from: 0.0.0.0/0 to: 127.0.0.1/32 port = " << blocked.port() << " }\n"
         << "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n";
  }
  // The pid file goes to the temporary directory too, so the run leaves the system's own one
  // alone.
  ChildProcess proxy({danted, "-f", (dir / "danted.conf").string(), "-p",
                      (dir / "danted.pid").string(), "-N", "1"},
                     port);
  ASSERT_TRUE(proxy.ready()) << "danted did not start: " << proxy.failure();
  for (std::string scheme : {"socks5", "socks5h", "socks4"}) {
    auto r = get(allowed.url("/s"));
    r.proxy = scheme + "://127.0.0.1:" + std::to_string(port);
    auto out = call(r);
    ASSERT_TRUE(out) << scheme << ": " << out.error().message;
    EXPECT_EQ(out->at("body").as_string(), "yes");
    // The proxy's block rule proves the request went through it.
    r.url = blocked.url("/s");
    EXPECT_FALSE(call(r)) << scheme;
  }
  // Asked directly the blocked server answers, so the failures above came from the proxy's rule
  // and not from a dead server.
  EXPECT_TRUE(call(get(blocked.url("/s"))));
}

// Compares client pointers: requests with equal settings must share one client, and different
// settings must not. Nothing is sent, so the URL needs no listener.
TEST(ClientSelection, SharingRules) {
  auto base = get("http://127.0.0.1:1/");
  // Two failed selections would both give nullptr and compare equal, so the check in here is what
  // reports them.
  auto pick = [](const config::HttpRequest& r) {
    auto s = select_http_client(r, std::chrono::seconds(45));
    EXPECT_TRUE(s) << (s ? "" : s.error());
    return s ? s->client : nullptr;
  };
  EXPECT_EQ(pick(base), default_http_client());
  auto unchecked_false = base;
  // An explicit false has to select the same client as leaving the setting out.
  unchecked_false.accept_invalid_certs = false;
  EXPECT_EQ(pick(unchecked_false), default_http_client());

  auto unchecked = base;
  unchecked.accept_invalid_certs = true;
  EXPECT_EQ(pick(unchecked), pick(unchecked));
  EXPECT_NE(pick(unchecked), default_http_client());

  auto two_s = base, two_thousand_ms = base, three_s = base;
  two_s.connect_timeout = "2s";
  two_thousand_ms.connect_timeout = "2000ms";
  three_s.connect_timeout = "3s";
  // Sharing goes by the parsed duration and not by its spelling: "2s" and "2000ms" meet in one
  // client, "3s" gets another.
  EXPECT_EQ(pick(two_s), pick(two_thousand_ms));
  EXPECT_NE(pick(two_s), pick(three_s));
  EXPECT_EQ(pick(two_s)->connect_timeout, std::chrono::seconds(2));

  auto proxied = base;
  proxied.proxy = "proxy.internal:8080";
  // The setting is normalized: a missing scheme becomes http, and below a SOCKS address without a
  // port gets 1080.
  EXPECT_EQ(*pick(proxied)->proxy, "http://proxy.internal:8080");
  auto socks = base;
  socks.proxy = "socks5://p.internal";
  EXPECT_EQ(*pick(socks)->proxy, "socks5://p.internal:1080");
  auto ftp = base;
  ftp.proxy = "ftp://p.internal:21";
  EXPECT_EQ(select_http_client(ftp, std::chrono::seconds(1)).error(), "builder error");

  // A request with its own trust anchors gets a client of its own and leaves the cache alone.
  const auto before = cached_client_count();
  auto own = base;
  own.proxy = "http://p.internal:3128";
  own.root_certificates = std::vector<std::string>{"/nonexistent/a.pem", "b.crt"};
  // The missing file comes first in the list and is the one reported; "b.crt", whose ending is
  // refused when it stands alone, is not reached.
  EXPECT_EQ(select_http_client(own, std::chrono::seconds(1)).error(), "No such file or directory");
  own.root_certificates = std::vector<std::string>{"b.crt"};
  EXPECT_EQ(select_http_client(own, std::chrono::seconds(1)).error(),
            "root certificate must end with .pem or .der");
  EXPECT_EQ(cached_client_count(), before);

  auto timed = base;
  timed.timeout = "1m 30s";
  // The 45 seconds passed in apply when the request names no timeout; its own 1m 30s, 90 seconds,
  // wins here.
  EXPECT_EQ(select_http_client(timed, std::chrono::seconds(45))->timeout, std::chrono::seconds(90));
}

// A whole number is taken as milliseconds and text as a duration. A negative or fractional number,
// a boolean, unreadable text and no value at all fall back to 45 seconds instead of failing.
TEST(ClientSelection, ActionTimeouts) {
  using std::chrono::milliseconds;
  // Taking a JSON value lets the checks pass plain literals, which convert on the call.
  auto t = [](boost::json::value v) { return action_request_timeout(v); };
  EXPECT_EQ(t(2500), milliseconds(2500));
  EXPECT_EQ(t("1m 30s"), milliseconds(90000));
  for (auto odd : {boost::json::value(-1), boost::json::value(1.5), boost::json::value(true),
                   boost::json::value("soon")})
    EXPECT_EQ(t(odd), milliseconds(45000));
  EXPECT_EQ(action_request_timeout(std::nullopt), milliseconds(45000));
}

}  // namespace
}  // namespace corvane::http_client
