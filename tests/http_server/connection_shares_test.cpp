// The client addresses' counts of the connection cap: whether a newcomer's address holds less than
// an even share of the cap, which addresses hold more, and the shares their connections are
// tagged with.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "http_server/connection_shares.hpp"

namespace corvane::http_server {
namespace {

struct Case {
  const char* name;
  std::vector<std::pair<std::string, int>> held;  // before the newcomer
  std::size_t cap;
  bool under_even_share;
  std::vector<std::string> heavier;  // the addresses over the even share, the newcomer's aside
};

// The connections a case holds, and which address each share tag names.
struct Held {
  explicit Held(const Case& c) {
    for (const auto& [address, count] : c.held) {
      for (int i = 0; i < count; ++i) this->count(address);
    }
  }
  void count(const std::string& address) { tagged[shares.count(address).share] = address; }
  // The addresses holding at least what the even share is passed from, the newcomer's aside
  // (none for a client not known yet); whether there is one is said apart.
  std::vector<std::string> addresses_of(const ConnectionShares::AtTheCap& at_cap) {
    std::vector<std::string> heavier;
    if (!at_cap.under_even_share) return heavier;
    for (const auto& [share, address] : tagged) {
      const auto held = shares.held_by(address);
      if (held.share == share && held.connections >= at_cap.heavier_from &&
          share != at_cap.except) {
        heavier.push_back(address);
      }
    }
    std::sort(heavier.begin(), heavier.end());
    EXPECT_EQ(at_cap.heavier, !heavier.empty());
    return heavier;
  }

  ConnectionShares shares;
  std::map<std::uint64_t, std::string> tagged;
};

// The newcomer is "n"; an even share is the cap spread over the addresses holding connections,
// the newcomer's counted.
TEST(ConnectionShares, ANewcomerUnderTheEvenShareFindsTheAddressesOverIt) {
  const std::vector<Case> cases = {
      {"one address fills the cap", {{"a", 32}}, 32, true, {"a"}},
      {"four fill it", {{"a", 8}, {"b", 8}, {"c", 8}, {"d", 8}}, 32, true, {"a", "b", "c", "d"}},
      {"the newcomer's address holds its even share", {{"a", 16}, {"n", 16}}, 32, false, {}},
      {"one connection less than it", {{"a", 17}, {"n", 15}}, 32, true, {"a"}},
      // 2 x 16 > 32 / 3 and 1 x 3 <= 32: only the two heavy ones are over it.
      {"some over, some under", {{"a", 16}, {"b", 15}, {"c", 1}}, 32, true, {"a", "b"}},
      // More addresses than places: each holding one is over an even share of less than one.
      {"more addresses than the cap", {{"a", 1}, {"b", 1}, {"c", 1}}, 2, true, {"a", "b", "c"}},
      {"the newcomer holds one of them", {{"a", 1}, {"n", 1}}, 2, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Held held(c);
    held.count("n");
    const auto at_cap = held.shares.at_the_cap("n", c.cap);
    EXPECT_EQ(at_cap.under_even_share, c.under_even_share);
    EXPECT_EQ(held.addresses_of(at_cap), c.heavier);
  }
}

// A trusted proxy's newcomer ("p") names its client only once its head arrives: it is judged as a
// client of its own holding nothing, never as the proxy holding all its clients' unread heads, so
// it is under an even share, and the addresses over one (the proxy's unread heads among them)
// make room for it.
TEST(ConnectionShares, AProxysNewcomerIsAClientHoldingNothing) {
  const std::vector<Case> cases = {
      // As the proxy's own, the newcomer would be at 17 of an even 16 and wait on the grace.
      {"the proxy holds most heads", {{"p", 16}, {"a", 15}}, 32, true, {"a", "p"}},
      {"the proxy's clients are known", {{"a", 16}, {"b", 15}, {"p", 0}}, 32, true, {"a", "b"}},
      {"nobody is over a share", {{"a", 4}, {"b", 4}}, 32, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Held held(c);
    held.count("p");
    const auto at_cap = held.shares.at_the_cap_of_an_unknown_client(c.cap);
    EXPECT_EQ(at_cap.under_even_share, c.under_even_share);
    EXPECT_EQ(held.addresses_of(at_cap), c.heavier);
  }
}

// An address's connections share one tag while it holds any; once it held none, its next
// connection gets a tag never given before, so a tag seen on a connection never names another
// address's share. At its bound, a newcomer is not counted.
TEST(ConnectionShares, ATagNamesOneAddressWhileItHoldsConnections) {
  ConnectionShares shares;
  const auto first = shares.count("10.0.0.1").share;
  EXPECT_EQ(shares.count("10.0.0.1").share, first);
  EXPECT_NE(shares.count("10.0.0.2").share, first);
  EXPECT_FALSE(shares.count_within("10.0.0.1", 2).has_value());
  EXPECT_EQ(shares.held_by("10.0.0.1").connections, 2u);
  shares.uncount("10.0.0.1");
  shares.uncount("10.0.0.1");
  EXPECT_EQ(shares.held_by("10.0.0.1").share, 0u);
  const auto again = shares.count_within("10.0.0.1", 2);
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(again->share, first);
  EXPECT_EQ(again->connections, 1u);
}

}  // namespace
}  // namespace corvane::http_server
