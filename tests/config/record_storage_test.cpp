// How records keep their values: optional blocks on the heap only when present, and an
// interface's actions in one block that its runs share.

#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "config/reading/json_text_deserializer.hpp"
#include "config/types/integration_config.hpp"
#include "config/writing/text.hpp"

namespace corvane::config {
namespace {

// A record is as large as what it holds: the blocks of the kinds of step an action does not take
// cost a pointer each. The bounds leave room for a few more fields, not for another inline block.
TEST(RecordStorage, RecordsAreSizedToWhatTheyHold) {
  EXPECT_LE(sizeof(Action), 2048u);
  EXPECT_LE(sizeof(Transform), 1024u);
  EXPECT_LE(sizeof(Interface), 2048u);
  EXPECT_LE(sizeof(HeapOptional<HttpRequest>), sizeof(void*));
}

TEST(RecordStorage, HeapOptionalBehavesAsAnOptional) {
  HeapOptional<Retry> a;
  EXPECT_FALSE(a);
  EXPECT_EQ(a, std::nullopt);
  a = Retry{};
  ASSERT_TRUE(a.has_value());
  a->attempts = 3;
  HeapOptional<Retry> b = a;  // deep: changing the copy leaves the original
  b->attempts = 4;
  EXPECT_EQ(a->attempts, 3);
  EXPECT_NE(a, b);
  b = a;
  EXPECT_EQ(a, b);
  HeapOptional<Retry> c = std::move(b);
  EXPECT_FALSE(b);
  EXPECT_EQ(c, a);
  c = std::nullopt;
  EXPECT_FALSE(c);
  EXPECT_EQ(c.value_or(Retry{}).attempts, Retry{}.attempts);
}

// A block held on the heap reads and writes exactly as the inline one did: absent, null and
// present values, in an action and in a transform.
TEST(RecordStorage, HeapBlocksReadAndWriteAsBefore) {
  const std::string cases[] = {
      R"({"name":"a","http":{"url":"http://x/"},"retry":{"attempts":2}})",
      R"({"name":"b","http":null,"email":null})",
      R"({"name":"c","post_transforms":[{"to_csv":{"key":"rows","json_path":"$.r"}},{"math":null}]})",
      R"({"name":"d","input":"a|body|","assert":{"tests":[{"pointer":"/id","is_valid_jwt":null}]}})",
  };
  for (const auto& text : cases) {
    Action action;
    auto st = read_json_text(text, action);
    ASSERT_TRUE(st) << text << ": " << st.error().message;
    const std::string written = to_json_text(action);
    Action again;
    ASSERT_TRUE(read_json_text(written, again)) << written;
    EXPECT_EQ(again, action) << text;
    EXPECT_EQ(to_json_text(again), written) << text;
  }
  Action action;
  ASSERT_TRUE(read_json_text(R"({"name":"b","http":null})", action));
  EXPECT_FALSE(action.http);
  EXPECT_FALSE(action.email);
}

TEST(RecordStorage, InterfaceActionsAreSharedInPlaceAndCopiedDeeply) {
  Interface interface;
  interface.actions = ActionList(2);
  interface.actions[0].name = "first";
  interface.actions[1].name = "second";

  const auto& held = std::as_const(interface.actions);
  std::shared_ptr<const Action> shared = held.share(1);
  EXPECT_EQ(shared.get(), &held[1]);  // in place, not a copy

  // A copy is deep: its changes stay its own.
  Interface copy = interface;
  copy.actions.resize(1);
  copy.actions[0].name = "changed";
  EXPECT_EQ(interface.actions.size(), 2u);
  EXPECT_EQ(*interface.actions.list()[0].name, "first");

  // Changing a list whose actions are out gives it a block of its own; what was shared stays.
  interface.actions[1].name = "renamed";
  EXPECT_EQ(*shared->name, "second");
  EXPECT_EQ(*std::as_const(interface.actions)[1].name, "renamed");

  // What was shared outlives the interface.
  { Interface gone = std::move(interface); }
  EXPECT_EQ(*shared->name, "second");
}

}  // namespace
}  // namespace corvane::config
