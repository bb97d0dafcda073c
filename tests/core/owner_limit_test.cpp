#include "core/owner_limit.hpp"

#include <gtest/gtest.h>

namespace corvane::core {
namespace {

// Organizations and clients without credentials hold at most their share; a self-hosted node,
// the only owner of its process, may take the whole bound.
TEST(OwnerLimit, SharesHoldForEveryOwnerButTheNode) {
  OwnerLimit limit(8, 2);
  const auto client = Owner::anonymous("10.0.0.1");
  EXPECT_TRUE(limit.try_take(client, 2));
  EXPECT_FALSE(limit.try_take(client, 1));
  EXPECT_TRUE(limit.try_take(Owner::node(), 8));
  EXPECT_FALSE(limit.try_take(Owner::node(), 1));
  limit.give_back(Owner::node(), 3);
  EXPECT_EQ(limit.held(Owner::node()), 5u);
  EXPECT_EQ(limit.held(client), 2u);
}

}  // namespace
}  // namespace corvane::core
