#include "core/owner_bound.hpp"

#include <gtest/gtest.h>

#include "core/uuid.hpp"

namespace corvane::core {
namespace {

Uuid uuid_of(std::string_view text) { return *parse_uuid(text); }

TEST(Owner, OneOwnerPerOrganizationWhateverItsSpellingAndAnonymousApart) {
  const auto a = Owner::organization(uuid_of("6F9619FF-8B86-D011-B42D-00C04FC964FF"));
  EXPECT_EQ(a, Owner::organization(uuid_of("{6f9619ff-8b86-d011-b42d-00c04fc964ff}")));
  EXPECT_EQ(a, Owner::organization(uuid_of("6f9619ff8b86d011b42d00c04fc964ff")));
  EXPECT_EQ(a.key(), "org:6f9619ff-8b86-d011-b42d-00c04fc964ff");
  // A client without credentials claiming the organization is not the organization.
  EXPECT_NE(Owner::anonymous("6f9619ff-8b86-d011-b42d-00c04fc964ff"), a);
  EXPECT_NE(Owner::anonymous("10.0.0.1"), Owner::anonymous("10.0.0.2"));
  EXPECT_NE(Owner::node(), Owner::anonymous(""));
}

TEST(OwnerBound, AnOwnerHoldsAtMostItsShareAndOthersKeepTheRest) {
  OwnerBound bound(10, 4);
  const auto a = Owner::anonymous("10.0.0.1");
  const auto b = Owner::anonymous("10.0.0.2");
  EXPECT_TRUE(bound.try_take(a, 3));
  EXPECT_FALSE(bound.try_take(a, 2)) << "past a's share";
  EXPECT_TRUE(bound.try_take(a, 1));
  EXPECT_TRUE(bound.try_take(b, 4));
  const auto c = Owner::node();
  EXPECT_FALSE(bound.try_take(c, 3)) << "past the total";
  EXPECT_TRUE(bound.try_take(c, 2));
  EXPECT_EQ(bound.used(), 10u);
  bound.give_back(a, 4);
  EXPECT_EQ(bound.held(a), 0u);
  bound.give_back(a, 4);  // more than held changes nothing
  EXPECT_EQ(bound.used(), 6u);
  EXPECT_TRUE(bound.try_take(c, 2));
  EXPECT_EQ(bound.held(c), 4u);
}

}  // namespace
}  // namespace corvane::core
