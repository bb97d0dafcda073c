// The network a client address counts under: the address for IPv4, the /64 for IPv6 (other
// prefixes by the settings), an IPv4-mapped address as its IPv4 address, any other text as itself.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "core/client_network.hpp"
#include "support/client_cases.hpp"

namespace corvane::core {
namespace {

TEST(ClientNetwork, KeysAnAddressByItsNetwork) {
  struct Case {
    const char* address;
    ClientPrefixes prefixes;
    const char* key;
  };
  const Case cases[] = {
      {"203.0.113.7", {}, "203.0.113.7"},
      {" 203.0.113.7\t", {}, "203.0.113.7"},
      {"203.0.113.7", {24, 64}, "203.0.113.0/24"},
      {"203.0.113.7", {1, 64}, "128.0.0.0/1"},
      {"2001:db8:1:2:3:4:5:6", {}, "2001:db8:1:2::/64"},
      {"2001:DB8:1:2::FFFF", {}, "2001:db8:1:2::/64"},
      {"2001:db8:1:2:3:4:5:6", {32, 48}, "2001:db8:1::/48"},
      {"2001:db8:1:2:3:4:5:6", {32, 128}, "2001:db8:1:2:3:4:5:6"},
      {"2001:db8:1:2:3:4:5:6", {32, 57}, "2001:db8:1::/57"},
      {"::1", {}, "::/64"},
      {"::ffff:127.0.0.2", {}, "127.0.0.2"},
      {"::ffff:127.0.0.2", {8, 64}, "127.0.0.0/8"},
      {"unknown", {}, "unknown"},
      {"", {}, ""},
      {"203.0.113.7:4711", {}, "203.0.113.7:4711"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(client_network(c.address, c.prefixes), c.key)
        << c.address << " /" << c.prefixes.v4 << " /" << c.prefixes.v6;
  }
  for (const auto& c : testing::network_cases()) {
    EXPECT_EQ(client_network(c.first) == client_network(c.second), c.one_network) << c.label;
  }
}

TEST(ClientNetwork, PrefixSettingsOutsideTheWidthKeepTheDefault) {
  struct Case {
    std::optional<const char*> v4;
    std::optional<const char*> v6;
    unsigned want_v4;
    unsigned want_v6;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, 32, 64}, {"24", "48", 24, 48}, {"32", "128", 32, 128},
      {"0", "0", 32, 64},                   {"33", "129", 32, 64}, {"-8", "x", 32, 64},
      {"", " 56", 32, 64},
  };
  for (const auto& c : cases) {
    const auto set = [](const char* name, std::optional<const char*> value) {
      if (value) {
        ::setenv(name, *value, 1);
      } else {
        ::unsetenv(name);
      }
    };
    set("CORVANE__CLIENT_IPV4_PREFIX_LENGTH", c.v4);
    set("CORVANE__CLIENT_IPV6_PREFIX_LENGTH", c.v6);
    const ClientPrefixes read = client_prefixes_from_environment();
    EXPECT_EQ(read.v4, c.want_v4) << c.v4.value_or("(unset)");
    EXPECT_EQ(read.v6, c.want_v6) << c.v6.value_or("(unset)");
  }
  ::unsetenv("CORVANE__CLIENT_IPV4_PREFIX_LENGTH");
  ::unsetenv("CORVANE__CLIENT_IPV6_PREFIX_LENGTH");
}

}  // namespace
}  // namespace corvane::core
