// The probes of what a managed node keeps for its organizations' outbound calls (rows of "Shared
// structures" in docs/architecture.md, walked by owner_shares_test.cpp): pooled connections and
// fetched key sets. Organization A fills what it may within its own rights, and organization B's
// calls go out as they would without A.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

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

}  // namespace corvane::testing
