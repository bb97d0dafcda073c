/*
 * Checks how interpolate_action turns a shared, constant action into one with its markers
 * resolved. The fixture supplies a single earlier result, FetchUser, and each test builds an
 * action, sets its needs_interpolation flag or leaves it unset, and runs the coroutine to its end.
 * Comparing pointers tells a resolved copy from the original handed back, and the last test covers
 * the settings that fail where others would take "null".
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "config/reading/json_value_deserializer.hpp"
#include "config/reading/readers.hpp"
#include "config/types/action.hpp"
#include "templates/action_interpolation.hpp"
#include "run_sync.hpp"

namespace {

using namespace corvane::templates;
using corvane::config::Action;
using corvane::templates::testing::run_sync;

// Only results are filled in, so a marker such as a|var::none| resolves to nothing.
struct ActionInterpolation : ::testing::Test {
  InterpolationContext context;
  void SetUp() override {
    auto results = std::make_shared<ActionResults>();
    results->push_back({std::make_shared<const std::string>("FetchUser"),
                        std::make_shared<const boost::json::value>(
                            boost::json::parse(R"({"email":"u@x","count":3})")),
                        true});
    context.results = results;
  }
};

// The input keeps its marker in the copy although the name beside it is resolved. The shared
// original must stay as it was, since others may hold the same pointer.
TEST_F(ActionInterpolation, ResolvesACopyAndLeavesInputAlone) {
  Action a;
  a.name = "mail a|FetchUser::email|";
  a.input = "a|FetchUser::email|";
  a.timeout = boost::json::value("a|FetchUser::count|");
  a.needs_interpolation = true;
  auto shared = std::make_shared<const Action>(a);
  auto out = run_sync(interpolate_action(shared, context, false));
  ASSERT_TRUE(out);
  EXPECT_NE(out->get(), shared.get());
  EXPECT_EQ((*out)->name, "mail u@x");
  EXPECT_EQ((*out)->input, "a|FetchUser::email|");
  // A setting that is exactly one marker keeps the type of its value: the number 3, not the text
  // "3".
  EXPECT_EQ((*out)->timeout, boost::json::value(3));
  EXPECT_EQ(shared->name, "mail a|FetchUser::email|");
}

TEST_F(ActionInterpolation, OnlyAnActionFlaggedFreeOrSkippedIsReusedAsIs) {
  Action a;
  a.name = "a|FetchUser::email|";
  // Never compiled: the flag is unknown, so the markers are resolved.
  auto shared = std::make_shared<const Action>(a);
  auto unflagged = run_sync(interpolate_action(shared, context, false));
  ASSERT_TRUE(unflagged);
  EXPECT_EQ((*unflagged)->name, "u@x");
  a.needs_interpolation = false;
  shared = std::make_shared<const Action>(a);
  // The same pointer comes back, so the marker in the name is still there: a false flag is
  // believed without looking at the text.
  EXPECT_EQ(run_sync(interpolate_action(shared, context, false))->get(), shared.get());
  a.needs_interpolation = true;
  shared = std::make_shared<const Action>(a);
  // The third argument wins over the flag: a skipped action is handed back unresolved even when it
  // is marked as needing the work.
  EXPECT_EQ(run_sync(interpolate_action(shared, context, true))->get(), shared.get());
}

// Every setting that says where an action connects refuses a marker that resolves to nothing,
// naming itself; any other setting takes "null" for it, as before.
TEST_F(ActionInterpolation, AddressSettingsRefuseAMarkerThatResolvesToNothing) {
  // Each pair is an action as JSON and the setting its failure must name. The name follows the
  // keys down to the setting and leaves out list positions, as in agent.mcp.url. The marker may be
  // the whole value or a part of it.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"http":{"url":"https://a|var::none|/x"}})", "http.url"},
      {R"({"http":{"url":"https://h/x","proxy":"http://a|var::none|:8080"}})", "http.proxy"},
      {R"({"sftp":{"host":"a|var::none|","user":"u","operation":"list","path":"/"}})",
       "sftp.host"},
      {R"({"email":{"smtp":{"user":"u","pass":"p","server":"a|var::none|"},"from":"a@b",)"
       R"("to":"c@d","subject":"s"}})",
       "email.smtp.server"},
      {R"({"aws":{"upload_object":{"base64_bytes":"","bucket":"a|var::none|","key":"k"}}})",
       "aws.upload_object.bucket"},
      {R"({"aws":{"get_signed_upload_url":{"bucket":"b-a|var::none|","key":"k"}}})",
       "aws.get_signed_upload_url.bucket"},
      {R"({"google":{"upload_object":{"base64_bytes":"","bucket":"a|var::none|","key":"k"}}})",
       "google.upload_object.bucket"},
      {R"({"google":{"get_signed_upload_url":{"bucket":"a|var::none|","key":"k"}}})",
       "google.get_signed_upload_url.bucket"},
      {R"({"agent":{"url":"https://a|var::none|/v1/chat","model":"m"}})", "agent.url"},
      {R"({"agent":{"url":"https://h/v1","model":"m","mcp":[{"url":"a|var::none|"}]}})",
       "agent.mcp.url"},
  };
  for (const auto& [json, setting] : cases) {
    auto value = boost::json::parse(json);
    Action a;
    corvane::config::JsonValueDeserializer reader(value);
    ASSERT_TRUE(corvane::config::read_value(reader, a)) << json;
    // The name holds the same empty marker, yet the error list compared below has one entry: only
    // the address setting adds a message.
    a.name = "step a|var::none|";
    a.needs_interpolation = true;
    auto out = run_sync(interpolate_action(std::make_shared<const Action>(a), context, false));
    ASSERT_FALSE(out) << json;
    EXPECT_EQ(out.error(),
              std::vector<std::string>{std::string(setting) +
                                       ": the marker a|var::none| resolves to nothing; no "
                                       "connection is made with it"})
        << json;
  }
  // The same name in an action with no address setting succeeds, which shows that the failures
  // above came from the setting and not from the marker itself.
  Action other;
  other.name = "step a|var::none|";
  other.needs_interpolation = true;
  auto out = run_sync(interpolate_action(std::make_shared<const Action>(other), context, false));
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)->name, "step null");
}

}  // namespace
