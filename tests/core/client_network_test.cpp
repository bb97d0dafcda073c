// The network a client address counts under: the address for IPv4, the /64 for IPv6 (other
// prefixes by the settings), an IPv4-mapped address as its IPv4 address, any other text as itself;
// and the address and block readers of the lists that name clients, where an IPv4-mapped address
// or block is the IPv4 address or block it maps.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/client_network.hpp"
#include "core/ip_address.hpp"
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

TEST(ClientAddressText, AnIpv4MappedAddressIsItsIpv4Address) {
  const std::pair<const char*, const char*> cases[] = {
      {"::ffff:127.0.0.2", "127.0.0.2"},   {" ::FFFF:10.1.2.3 ", "10.1.2.3"},
      {"::ffff:7f00:2", "127.0.0.2"},      {"127.0.0.2", "127.0.0.2"},
      {"::1", "::1"},                      {"2001:db8::ffff:127.0.0.2", "2001:db8::ffff:127.0.0.2"},
      {"::ffff:0:127.0.0.2", "::ffff:0:127.0.0.2"}, {"unknown", "unknown"},
      {"", ""},
  };
  for (const auto& [address, text] : cases) EXPECT_EQ(client_address_text(address), text) << address;
}

// Which addresses an entry of a list names; an entry that is no address or block names none.
TEST(AddressBlock, AMappedEntryNamesTheIpv4AddressesItMaps) {
  struct Case {
    const char* entry;
    std::vector<const char*> inside;
    std::vector<const char*> outside;
  };
  const Case cases[] = {
      {"::ffff:10.77.0.0/120", {"10.77.0.9", "::ffff:10.77.0.9"}, {"10.77.1.9", "::a4d:9"}},
      {"::ffff:10.77.0.9", {"10.77.0.9", "::ffff:10.77.0.9"}, {"10.77.0.8"}},
      {"::ffff:0:0/96", {"0.0.0.0", "255.255.255.255", "::ffff:1.2.3.4"}, {"::1", "2001:db8::1"}},
      {"10.77.0.0/16", {"10.77.200.1", "::ffff:10.77.200.1"}, {"10.78.0.1", "::a4d:c801"}},
      // Wider than the mapped range, a block stays IPv6: IPv4 clients are no part of it.
      {"::/0", {"::1", "2001:db8::1"}, {"10.0.0.1", "::ffff:10.0.0.1"}},
      {"::ffff:0:0/95", {"::fffe:0:1"}, {"10.0.0.1", "::1"}},
      {" 2001:db8:1::/48 ", {"2001:db8:1:ffff::1"}, {"2001:db8:2::1"}},
      {"10.0.0.0/33", {}, {"10.0.0.1"}},
      {"::ffff:10.0.0.0/129", {}, {"10.0.0.1"}},
      {"10.0.0.0/", {}, {"10.0.0.1"}},
      {"proxy.local", {}, {"10.0.0.1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    const auto block = AddressBlock::parse(c.entry);
    EXPECT_EQ(block.has_value(), !c.inside.empty());
    const auto names = [&](const char* address) {
      const auto parsed = parse_ip_address(address);
      return block && parsed && block->contains(*parsed);
    };
    for (const char* address : c.inside) EXPECT_TRUE(names(address)) << address;
    for (const char* address : c.outside) EXPECT_FALSE(names(address)) << address;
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
