// The egress decision: which addresses a run may connect to at each level, what the operator's
// allow list opens, how the settings are read, and that the node's own connections and an open
// policy are never checked.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <map>
#include <optional>
#include <string>

#include "core/egress.hpp"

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

TEST(Egress, TheNodesOwnAddressesAreRefusedAtEveryLevel) {
  ifaddrs* list = nullptr;
  ASSERT_EQ(::getifaddrs(&list), 0);
  std::optional<std::string> own;
  for (auto* entry = list; entry && !own; entry = entry->ifa_next) {
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr, text,
                sizeof text);
    if (std::string_view(text).starts_with("127.")) continue;
    own = text;
  }
  ::freeifaddrs(list);
  if (!own) GTEST_SKIP() << "no interface address besides loopback";
  PolicyScope scope(policy(EgressLevel::Private));
  const auto got = verdict(*own);
  // A private address of the node is its own first; a public one likewise.
  EXPECT_EQ(got, "own") << *own;
}

TEST(Egress, TheAllowListOpensNetworksAndPorts) {
  PolicyScope scope(
      policy(EgressLevel::Public, "127.0.0.1:8080, 10.20.0.0/16,[::1]:9000,[fd00::/8]"));
  EXPECT_EQ(verdict("127.0.0.1", 8080), "");
  EXPECT_EQ(verdict("127.0.0.1", 5432), "loopback");
  EXPECT_EQ(verdict("::ffff:127.0.0.1", 8080), "");
  EXPECT_EQ(verdict("10.20.3.4", 1), "");
  EXPECT_EQ(verdict("10.21.3.4", 1), "private");
  EXPECT_EQ(verdict("::1", 9000), "");
  EXPECT_EQ(verdict("::1", 9001), "loopback");
  EXPECT_EQ(verdict("fd00:ec2::254", 80), "");  // the operator named the network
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
  };
  for (const auto& b : bad) {
    const auto got = read(RunMode::ManagedServer, {{b.name, b.value}});
    ASSERT_FALSE(got) << b.value;
    EXPECT_EQ(got.error(), b.message);
  }
}

}  // namespace
}  // namespace corvane::core
