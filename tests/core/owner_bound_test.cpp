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

// A client is one of its owner's: the same organization under any of its clients, and a client of
// the node is the node's.
TEST(Owner, AClientIsCountedWithinTheOwnerItIsOf) {
  const auto a = Owner::organization(uuid_of("6f9619ff-8b86-d011-b42d-00c04fc964ff"));
  const auto client = Owner::client_of(a, "10.0.0.1");
  EXPECT_EQ(client.within_key(), a.key());
  EXPECT_EQ(client.within_kind(), Owner::Kind::Organization);
  EXPECT_EQ(Owner::client_of(a, "10.0.0.2").within_key(), a.key());
  EXPECT_EQ(Owner::client_of(Owner::node(), "10.0.0.1").within_kind(), Owner::Kind::Node);
  EXPECT_NE(Owner::client_of(Owner::node(), "10.0.0.1"), Owner::client_of(a, "10.0.0.1"));
  // Any other owner is its own.
  EXPECT_EQ(a.within_key(), a.key());
  EXPECT_EQ(Owner::anonymous("10.0.0.1").within_kind(), Owner::Kind::Anonymous);
}

// Split per owner and then per client: an organization's clients hold its share together,
// however many it names, and each at most a client's share of it, while another organization
// keeps its own; the node's clients may hold the whole bound together, each an owner's share.
TEST(OwnerBound, AnOrganizationsClientsHoldItsShareTogether) {
  OwnerBound bound(16, 4, OwnerBound::PerClient{2});
  const auto a = Owner::organization(uuid_of("6f9619ff-8b86-d011-b42d-00c04fc964ff"));
  const auto b = Owner::organization(uuid_of("0f9619ff-8b86-d011-b42d-00c04fc964ff"));
  const auto of = [](const Owner& owner, const char* client) {
    return Owner::client_of(owner, client);
  };
  struct Step {
    const char* what;
    Owner owner;
    std::uint64_t units;
    bool taken;
  };
  const Step steps[] = {
      {"a client's share", of(a, "10.0.0.1"), 2, true},
      {"past a client's share", of(a, "10.0.0.1"), 1, false},
      {"a second client of A", of(a, "10.0.0.2"), 2, true},
      {"a third client of A, past A's share", of(a, "10.0.0.3"), 1, false},
      {"A itself, past its share", a, 1, false},
      {"B's client beside A's", of(b, "10.0.0.3"), 2, true},
      {"a client of the node, an owner's share", of(Owner::node(), "10.0.0.1"), 4, true},
      {"past a node client's share", of(Owner::node(), "10.0.0.1"), 1, false},
      {"the node's clients past an owner's share", of(Owner::node(), "10.0.0.2"), 4, true},
      {"past the total", of(Owner::node(), "10.0.0.3"), 3, false},
      {"what the total leaves", of(Owner::node(), "10.0.0.3"), 2, true},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(bound.try_take(step.owner, step.units), step.taken) << step.what;
  }
  EXPECT_EQ(bound.used(), 16u);
  EXPECT_EQ(bound.held_within(of(a, "10.0.0.9")), 4u);
  EXPECT_EQ(bound.held_within(of(Owner::node(), "")), 10u);
  // What a client gives back is its owner's room again; a refused owner holds nothing.
  bound.give_back(of(a, "10.0.0.1"), 2);
  EXPECT_EQ(bound.held(of(a, "10.0.0.3")), 0u);
  EXPECT_TRUE(bound.try_take(of(a, "10.0.0.3"), 2));
  EXPECT_EQ(bound.held_within(a), 4u);
  EXPECT_FALSE(bound.try_take(of(b, "10.0.0.4"), 1)) << "B has room, the total none";
  EXPECT_EQ(bound.client_share(), 2u);
  EXPECT_EQ(OwnerBound(16, 4, OwnerBound::PerClient{9}).client_share(), 4u)
      << "a client's share at most its owner's";
}

}  // namespace
}  // namespace corvane::core
