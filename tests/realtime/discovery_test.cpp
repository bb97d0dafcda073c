// Peer discovery: the static list, DNS names resolved by the system resolver on loopback, the
// Tailscale status of a stub `tailscale` program, the cached list on failures, and the settings.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "realtime/discovery.hpp"
#include "realtime/settings.hpp"
#include "support.hpp"

namespace corvane::realtime {
namespace {

using testing::LogLines;
using testing::run;
using testing::ScopedEnv;

using Peers = std::vector<std::string>;

Peers current() { return *mesh_peers(); }

// A directory with a `tailscale` script first on PATH for the life of the object.
class StubTailscale {
 public:
  explicit StubTailscale(const std::string& script) {
    dir_ = std::filesystem::temp_directory_path() /
           ("corvane-tailscale-" + std::to_string(::getpid()) + "-" + std::to_string(++count_));
    std::filesystem::create_directories(dir_);
    const auto program = dir_ / "tailscale";
    std::ofstream(program) << "#!/bin/sh\n" << script;
    ::chmod(program.c_str(), 0755);
    const char* path = std::getenv("PATH");
    env_.set("PATH", dir_.string() + ":" + (path ? path : "/usr/bin:/bin"));
  }
  ~StubTailscale() { std::filesystem::remove_all(dir_); }

 private:
  static inline int count_ = 0;
  std::filesystem::path dir_;
  ScopedEnv env_;
};

constexpr std::string_view kStatus = R"({
  "Self": {"DNSName": "me.tail.ts.net."},
  "Peer": {
    "k1": {"Online": true, "DNSName": "worker-1.tail.ts.net.", "Tags": ["tag:other", "tag:worker"]},
    "k2": {"Online": false, "DNSName": "off.tail.ts.net.", "Tags": ["tag:production"]},
    "k3": {"Online": true, "DNSName": "...", "Tags": ["tag:production"]},
    "k4": {"Online": true, "DNSName": "untagged.ts.net.", "Tags": ["tag:dev"]},
    "k5": {"DNSName": "missing-online.ts.net", "Tags": ["tag:worker"]},
    "k6": "not an object",
    "k7": {"Online": true, "DNSName": "prod.ts.net", "Tags": [1, "tag:production", "tag:worker"]}
  }
})";

TEST(MeshDiscovery, StaticListAsWritten) {
  ScopedEnv env{{"CORVANE__WS_MESH_PEERS", " a:1 ,, b:2,a:1 ,\t"},
                {"CORVANE__WS_MESH_DNS", "localhost"}};
  run(refresh_mesh_peers());
  EXPECT_EQ(current(), (Peers{"a:1", "b:2", "a:1"}));
  EXPECT_FALSE(static_mesh_peers(" , ,").has_value());
}

TEST(MeshDiscovery, DnsNamesResolvedSortedWithoutThisNode) {
  ScopedEnv env{{"CORVANE__WS_MESH_PEERS", " , "},
                {"CORVANE__WS_MESH_DNS", "localhost:9101, 127.0.0.1, localhost:9101"},
                {"CORVANE__WS_MESH_PORT", "+9102"},
                {"CORVANE__WS_MESH_SELF", "127.0.0.1:9102"}};
  run(refresh_mesh_peers());
  const auto peers = current();
  // localhost resolves to 127.0.0.1 and, where configured, [::1]; each address is listed once.
  ASSERT_FALSE(peers.empty());
  EXPECT_TRUE(std::is_sorted(peers.begin(), peers.end()));
  EXPECT_NE(std::find(peers.begin(), peers.end(), "127.0.0.1:9101"), peers.end());
  EXPECT_EQ(std::find(peers.begin(), peers.end(), "127.0.0.1:9102"), peers.end());
  EXPECT_EQ(std::count(peers.begin(), peers.end(), "127.0.0.1:9101"), 1);
  for (const auto& p : peers) EXPECT_TRUE(p == "127.0.0.1:9101" || p == "[::1]:9101") << p;

  // Every name failing keeps the list and warns with its length.
  env.set("CORVANE__WS_MESH_DNS", "localhost:notaport,:");
  LogLines::get().clear();
  run(refresh_mesh_peers());
  EXPECT_EQ(current(), peers);
  const auto warnings = LogLines::get().events("mesh peer discovery failed — keeping cached peers");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].at("fields").at("peer_count"), peers.size());
  EXPECT_EQ(LogLines::get().events("mesh DNS discovery lookup failed").size(), 2u);
}

TEST(MeshDiscovery, DnsWithoutSelfEmptiesTheListWithAWarning) {
  StubTailscale tailscale(std::string("echo '") + std::string(kStatus) + "'\n");
  ScopedEnv env{{"CORVANE__WS_MESH_PEERS", std::nullopt},
                {"CORVANE__WS_MESH_DNS", "localhost"},
                {"CORVANE__WS_MESH_SELF", ""}};
  LogLines::get().clear();
  run(refresh_mesh_peers());
  EXPECT_TRUE(current().empty());
  EXPECT_EQ(LogLines::get()
                .events("CORVANE__WS_MESH_DNS is set but CORVANE__WS_MESH_SELF is not — cannot "
                        "exclude this node from its own peer list, so DNS discovery is disabled. "
                        "Set CORVANE__WS_MESH_SELF to this node's mesh authority (e.g. "
                        "$(POD_IP):8081).")
                .size(),
            1u);
}

TEST(MeshDiscovery, TailscalePeersWithTheirTags) {
  StubTailscale tailscale(std::string("[ \"$1 $2\" = 'status --json' ] || exit 3\necho '") +
                          std::string(kStatus) + "'\n");
  ScopedEnv env{{"CORVANE__WS_MESH_PEERS", std::nullopt},
                {"CORVANE__WS_MESH_DNS", " , "},
                {"CORVANE__WS_MESH_PORT", "7000"}};
  run(refresh_mesh_peers());
  auto peers = current();
  std::sort(peers.begin(), peers.end());
  EXPECT_EQ(peers, (Peers{"prod.ts.net:7000", "worker-1.tail.ts.net:7000"}));
}

TEST(MeshDiscovery, TailscaleFailuresEmptyTheList) {
  ScopedEnv env{{"CORVANE__WS_MESH_PEERS", "kept:1"}, {"CORVANE__WS_MESH_DNS", std::nullopt}};
  run(refresh_mesh_peers());
  ASSERT_EQ(current(), Peers{"kept:1"});
  env.set("CORVANE__WS_MESH_PEERS", std::nullopt);
  const std::string scripts[] = {
      "exit 1\n",                                  // non-zero exit
      "echo '{\"Peer\": []}'\n",                   // Peer not an object
      "echo '{\"Peer\": {}, \"Peer\": {}}'\n",     // Peer twice
      "echo 'not json'\n",                         // unreadable
      "head -c 5000000 /dev/zero | tr '\\0' ' '\n" // more output than the bound
  };
  for (const auto& script : scripts) {
    {
      ScopedEnv back{{"CORVANE__WS_MESH_PEERS", "kept:1"}};
      run(refresh_mesh_peers());
    }
    StubTailscale tailscale(script);
    run(refresh_mesh_peers());
    EXPECT_TRUE(current().empty()) << script;
  }
  // No program on PATH at all.
  ScopedEnv no_path{{"PATH", "/nonexistent"}};
  EXPECT_FALSE(run(discover_tailscale_peers()).has_value());
}

TEST(MeshDiscovery, TailscaleOutputReading) {
  EXPECT_EQ(read_tailscale_peers(R"({"Peer":{}})", 1), Peers{});
  EXPECT_FALSE(read_tailscale_peers(R"({"Self":{}})", 1).has_value());
  EXPECT_FALSE(read_tailscale_peers(R"({"Peer":{}} x)", 1).has_value());
  EXPECT_EQ(read_tailscale_peers(" \n{\"Peer\":{\"a\":{\"Online\":true,\"DNSName\":\"n.\","
                                 "\"Tags\":[\"tag:worker\"]}}}\n",
                                 8081),
            Peers{"n:8081"});
}

TEST(MeshSettings, Readers) {
  struct PortCase {
    std::optional<std::string> value;
    std::uint16_t port;
  };
  for (const auto& c : {PortCase{"", 8081}, PortCase{"+", 8081}, PortCase{"-1", 8081},
                        PortCase{"80a", 8081}, PortCase{"65536", 8081}, PortCase{"+9000", 9000},
                        PortCase{"0", 0}, PortCase{std::nullopt, 8081}}) {
    ScopedEnv env{{"CORVANE__WS_MESH_PORT", c.value}};
    EXPECT_EQ(mesh_port(), c.port) << c.value.value_or("(unset)");
  }
  struct Configured {
    std::optional<std::string> token, peers, dns;
    bool configured;
  };
  for (const auto& c : {Configured{"", std::nullopt, std::nullopt, false},
                        Configured{"t", std::nullopt, std::nullopt, true},
                        Configured{std::nullopt, "", std::nullopt, true},
                        Configured{std::nullopt, std::nullopt, "", true},
                        Configured{std::nullopt, std::nullopt, std::nullopt, false}}) {
    ScopedEnv env{{"CORVANE__WS_MESH_TOKEN", c.token},
                  {"CORVANE__WS_MESH_PEERS", c.peers},
                  {"CORVANE__WS_MESH_DNS", c.dns}};
    EXPECT_EQ(mesh_configured(), c.configured);
    EXPECT_EQ(ws_mesh_token().has_value(), c.token && !c.token->empty());
  }
  struct Pause {
    std::optional<std::string> value;
    long refresh, gossip;
  };
  for (const auto& c : {Pause{"0", 2, 2}, Pause{"1", 2, 2}, Pause{"2", 2, 2}, Pause{"3", 3, 3},
                        Pause{"4x", 15, 5}, Pause{"", 15, 5}, Pause{std::nullopt, 15, 5}}) {
    ScopedEnv env{{"CORVANE__WS_MESH_REFRESH_SECS", c.value},
                  {"CORVANE__WS_MESH_GOSSIP_SECS", c.value}};
    EXPECT_EQ(mesh_refresh_interval().count(), c.refresh) << c.value.value_or("(unset)");
    EXPECT_EQ(mesh_gossip_interval().count(), c.gossip) << c.value.value_or("(unset)");
  }
}

}  // namespace
}  // namespace corvane::realtime
