// Typed resolution of settings: whole request references keep their JSON type, texts with
// markers inside are rebuilt, flags and text lists derive from the resolved value.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "core/block_on.hpp"
#include "core/json_write.hpp"
#include "core/runtime.hpp"
#include "runners/default_services.hpp"
#include "runners/execute_action.hpp"
#include "runners/references.hpp"
#include "support.hpp"

namespace corvane::runners {
namespace {

// The static is built by the first call and shared by the tests after it, so one worker thread
// serves them all.
core::Runtime& runtime() {
  static auto rt = [] {
    core::RuntimeOptions options;
    options.worker_threads = 1;
    return std::move(*core::Runtime::create(options));
  }();
  return *rt;
}

RunContext context() {
  RunContext run;
  auto input = std::make_shared<templates::InputData>();
  input->body = boost::json::parse(R"({"n":42,"flag":"TRUE","list":["a",1,"b"]})");
  run.input = input;
  auto records = std::make_shared<RecordList>();
  auto three = testing::record(0, "Three");
  three.completed = true;
  three.set_data(3);
  records->push_back(three);
  run.published = records;
  // The view is computed from the records as they stand, so "Three" has to be completed and pushed
  // before this line for `a|Three|` to resolve to 3.
  run.results = std::make_shared<const templates::ActionResults>(results_view(*records));
  run.services = default_run_services(RunMode::Cli);
  return run;
}

template <class T>
T await(boost::asio::awaitable<T> op) {
  return core::block_on(runtime(), std::move(op));
}

TEST(TypedReferences, StateArgumentsKeepRequestTypes) {
  auto run = context();
  auto set = testing::read_json<config::StateAction>(
      R"({"set":{"key":"a|body::n|","value":"a|body::n|","namespace":"x a|body::n|"}})");
  auto resolved = await(resolve_state_arguments(set, run));
  // The set form is read at index 1 and the delete form below at index 3, so these numbers depend
  // on the order of the types in the result.
  const auto& s = std::get<1>(resolved);
  EXPECT_EQ(s.key, "42");
  EXPECT_EQ(json::to_text(s.value), "42");
  EXPECT_EQ(s.namespace_, "x a|body::n|");  // not exactly one marker: unchanged

  auto missing = testing::read_json<config::StateAction>(
      R"({"set":{"key":"a|body::none|","value":"a|body::none|"}})");
  // An absent body member is treated differently by field: the key keeps its marker text, while
  // the value becomes null.
  auto missing_resolved = await(resolve_state_arguments(missing, run));
  const auto& m = std::get<1>(missing_resolved);
  EXPECT_EQ(m.key, "a|body::none|");
  EXPECT_TRUE(m.value.is_null());

  auto del = testing::read_json<config::StateAction>(
      R"({"delete":{"key":"k","default":"a|body::n|"}})");
  auto del_resolved = await(resolve_state_arguments(del, run));
  const auto& d = std::get<3>(del_resolved);
  EXPECT_EQ(json::to_text(*d.default_), R"("a|body::n|")");
}

TEST(TypedReferences, MarkedValuesFlagsAndLists) {
  auto run = context();
  // Comparing JSON text keeps types apart: the number 3 prints as 3, whereas a rebuilt text prints
  // with its quotes.
  auto marked = [&](std::string_view text) {
    return json::to_text(await(resolve_marked_value(boost::json::value(text), run)));
  };
  EXPECT_EQ(marked("a|Three|"), "3");
  EXPECT_EQ(marked("n=a|Three| ok"), R"("n=3 ok")");
  EXPECT_EQ(marked("a|Nobody|"), R"("a|Nobody|")");
  EXPECT_EQ(marked("x|y"), R"("x|y")");
  EXPECT_EQ(marked("open a|Three"), R"("open a|Three")");

  // A text counts as true when it spells "true" in any of the letter cases tried here; the number
  // 1 and the text "1" do not.
  auto flag = [&](boost::json::value v) { return await(resolve_flag(v, run)); };
  EXPECT_TRUE(flag("TRUE"));
  EXPECT_TRUE(flag("True"));
  EXPECT_TRUE(flag(true));
  EXPECT_FALSE(flag("yes"));
  EXPECT_FALSE(flag("1"));
  EXPECT_FALSE(flag(1));
  EXPECT_FALSE(await(resolve_flag(std::nullopt, run)));

  // Items that are not texts are dropped, so ["a",1,"b"] gives a and b. A lone text becomes a list
  // of one.
  auto list = [&](boost::json::value v) { return await(resolve_text_list(v, run)); };
  EXPECT_EQ(list(boost::json::parse(R"(["a",1,"b"])")), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(list("one"), (std::vector<std::string>{"one"}));
  EXPECT_TRUE(list(5).empty());
}

TEST(TypedReferences, RequestReferenceTests) {
  // Outer spaces are ignored and the closing bar may be left off, but a further bar inside refuses
  // the reference.
  EXPECT_TRUE(is_request_reference("  a|body::x|  "));
  EXPECT_TRUE(is_request_reference("a|headers::x-id"));
  EXPECT_FALSE(is_request_reference("a|Fetch|"));
  EXPECT_FALSE(is_request_reference("a|body::a|x|"));
  // An empty inner text is still a match, distinct from the nullopt given when two markers share
  // the text.
  EXPECT_EQ(whole_reference_inner("a||"), "");
  EXPECT_FALSE(whole_reference_inner("a|b a|c|").has_value());
}

}  // namespace
}  // namespace corvane::runners
