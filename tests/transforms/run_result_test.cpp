// The run-machinery helpers: a fresh run context, exit-code expectations, data-type names and the
// marker test.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "transforms/run_result.hpp"

namespace corvane::transforms {
namespace {

TEST(RunContext, StartsEmptyWithStatus200) {
  auto name = std::make_shared<const std::string>("cfg");
  auto ctx = new_run_context(nullptr, 42, name, nullptr);
  EXPECT_EQ(ctx->run_value, 42u);
  // Shared pointers compare by address, so the context must hold the very same name object, not an
  // equal copy.
  EXPECT_EQ(ctx->config_name, name);
  ASSERT_NE(ctx->results, nullptr);
  EXPECT_TRUE(ctx->results->empty());
  EXPECT_EQ(ctx->response_status, 200);
  EXPECT_EQ(ctx->actions_completed, 0u);
  // Each run gets its own results record.
  EXPECT_NE(new_run_context(nullptr, 42, name, nullptr)->results, ctx->results);
}

TEST(ExitExpectation, CodesListsAndAny) {
  using config::ExitExpectation;
  // With no expectation given, exit code 0 is the one that passes.
  EXPECT_TRUE(exit_expectation_matches(std::nullopt, 0));
  EXPECT_FALSE(exit_expectation_matches(std::nullopt, 1));
  EXPECT_TRUE(exit_expectation_matches(ExitExpectation(std::int64_t{3}), 3));
  EXPECT_FALSE(exit_expectation_matches(ExitExpectation(std::int64_t{3}), 0));
  EXPECT_TRUE(exit_expectation_matches(ExitExpectation(std::vector<std::int64_t>{1, 2}), 2));
  // An empty list accepts no code, not even 0, and so differs from having no expectation.
  EXPECT_FALSE(exit_expectation_matches(ExitExpectation(std::vector<std::int64_t>{}), 0));
  // The word is matched without regard to case or surrounding blanks; another word, such as "all"
  // below, matches nothing.
  EXPECT_TRUE(exit_expectation_matches(ExitExpectation(std::string("  ANY ")), 137));
  EXPECT_FALSE(exit_expectation_matches(ExitExpectation(std::string("all")), 0));
}

TEST(DataTypeNames, FirstMatchingFamilyWins) {
  using config::DataType;
  EXPECT_EQ(classify_data_type("XML"), DataType::Xml);
  EXPECT_EQ(classify_data_type("jsonl"), DataType::Ndjson);
  // This name contains "json" as well, so the newline-delimited family has to be tested before
  // plain JSON.
  EXPECT_EQ(classify_data_type("application/x-ndjson"), DataType::Ndjson);
  EXPECT_EQ(classify_data_type("application/json; charset=utf-8"), DataType::Json);
  EXPECT_EQ(classify_data_type("text/csv"), DataType::Csv);
  EXPECT_EQ(classify_data_type("text/plain"), DataType::Text);
}

TEST(InterpolationMarker, OpeningLetterBeforeABar) {
  // One lower-case letter directly before a bar is enough, anywhere in the text; no closing bar is
  // needed.
  EXPECT_TRUE(has_interpolation_marker("a|"));
  EXPECT_TRUE(has_interpolation_marker("x i|y|"));
  EXPECT_FALSE(has_interpolation_marker("|a"));
  EXPECT_FALSE(has_interpolation_marker("A|"));
  EXPECT_FALSE(has_interpolation_marker("a"));
}

}  // namespace
}  // namespace corvane::transforms
