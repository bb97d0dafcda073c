// The probes of what a managed node keeps for its organizations' outbound calls (rows of "Shared
// structures" in docs/architecture.md, walked by owner_shares_test.cpp): pooled connections and
// fetched key sets. Organization A fills what it may within its own rights, and organization B's
// calls go out as they would without A.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "assertions/jwt_support.hpp"
#include "core/uuid.hpp"
#include "owner_nodes.hpp"
#include "owner_shares.hpp"
#include "support/loopback_listener.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

// A loopback SMTP server that takes every login and every message, one thread per connection,
// and keeps the messages it was given.
class FakeSmtp {
 public:
  FakeSmtp() {
    std::uint16_t port = 0;
    listen_fd_ = listen_tcp(port);
    port_ = port;
    acceptor_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) return;
        std::lock_guard lock(mutex_);
        if (stopping_) {
          ::close(fd);
          return;
        }
        workers_.emplace_back([this, fd] { serve(fd); });
      }
    });
  }
  ~FakeSmtp() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    acceptor_.join();
    for (auto& t : workers_) t.join();
  }
  std::uint16_t port() const { return port_; }
  std::string messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  void serve(int fd) {
    auto say = [fd](std::string_view line) { send_all(fd, std::string(line)); };
    std::string buffer;
    // The next line, without its CRLF; none once the peer is gone or the server stops.
    auto line = [&]() -> std::optional<std::string> {
      for (;;) {
        if (const auto end = buffer.find("\r\n"); end != std::string::npos) {
          std::string out = buffer.substr(0, end);
          buffer.erase(0, end + 2);
          return out;
        }
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, 100);
        {
          std::lock_guard lock(mutex_);
          if (stopping_) return std::nullopt;
        }
        if (ready <= 0) continue;
        char chunk[4096];
        const auto n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return std::nullopt;
        buffer.append(chunk, static_cast<std::size_t>(n));
      }
    };
    say("220 fake ESMTP\r\n");
    while (auto command = line()) {
      const std::string verb = command->substr(0, 4);
      if (verb == "EHLO" || verb == "HELO") {
        say("250-fake\r\n250-AUTH PLAIN LOGIN\r\n250 8BITMIME\r\n");
      } else if (verb == "AUTH") {
        say("235 accepted\r\n");
      } else if (verb == "DATA") {
        say("354 go on\r\n");
        std::string message;
        while (auto text = line()) {
          if (*text == ".") break;
          message += *text + "\n";
        }
        {
          std::lock_guard lock(mutex_);
          messages_ += message;
        }
        say("250 kept\r\n");
      } else if (verb == "QUIT") {
        say("221 bye\r\n");
        break;
      } else {
        say("250 ok\r\n");
      }
    }
    ::close(fd);
  }

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex mutex_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
  std::string messages_;
};

// An interface on POST `route` that sends one message through the fake server, logging in as the
// user the request names.
bj::object mailer(const char* route, std::uint16_t port, const std::string& user) {
  const bj::object email{
      {"from", "sender@corvane.test"},
      {"to", "to@corvane.test"},
      {"subject", "probe"},
      {"text", "a|body::text|"},
      {"smtp",
       {{"server", "127.0.0.1"}, {"port", port}, {"tls", false}, {"user", user}, {"pass", "p"}}}};
  return posted(route, {{{"name", "Mail"}, {"email", email}}});
}

// The child's soft limit of descriptors.
std::function<void()> descriptor_limit(rlim_t soft) {
  return [soft] {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = soft;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  };
}

}  // namespace

// A's messages each log in as another user, so each leaves a connection of its own idle in the
// SMTP registry, many more than the node has descriptors left; B's message still goes out.
CORVANE_OWNER_SHARE_PROBE(smtp_pool_registry, "SMTP pool registry") {
  TwoOrganizations n;
  if (!n.prepare()) return;
  FakeSmtp smtp;
  n.deploy(configuration("mail", {{"send", mailer("send", smtp.port(), "a|body::user|")}}),
           n.a.uuid);
  n.deploy(configuration("mail", {{"send", mailer("send", smtp.port(), "b-user")}}), n.b.uuid);
  constexpr rlim_t kDescriptors = 512;
  if (!n.start({}, descriptor_limit(kDescriptors))) return;
  // One message at a time, so that no descriptor of A's is in use when B sends; once A's own
  // messages fail (the node is out of descriptors) A stops.
  for (int i = 0; i < static_cast<int>(kDescriptors) + 100; ++i) {
    const auto sent =
        call("POST", "/" + n.a.uuid + "/production/send", {},
             text(bj::object{{"user", "a-" + std::to_string(i)}, {"text", "from A"}}));
    if (sent.status != 200) break;
  }
  const std::string own = mark("B-MAIL");
  const auto b = call("POST", "/" + n.b.uuid + "/production/send", {},
                      text(bj::object{{"text", own}}));
  EXPECT_EQ(b.status, 200) << b.body;
  EXPECT_TRUE(managed_mode::testing::eventually(
      [&] { return smtp.messages().find(own) != std::string::npos; }, 30s))
      << "B's message";
}

// B checks tokens against its identity provider's key set. A checks tokens against that same
// address, and against more addresses than it may keep sets for; A never reads the set B
// fetched (A's check fetches it for A), and B's set stays kept for B.
CORVANE_OWNER_SHARE_PROBE(jwks_cache, "JWKS cache") {
  TwoOrganizations n;
  if (!n.prepare()) return;
  const auto key = assertions::testing::make_key("-algorithm RSA -pkeyopt rsa_keygen_bits:2048",
                                                 "owner-probe-" + to_string(new_uuid_v4()));
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_held(key.pkey, EVP_PKEY_free);
  const std::string keys = text(bj::object{
      {"keys", bj::array{assertions::testing::public_jwk(key.pkey, "probe-key")}}});
  FakeServer provider([&](const SeenRequest&, Connection& c) { c.reply(200, keys); });
  auto checked = [&](const std::string& path) {
    const bj::object check{{"pointer", "/token"}, {"is_valid_jwt", {{"jwks_url", provider.url(path)}}}};
    return posted("", {{{"name", "Check"}, {"input", "a|body|"}, {"assert", {{"tests", bj::array{check}}}}}});
  };
  bj::object a_checks;
  for (int i = 0; i < 70; ++i) {
    auto route = checked("/a/" + std::to_string(i));
    route["route"] = "k" + std::to_string(i);
    a_checks["k" + std::to_string(i)] = std::move(route);
  }
  auto theirs = checked("/b");
  theirs["route"] = "theirs";
  a_checks["theirs"] = std::move(theirs);
  n.deploy(configuration("keys", std::move(a_checks)), n.a.uuid);
  auto own = checked("/b");
  own["route"] = "guarded";
  n.deploy(configuration("keys", {{"guarded", own}}), n.b.uuid);
  if (!n.start()) return;

  const bj::object claims{{"sub", "probe"}, {"exp", managed_mode::testing::now_seconds() + 600}};
  const std::string body = text(bj::object{
      {"token", assertions::testing::sign_token("RS256", claims, key.pkey, {}, "probe-key")}});
  auto fetched_b = [&] {
    const auto seen = provider.requests();
    return std::count_if(seen.begin(), seen.end(),
                         [](const SeenRequest& r) { return r.target == "/b"; });
  };
  const std::string at_b = "/" + n.b.uuid + "/production/guarded";
  ASSERT_EQ(call("POST", at_b, {}, body).status, 200);
  ASSERT_EQ(fetched_b(), 1);
  const auto read = call("POST", "/" + n.a.uuid + "/production/theirs", {}, body);
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(fetched_b(), 2) << "A's check read the set B fetched";
  for (int i = 0; i < 70; ++i) {
    EXPECT_EQ(call("POST", "/" + n.a.uuid + "/production/k" + std::to_string(i), {}, body).status,
              200)
        << i;
  }
  ASSERT_EQ(call("POST", at_b, {}, body).status, 200);
  EXPECT_EQ(fetched_b(), 2) << "B's set was pushed out";
}

// On a node of one lane, so that every call meets the same pools: B keeps a connection to its
// proxy and one to its own server. A's calls through eight proxies of its own, and a crowd of
// A's calls to B's server at once, leave A's connections idle beside them; B's next calls still
// find their own connections.
CORVANE_OWNER_SHARE_PROBE(http_client_connections, "HTTP client idle connections") {
  TwoOrganizations n;
  if (!n.prepare()) return;
  auto answer = [](const SeenRequest&, Connection& c) { c.reply(200, "ok"); };
  FakeServer b_proxy(answer);
  std::vector<std::unique_ptr<FakeServer>> a_proxies;
  for (int i = 0; i < 8; ++i) a_proxies.push_back(std::make_unique<FakeServer>(answer));
  std::mutex mutex;
  std::condition_variable arrived;
  int crowd = 0;
  constexpr int kCrowd = 70;
  FakeServer server([&](const SeenRequest& r, Connection& c) {
    if (r.target == "/a") {
      // A's calls are answered once all of them are in, so that each holds a connection.
      std::unique_lock lock(mutex);
      ++crowd;
      arrived.notify_all();
      arrived.wait_for(lock, 10s, [&] { return crowd >= kCrowd; });
    }
    c.reply(200, "ok");
  });
  auto get = [](const std::string& url, std::optional<std::string> proxy = std::nullopt) {
    bj::object http{{"url", url}, {"method", "GET"}};
    if (proxy) http["proxy"] = *proxy;
    return posted("", {{{"name", "Call"}, {"http", http}}});
  };
  auto routed = [](bj::object interface, const std::string& route) {
    interface["route"] = route;
    return interface;
  };
  bj::object a_calls{{"crowd", routed(get(server.url("/a")), "crowd")}};
  for (int i = 0; i < 8; ++i) {
    a_calls["p" + std::to_string(i)] =
        routed(get("http://a.example/y", a_proxies[i]->url("")), "p" + std::to_string(i));
  }
  n.deploy(configuration("calls", std::move(a_calls)), n.a.uuid);
  n.deploy(configuration("calls",
                         {{"proxied", routed(get("http://b.example/x", b_proxy.url("")), "proxied")},
                          {"direct", routed(get(server.url("/b")), "direct")}}),
           n.b.uuid);
  if (!n.start({{"CORVANE_WORKER_THREADS", "1"}})) return;
  auto at = [](const TwoOrganizations::Org& o, const std::string& route) {
    return "/" + o.uuid + "/production/" + route;
  };
  ASSERT_EQ(call("POST", at(n.b, "proxied"), {}, "{}").status, 200);
  ASSERT_EQ(call("POST", at(n.b, "direct"), {}, "{}").status, 200);
  ASSERT_EQ(b_proxy.accepted(), 1u);

  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(call("POST", at(n.a, "p" + std::to_string(i)), {}, "{}").status, 200) << i;
  }
  side_by_side(kCrowd, kCrowd, [&](int) { (void)call("POST", at(n.a, "crowd"), {}, "{}"); });
  const auto opened = server.accepted();

  ASSERT_EQ(call("POST", at(n.b, "proxied"), {}, "{}").status, 200);
  EXPECT_EQ(b_proxy.accepted(), 1u) << "A's calls pushed out B's connection to its proxy";
  ASSERT_EQ(call("POST", at(n.b, "direct"), {}, "{}").status, 200);
  EXPECT_EQ(server.accepted(), opened) << "A's calls pushed out B's connection to its server";
}

}  // namespace corvane::testing
