/*
 * Checks the rules for state values (advance, seen ids, ttl, size), the choice of organization,
 * and the in-memory store. The store's functions take no store object, so entries outlive the call
 * that wrote them, and each test keeps to an organization of its own. The current time is an
 * argument in seconds, which lets a test step past an expiry without sleeping. Results and errors
 * are compared as exact text, so the wording of a conflict or a size message is part of what is
 * held fixed here. The last test adds to one key from several real threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "config/types/state_set.hpp"
#include "core/json_write.hpp"
#include "state/memory_state.hpp"
#include "state/state_record.hpp"

namespace corvane::state {
namespace {

std::string text(const boost::json::object& o) { return ::corvane::json::to_text(o); }

// Without `expected` the write is unconditional, and without `ttl` the entry gets no expiry. The
// key is given again here although the store addresses the entry by its StateKey.
config::StateSet set_of(std::string key, boost::json::value v,
                        std::optional<std::int64_t> expected = {},
                        std::optional<std::string> ttl = {}) {
  config::StateSet s;
  s.key = std::move(key);
  s.value = std::move(v);
  s.expected_version = expected;
  s.ttl = std::move(ttl);
  return s;
}

TEST(StateRecord, AdvanceOrderAndDedupe) {
  namespace bj = boost::json;
  EXPECT_EQ(advance_max(bj::value("2024-04-30T00:00:00Z"), bj::value("2024-05-01T00:00:00Z")),
            bj::value("2024-05-01T00:00:00Z"));
  EXPECT_EQ(advance_max(bj::value(10), bj::value(9)), bj::value(10));
  // A string and a number are not ordered against each other: the first argument stays, although
  // 10 is more than 9. An integer and a double, as on the next line, do compare.
  EXPECT_EQ(advance_max(bj::value("9"), bj::value(10)), bj::value("9"));
  EXPECT_EQ(advance_max(bj::value(1.5), bj::value(2)), bj::value(2));

  bj::array set;
  for (int i = 0; i < 5000; ++i) set.emplace_back(std::to_string(i));
  // The set is at its cap of 5000. A known id changes nothing, while a new one pushes out the
  // oldest, so "0" leaves the front and "1" takes its place.
  EXPECT_FALSE(insert_seen_id(set, bj::value("0")));
  EXPECT_TRUE(insert_seen_id(set, bj::value(0)));  // a number is not the string
  EXPECT_EQ(set.size(), 5000u);
  EXPECT_EQ(set.front(), bj::value("1"));
  EXPECT_EQ(set.back(), bj::value(0));
}

TEST(StateRecord, TtlAndSizeMessages) {
  // Seven days are 604800 seconds, added to the 1000 given as now. The 500ms below add nothing,
  // since a part of a second is dropped, and no ttl at all gives no expiry.
  EXPECT_EQ(*ttl_expiry(std::string("7d"), 1000), std::optional<std::uint64_t>(605800));
  EXPECT_EQ(*ttl_expiry(std::string("500ms"), 1000), std::optional<std::uint64_t>(1000));
  EXPECT_EQ(*ttl_expiry(std::nullopt, 1000), std::nullopt);
  EXPECT_EQ(ttl_expiry(std::string(""), 1).error(), "invalid ttl '': value was empty");
  EXPECT_TRUE(ttl_expiry(std::string("3x"), 1).error().starts_with("invalid ttl '3x': unknown time unit \"x\""));
  boost::json::value big(std::string(262143, 'a'));  // quotes make 262145 bytes
  EXPECT_EQ(check_value_size(big).error(), "state value too large: 262145 bytes (max 262144)");
}

// Whose records a run reads and writes: a managed node keeps organizations apart; anywhere else
// every trigger of a configuration (a route has no organization, a schedule the nil one, an
// anonymous MQTT client its own) reaches the node's records.
TEST(StateRecord, OrganizationOfARunsRecords) {
  const struct {
    std::string node;
    std::string run;
    RunMode mode;
    std::string expected;
  } cases[] = {
      {"", "", RunMode::Server, "local"},
      {"", "00000000-0000-0000-0000-000000000000", RunMode::Server, "local"},
      {"", "aaaaaaaa-aaaa-aaaa-aaaa-aaaaaaaaaaaa", RunMode::Server, "local"},
      {"", "org-a", RunMode::Cli, "local"},
      {"node-org", "org-a", RunMode::Server, "node-org"},
      {"node-org", "", RunMode::Cli, "node-org"},
      {"", "org-a", RunMode::ManagedServer, "org-a"},
      {"", "org-b", RunMode::ManagedContainer, "org-b"},
      {"", "org-c", RunMode::LambdaManaged, "org-c"},
      {"", "", RunMode::ManagedServer, "local"},
  };
  for (const auto& c : cases) {
    // The node's organization is held outside the call, so it has to be set before each case. When
    // set it wins over the run's own; when empty, the managed modes use the run's organization,
    // and "local" stands in if that is empty too.
    set_node_organization(c.node);
    EXPECT_EQ(state_organization(c.run, c.mode), c.expected) << c.node << " / " << c.run;
  }
  // Put back to empty so that later tests in this process do not inherit "node-org".
  set_node_organization("");
}

TEST(MemoryState, SetGetCasAndExpiry) {
  const StateKey k{"org-a", "ns", "set-get"};
  const std::uint64_t now = 2'000'000'000;
  EXPECT_EQ(text(*memory_state_write(k, set_of("set-get", 1), false, now)), R"({"version":1})");
  EXPECT_EQ(text(*memory_state_write(k, set_of("set-get", 2), false, now)), R"({"version":2})");
  // Value 3 is offered on the condition that the version is 3, but two writes have made it 2. The
  // read below shows that the refused write left both value and version alone.
  EXPECT_EQ(memory_state_write(k, set_of("set-get", 3, 3), false, now).error(),
            "state cas conflict: expected version 3, found 2");
  auto read = memory_state_read(k, now);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->value, boost::json::value(2));
  EXPECT_EQ(read->version, 2);

  const StateKey absent{"org-a", "ns", "absent"};
  // A missing key counts as version 0: expecting 3 conflicts, and expecting 0 means "create it",
  // which the next write does.
  EXPECT_EQ(memory_state_write(absent, set_of("absent", 1, 3), false, now).error(),
            "state cas conflict: expected version 3, found 0 (absent)");
  EXPECT_EQ(text(*memory_state_write(absent, set_of("absent", 1, 0), false, now)),
            R"({"version":1})");
  const StateKey adv{"org-a", "ns", "advance"};
  // The `true` asks for an advance, which does not look at the expected version: 7 against a
  // missing key would be a conflict for a plain set.
  EXPECT_EQ(text(*memory_state_write(adv, set_of("advance", 10, 7), true, now)),
            R"({"version":1,"value":10})");
  // The lower 9 loses to the stored 10, yet the write still counts and the version goes from 1 to
  // 2.
  EXPECT_EQ(text(*memory_state_write(adv, set_of("advance", 9), true, now)),
            R"({"version":2,"value":10})");

  const StateKey ttl{"org-a", "ns", "ttl"};
  ASSERT_TRUE(memory_state_write(ttl, set_of("ttl", "x", {}, "1s"), false, now));
  EXPECT_TRUE(memory_state_read(ttl, now));
  EXPECT_TRUE(memory_state_delete(ttl));  // an expired entry that no read removed still counts
  ASSERT_TRUE(memory_state_write(ttl, set_of("ttl", "x", {}, "1s"), false, now));
  // An entry written at `now` with a ttl of 1s is already gone at now + 1, so the second of expiry
  // itself counts as expired.
  EXPECT_FALSE(memory_state_read(ttl, now + 1));
  EXPECT_FALSE(memory_state_delete(ttl));  // the read removed it
  // Nothing of the removed entry is carried over: versions begin again at 1.
  EXPECT_EQ(text(*memory_state_write(ttl, set_of("ttl", "y"), false, now + 1)), R"({"version":1})");
  EXPECT_EQ(memory_state_read_text(ttl, now + 1, "ns.ttl").value(), "y");
  EXPECT_EQ(memory_state_read_text({"org-a", "ns", "nope"}, now, "nope").error(),
            "state key not found: nope");
}

TEST(MemoryState, SeenAndSeenMany) {
  const std::uint64_t now = 2'000'000'000;
  const StateKey k{"org-b", "ns", "seen"};
  EXPECT_EQ(text(*memory_state_seen(k, "a", std::nullopt, now)), R"({"was_new":true})");
  EXPECT_EQ(text(*memory_state_seen(k, "a", std::nullopt, now)), R"({"was_new":false})");
  EXPECT_EQ(memory_state_read(k, now)->version, 2);  // every seen writes

  const StateKey many{"org-b", "ns", "many"};
  auto flags = memory_seen_many(many, std::nullopt, {"a", "b", "a"}, now);
  ASSERT_TRUE(flags);
  // The second "a" is a repeat within its own batch, so flags follow the order of the ids, with
  // earlier ones already counted.
  EXPECT_EQ(*flags, (std::vector<bool>{true, true, false}));
  EXPECT_EQ(::corvane::json::to_text(memory_state_read(many, now)->value), R"(["a","b"])");
  flags = memory_seen_many(many, std::nullopt, {"b"}, now);
  EXPECT_EQ(*flags, (std::vector<bool>{false}));
  // Each call is one write however many ids it brings: three ids made version 1, the lone repeat
  // version 2.
  EXPECT_EQ(memory_state_read(many, now)->version, 2);

  const StateKey cursor{"org-b", "ns", "cursor"};
  ASSERT_TRUE(memory_state_write(cursor, set_of("cursor", "2024"), false, now));
  // The key holds a string, not a set. Recording an id discards "2024" and starts a new set with
  // "a" alone.
  EXPECT_EQ(text(*memory_state_seen(cursor, "a", std::nullopt, now)), R"({"was_new":true})");
  EXPECT_EQ(::corvane::json::to_text(memory_state_read(cursor, now)->value), R"(["a"])");
}

// Threads adding to one key at once: every distinct id is kept, and of those that bring the same
// id exactly one is told it is new.
TEST(MemoryState, ConcurrentSeenOnOneKey) {
  const std::uint64_t now = 2'000'000'000;
  const StateKey k{"org-c", "ns", "burst"};
  constexpr int kThreads = 8;
  constexpr int kEach = 100;
  std::atomic<int> same_new{0};
  std::atomic<int> distinct_new{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is copied because the loop changes it while threads run. The rest is shared by
    // reference, which holds because the threads are joined before these locals go away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto mine = memory_state_seen(k, std::to_string(t) + "-" + std::to_string(i), std::nullopt,
                                      now);
        // A failed call is simply not counted, so it shows up as a total that is too low after the
        // join.
        if (mine && mine->at("was_new") == true) ++distinct_new;
        auto shared = memory_seen_many(k, std::nullopt, {"same"}, now);
        if (shared && shared->front()) ++same_new;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(distinct_new.load(), kThreads * kEach);
  EXPECT_EQ(same_new.load(), 1);
  // 8 threads with 100 ids each, plus "same", make 801. That stays below the cap of 5000, so no id
  // is pushed out and then reported as new again.
  EXPECT_EQ(memory_state_read(k, now)->value.as_array().size(), std::size_t{kThreads * kEach + 1});
}

}  // namespace
}  // namespace corvane::state
