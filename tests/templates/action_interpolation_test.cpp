#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "config/types/action.hpp"
#include "templates/action_interpolation.hpp"
#include "run_sync.hpp"

namespace {

using namespace corvane::templates;
using corvane::config::Action;
using corvane::templates::testing::run_sync;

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
  EXPECT_EQ(run_sync(interpolate_action(shared, context, false))->get(), shared.get());
  a.needs_interpolation = true;
  shared = std::make_shared<const Action>(a);
  EXPECT_EQ(run_sync(interpolate_action(shared, context, true))->get(), shared.get());
}

}  // namespace
