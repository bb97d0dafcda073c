// The egress decision: which addresses a run may connect to at each level, what the operator's
// allow list opens, how the settings are read, and that the node's own connections and an open
// policy are never checked.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <thread>
#include <optional>
#include <string>
#include <tuple>

#include "core/egress.hpp"
#include "core/egress_connect.hpp"
#include "support/embedding_forms.hpp"
#include "support/loopback_listener.hpp"
#include "support/own_address.hpp"

namespace corvane::core {
namespace {

// Puts the process's policy back to open whatever a test installed.
struct PolicyScope {
  explicit PolicyScope(EgressPolicy policy) { install_egress_policy(std::move(policy)); }
  ~PolicyScope() { install_egress_policy(EgressPolicy{}); }
};

EgressPolicy policy(EgressLevel level, std::string allow = "") {
  auto made = egress_policy_from(RunMode::ManagedServer, [&](const char* name) {
    if (std::string_view(name) == "CORVANE__EGRESS_ALLOW" && !allow.empty())
      return std::optional<std::string>(allow);
    return std::optional<std::string>();
  });
  EXPECT_TRUE(made) << made.error();
  made->level = level;
  return *made;
}

// What a run's connection to the address meets: "" when it may go, else the reason's words.
std::string verdict(std::string_view address, std::uint16_t port = 443) {
  auto refused = egress_refusal(address, port, Reach::Run);
  if (!refused) return "";
  for (std::string_view reason :
       {"loopback", "link-local", "metadata", "unspecified", "multicast", "private", "own"}) {
    if (refused->find(reason) != std::string::npos) return std::string(reason);
  }
  return *refused;
}

TEST(Egress, EachClassOfAddressAtEachLevel) {
  struct Case {
    const char* address;
    const char* at_public;
    const char* at_private;
  };
  const Case cases[] = {
      {"93.184.216.34", "", ""},
      {"2606:2800:220:1:248:1893:25c8:1946", "", ""},
      {"127.0.0.1", "loopback", "loopback"},
      {"127.45.6.7", "loopback", "loopback"},
      {"::1", "loopback", "loopback"},
      {"::ffff:127.0.0.1", "loopback", "loopback"},  // an IPv4 address in IPv6 form
      {"64:ff9b::7f00:1", "loopback", "loopback"},   // the NAT64 form of 127.0.0.1
      {"169.254.169.254", "metadata", "metadata"},
      {"::ffff:169.254.169.254", "metadata", "metadata"},
      {"fd00:ec2::254", "metadata", "metadata"},
      {"169.254.170.2", "metadata", "metadata"},
      {"169.254.1.1", "link-local", "link-local"},
      {"fe80::1", "link-local", "link-local"},
      {"0.0.0.0", "unspecified", "unspecified"},
      {"0.1.2.3", "unspecified", "unspecified"},
      {"::", "unspecified", "unspecified"},
      {"224.0.0.1", "multicast", "multicast"},
      {"255.255.255.255", "multicast", "multicast"},
      {"ff02::1", "multicast", "multicast"},
      {"10.1.2.3", "private", ""},
      {"172.16.0.1", "private", ""},
      {"172.31.255.255", "private", ""},
      {"172.32.0.1", "", ""},
      {"192.168.1.1", "private", ""},
      {"100.64.0.1", "private", ""},
      {"fd12:3456::1", "private", ""},
  };
  for (const auto level : {EgressLevel::Public, EgressLevel::Private}) {
    PolicyScope scope(policy(level));
    for (const auto& c : cases) {
      EXPECT_EQ(verdict(c.address), level == EgressLevel::Public ? c.at_public : c.at_private)
          << c.address << (level == EgressLevel::Public ? " at public" : " at private");
    }
  }
}

// An IPv6 address that carries an IPv4 address to an IPv4 host is judged as that IPv4 address,
// in each of the forms that do; the refusal names the address as it was written.
TEST(Egress, IPv6FormsAreJudgedByTheIPv4AddressTheyEmbed) {
  struct Case {
    const char* address;
    const char* verdict;  // at level public
  };
  const Case cases[] = {
      // IPv4-mapped
      {"::ffff:127.0.0.1", "loopback"},
      {"::ffff:10.1.2.3", "private"},
      {"::ffff:93.184.216.34", ""},
      // IPv4-compatible; :: and ::1 are IPv6's own unspecified and loopback addresses
      {"::127.0.0.1", "loopback"},
      {"::169.254.169.254", "metadata"},
      {"::10.1.2.3", "private"},
      {"::93.184.216.34", ""},
      {"::0.0.0.2", "unspecified"},
      {"::1", "loopback"},
      {"::", "unspecified"},
      // IPv4-translated
      {"::ffff:0:127.0.0.1", "loopback"},
      {"::ffff:0:169.254.170.2", "metadata"},
      {"::ffff:0:192.168.1.1", "private"},
      {"::ffff:0:93.184.216.34", ""},
      // 6to4: the IPv4 address follows the 2002::/16 prefix
      {"2002:7f00:1::", "loopback"},
      {"2002:7f00:1:5::9", "loopback"},
      {"2002:a9fe:a9fe::1", "metadata"},
      {"2002:a00:1::", "private"},
      {"2002::", "unspecified"},
      {"2002:e000:1::", "multicast"},
      {"2002:5db8:d822::1", ""},
      // NAT64 well-known prefix
      {"64:ff9b::127.0.0.1", "loopback"},
      {"64:ff9b::a9fe:a9fe", "metadata"},
      {"64:ff9b::10.1.2.3", "private"},
      {"64:ff9b::93.184.216.34", ""},
      // NAT64 local-use prefix 64:ff9b:1::/48: the IPv4 address in the last 32 bits
      {"64:ff9b:1::7f00:1", "loopback"},
      {"64:ff9b:1:ffff:1::127.0.0.1", "loopback"},
      {"64:ff9b:1::a9fe:a9fe", "metadata"},
      {"64:ff9b:1::10.1.2.3", "private"},
      {"64:ff9b:1::93.184.216.34", ""},
      {"64:ff9b:2::7f00:1", ""},
      // Teredo: the server's address in bits 32 to 63, the client's inverted in the last 32; a
      // refusal of either refuses the address
      {"2001:0:4136:e378:8000:63bf:3fff:fdd2", ""},  // 65.54.227.120 and 192.0.2.45
      {"2001:0:7f00:1:8000:63bf:3fff:fdd2", "loopback"},
      {"2001:0:4136:e378:8000:63bf:80ff:fffe", "loopback"},
      {"2001:0:a9fe:a9fe::3fff:fdd2", "metadata"},
      {"2001:0:4136:e378::5601:5601", "metadata"},
      {"2001:0:a01:203:8000:63bf:3fff:fdd2", "private"},
      {"2001:0:4136:e378::f5fe:fdfc", "private"},  // 10.1.2.3
      {"2001::", "unspecified"},
      // IPv6 addresses that carry none
      {"2001:db8::127.0.0.1", ""},
      {"2001:1::7f00:1", ""},
      {"2003:7f00:1::", ""},
  };
  PolicyScope scope(policy(EgressLevel::Public));
  for (const auto& c : cases) EXPECT_EQ(verdict(c.address), c.verdict) << c.address;
  for (const auto& form : testing::embedding_forms("127.0.0.1")) {
    EXPECT_EQ(verdict(form.address), "loopback") << form.name << ": " << form.address;
  }
  EXPECT_EQ(egress_refusal("2002:7f00:1::", 5432, Reach::Run).value_or(""),
            "refused to connect to 2002:7f00:1:: port 5432: a loopback address, which a run on "
            "this node may not reach (CORVANE__EGRESS)");
}

sockaddr_in6 ipv6_socket_address(const std::string& text, std::uint16_t port) {
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = htons(port);
  EXPECT_EQ(::inet_pton(AF_INET6, text.c_str(), &to.sin6_addr), 1) << text;
  return to;
}

// A refusal names the address as it is written: an address given as text as given, one a
// resolver or client library gives as a socket address in its standard form, an IPv6 form as
// IPv6 (never as the IPv4 address it carries) and the IPv4 address of the mapped, compatible
// and translated forms dotted.
TEST(Egress, TheRefusalNamesTheAddressAsWritten) {
  PolicyScope scope(policy(EgressLevel::Public));
  const auto named = [](const std::optional<std::string>& refusal) {
    const std::string text = refusal.value_or("");
    const std::string head = "refused to connect to ";
    const auto port = text.find(" port 80: ");
    if (!text.starts_with(head) || port == std::string::npos) return "no refusal: " + text;
    return text.substr(head.size(), port - head.size());
  };
  struct Case {
    std::string written;
    std::string from_a_socket_address;
  };
  const Case cases[] = {
      {"::ffff:127.0.0.1", "::ffff:127.0.0.1"},
      {"::ffff:7f00:1", "::ffff:127.0.0.1"},
      {"::ffff:0:127.0.0.1", "::ffff:0:127.0.0.1"},
      {"::ffff:0:7f00:1", "::ffff:0:127.0.0.1"},
      {"::127.0.0.1", "::127.0.0.1"},
      {"::0.0.0.2", "::0.0.0.2"},
      {"64:ff9b::7f00:1", "64:ff9b::7f00:1"},
      {"64:ff9b:1::7f00:1", "64:ff9b:1::7f00:1"},
      {"2002:7f00:1::", "2002:7f00:1::"},
      {"2001:0:4136:e378:8000:63bf:80ff:fffe", "2001:0:4136:e378:8000:63bf:80ff:fffe"},
      {"::1", "::1"},
      {"FE80::1", "fe80::1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(named(egress_refusal(c.written, 80, Reach::Run)), c.written);
    const sockaddr_in6 to = ipv6_socket_address(c.written, 80);
    EXPECT_EQ(named(egress_refusal(reinterpret_cast<const sockaddr*>(&to), sizeof to, Reach::Run)),
              c.from_a_socket_address)
        << c.written;
  }
  const sockaddr_in v4 = [] {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(80);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return to;
  }();
  EXPECT_EQ(named(egress_refusal(reinterpret_cast<const sockaddr*>(&v4), sizeof v4, Reach::Run)),
            "127.0.0.1");
}

TEST(Egress, TheNodesOwnAddressesAreRefusedAtEveryLevel) {
  const auto own = testing::own_ipv4_address();
  if (!own) GTEST_SKIP() << "no interface address besides loopback";
  PolicyScope scope(policy(EgressLevel::Private));
  const auto got = verdict(*own);
  // A private address of the node is its own first; a public one likewise.
  EXPECT_EQ(got, "own") << *own;
  // So it is in every IPv6 form that carries it.
  for (const auto& form : testing::embedding_forms(*own)) {
    EXPECT_EQ(verdict(form.address), "own") << form.name << ": " << form.address;
  }
}

TEST(Egress, TheAllowListOpensNetworksAndPorts) {
  PolicyScope scope(policy(EgressLevel::Public,
                           "127.0.0.1:8080, 10.20.0.0/16,[::1]:9000,[fd00::/8],"
                           "[::ffff:10.77.0.0/120],[::ffff:10.78.0.9/128]:5432"));
  EXPECT_EQ(verdict("127.0.0.1", 8080), "");
  EXPECT_EQ(verdict("127.0.0.1", 5432), "loopback");
  EXPECT_EQ(verdict("::ffff:127.0.0.1", 8080), "");
  EXPECT_EQ(verdict("10.20.3.4", 1), "");
  EXPECT_EQ(verdict("10.21.3.4", 1), "private");
  EXPECT_EQ(verdict("::1", 9000), "");
  EXPECT_EQ(verdict("::1", 9001), "loopback");
  EXPECT_EQ(verdict("fd00:ec2::254", 80), "");  // the operator named the network
  // A network in the mapped form counts its prefix over 128 bits: /120 is the IPv4 /24.
  const std::tuple<const char*, std::uint16_t, const char*> mapped[] = {
      {"10.77.0.9", 1, ""},           {"::ffff:10.77.0.255", 1, ""},
      {"10.77.1.1", 1, "private"},    {"10.78.0.9", 5432, ""},
      {"10.78.0.9", 5433, "private"}, {"10.78.0.10", 5432, "private"},
  };
  for (const auto& [address, port, expected] : mapped) {
    EXPECT_EQ(verdict(address, port), expected) << address << " port " << port;
  }
}

// A network of the allow list opens every address in it except those that reach the node
// itself: loopback, unspecified and the node's interface addresses open only when named one by
// one, in any of their forms.
TEST(Egress, TheAllowListOpensTheNodesOwnAddressesOnlyOneByOne) {
  const auto own = testing::own_ipv4_address();
  {
    std::string allow = "127.0.0.0/8,0.0.0.0/1,[::/0]";
    if (own) allow += "," + *own + "/16";
    PolicyScope scope(policy(EgressLevel::Public, allow));
    EXPECT_EQ(verdict("127.0.0.1"), "loopback");
    EXPECT_EQ(verdict("127.3.4.5"), "loopback");
    EXPECT_EQ(verdict("::ffff:127.0.0.1"), "loopback");
    EXPECT_EQ(verdict("2002:7f00:1::"), "loopback");
    EXPECT_EQ(verdict("0.0.0.0"), "unspecified");
    EXPECT_EQ(verdict("::"), "unspecified");
    EXPECT_EQ(verdict("::1"), "loopback");
    EXPECT_EQ(verdict("10.1.2.3"), "");  // a private network the operator opened
    EXPECT_EQ(verdict("fd12::1"), "");
    if (own) EXPECT_EQ(verdict(*own), "own") << *own;
  }
  {
    std::string allow = "127.0.0.1,[::1]:9000,0.0.0.0:8080";
    if (own) allow += "," + *own + ":8081";
    PolicyScope scope(policy(EgressLevel::Public, allow));
    EXPECT_EQ(verdict("127.0.0.1", 5432), "");
    EXPECT_EQ(verdict("::ffff:127.0.0.1", 5432), "");
    EXPECT_EQ(verdict("::127.0.0.1", 5432), "");
    EXPECT_EQ(verdict("127.0.0.2", 5432), "loopback");
    EXPECT_EQ(verdict("::1", 9000), "");
    EXPECT_EQ(verdict("0.0.0.0", 8080), "");
    if (own) {
      EXPECT_EQ(verdict(*own, 8081), "") << *own;
      EXPECT_EQ(verdict(*own, 8082), "own") << *own;
    }
  }
}

TEST(Egress, TheNodesConnectionsAndAnOpenPolicyAreNeverChecked) {
  {
    PolicyScope scope(policy(EgressLevel::Public));
    EXPECT_FALSE(egress_refusal("127.0.0.1", 5432, Reach::Node));
    EXPECT_FALSE(unix_socket_refusal("/var/run/docker.sock", Reach::Node));
    EXPECT_TRUE(egress_checked(Reach::Run));
    const auto refused = unix_socket_refusal("/var/run/docker.sock", Reach::Run);
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused,
              "refused to connect to the Unix domain socket /var/run/docker.sock: the node's own "
              "sockets are not for a run on this node (CORVANE__EGRESS)");
  }
  EXPECT_FALSE(egress_checked(Reach::Run));
  EXPECT_FALSE(egress_refusal("169.254.169.254", 80, Reach::Run));
  EXPECT_FALSE(unix_socket_refusal("/var/run/docker.sock", Reach::Run));
}

TEST(Egress, TheRefusalSaysWhatWhereAndWhy) {
  PolicyScope scope(policy(EgressLevel::Public));
  EXPECT_EQ(egress_refusal("169.254.169.254", 80, Reach::Run).value_or(""),
            "refused to connect to 169.254.169.254 port 80: a cloud metadata address, which a run "
            "on this node may not reach (CORVANE__EGRESS)");
  // A name is resolved once and only the addresses that may be reached come back.
  const auto resolved = resolve_for_egress("localhost", 80, Reach::Run);
  ASSERT_FALSE(resolved);
  EXPECT_TRUE(resolved.error().starts_with("localhost resolves only to addresses a run may not "
                                           "reach: refused to connect to "))
      << resolved.error();
  const auto numeric = resolve_for_egress("93.184.216.34", 443, Reach::Run);
  ASSERT_TRUE(numeric) << numeric.error();
  EXPECT_EQ(*numeric, std::vector<std::string>{"93.184.216.34"});
  const auto node = resolve_for_egress("127.0.0.1", 5432, Reach::Node);
  ASSERT_TRUE(node) << node.error();
  EXPECT_EQ(*node, std::vector<std::string>{"127.0.0.1"});
}

sockaddr_in loopback_port(std::uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return to;
}

// A plain connect() to the port on 127.0.0.1: 0 when it connected, else the errno.
int connect_errno(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in to = loopback_port(port);
  const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  const int error = rc == 0 ? 0 : errno;
  ::close(fd);
  return error;
}

// The connect hook for client libraries that open their own sockets: on the thread that holds a
// check of a run's connections, a refused address is never connected to; every other thread,
// the node's connections and an open policy connect as before.
TEST(Egress, AConnectCheckHoldsTheConnectsOfItsThreadToThePolicy) {
  std::uint16_t port = 0;
  const int listening = testing::listen_tcp(port);
  ASSERT_GE(listening, 0);
  PolicyScope scope(policy(EgressLevel::Public));
  ConnectCheck check(Reach::Run);
  {
    ConnectCheck::Guard guard(check);
    EXPECT_EQ(connect_errno(port), EACCES);
    int elsewhere = -1;
    std::thread([&] { elsewhere = connect_errno(port); }).join();
    EXPECT_EQ(elsewhere, 0) << "a thread without a check";
    ConnectCheck node(Reach::Node);
    ConnectCheck::Guard inner(node);
    EXPECT_EQ(connect_errno(port), 0) << "the node's own connection";
  }
  {
    // A non-blocking connect fails as an attempt does: when polled, with the socket's error.
    ConnectCheck::Guard guard(check);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    const sockaddr_in to = loopback_port(port);
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), -1);
    EXPECT_EQ(errno, EINPROGRESS);
    pollfd polled{fd, POLLOUT, 0};
    EXPECT_EQ(::poll(&polled, 1, 10'000), 1);
    EXPECT_NE(polled.revents & POLLERR, 0);
    int error = 0;
    socklen_t length = sizeof error;
    EXPECT_EQ(::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length), 0);
    EXPECT_EQ(error, ECONNRESET);
    ::close(fd);
  }
  ASSERT_TRUE(check.refusal());
  EXPECT_EQ(*check.refusal(), "refused to connect to 127.0.0.1 port " + std::to_string(port) +
                                  ": a loopback address, which a run on this node may not reach "
                                  "(CORVANE__EGRESS)");
  EXPECT_EQ(check.failure_text("the library's text"), *check.refusal());
  EXPECT_EQ(connect_errno(port), 0) << "after the guard";
  {
    PolicyScope open(EgressPolicy{});
    ConnectCheck unchecked(Reach::Run);
    ConnectCheck::Guard guard(unchecked);
    EXPECT_EQ(connect_errno(port), 0) << "an open policy";
    EXPECT_EQ(unchecked.failure_text("the library's text"), "the library's text");
  }
  // What reached the listener: the four connections made without a check, and nothing else.
  ::fcntl(listening, F_SETFL, O_NONBLOCK);
  int accepted = 0;
  for (int fd; (fd = ::accept(listening, nullptr, nullptr)) >= 0; ++accepted) ::close(fd);
  EXPECT_EQ(accepted, 4);
  ::close(listening);
}

TEST(Egress, SettingsAndTheirDefaults) {
  const auto read = [](RunMode mode, std::map<std::string, std::string> env) {
    return egress_policy_from(mode, [&](const char* name) -> std::optional<std::string> {
      const auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    });
  };
  EXPECT_EQ(read(RunMode::ManagedServer, {})->level, EgressLevel::Public);
  EXPECT_EQ(read(RunMode::ManagedContainer, {})->level, EgressLevel::Public);
  EXPECT_EQ(read(RunMode::Server, {})->level, EgressLevel::Open);
  EXPECT_EQ(read(RunMode::Cli, {})->level, EgressLevel::Open);
  EXPECT_EQ(read(RunMode::Server, {{"CORVANE__EGRESS", "public"}})->level, EgressLevel::Public);
  EXPECT_EQ(read(RunMode::ManagedServer, {{"CORVANE__EGRESS", " private "}})->level,
            EgressLevel::Private);
  EXPECT_EQ(read(RunMode::ManagedServer, {{"CORVANE__EGRESS", "open"}})->level, EgressLevel::Open);
  struct Bad {
    const char* name;
    const char* value;
    const char* message;
  };
  const Bad bad[] = {
      {"CORVANE__EGRESS", "closed",
       "CORVANE__EGRESS must be open, public or private, not 'closed'"},
      {"CORVANE__EGRESS_ALLOW", "10.0.0.0/33",
       "CORVANE__EGRESS_ALLOW: '10.0.0.0/33' has a prefix length longer than the address"},
      {"CORVANE__EGRESS_ALLOW", "example.com",
       "CORVANE__EGRESS_ALLOW: 'example.com' has no IPv4 or IPv6 address"},
      {"CORVANE__EGRESS_ALLOW", "10.0.0.1:99999",
       "CORVANE__EGRESS_ALLOW: '10.0.0.1:99999' has a port that is not a number from 0 to 65535"},
      {"CORVANE__EGRESS_ALLOW", "[::1", "CORVANE__EGRESS_ALLOW: '[::1' has an unclosed '['"},
      {"CORVANE__EGRESS_ALLOW", "[::ffff:10.0.0.0/129]",
       "CORVANE__EGRESS_ALLOW: '[::ffff:10.0.0.0/129]' has a prefix length longer than the "
       "address"},
  };
  for (const auto& b : bad) {
    const auto got = read(RunMode::ManagedServer, {{b.name, b.value}});
    ASSERT_FALSE(got) << b.value;
    EXPECT_EQ(got.error(), b.message);
  }
}

}  // namespace
}  // namespace corvane::core
