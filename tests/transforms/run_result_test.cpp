// The run-machinery helpers: the JSON form of a finished run, exit-code expectations, data-type
// names and the marker test.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "transforms/run_result.hpp"

namespace corvane::transforms {
namespace {

TEST(InterfaceResultJson, MembersInOrderNullsAndAbsentInterface) {
  InterfaceResult r;
  r.start_time = 1999;  // milliseconds; the record holds whole seconds
  r.end_time = 2000;
  r.data = boost::json::parse(R"({"b":1,"a":"x\u0001\"y"})");
  r.run_uuid = *parse_uuid("00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_EQ(write_interface_result_json(r),
            R"({"start_time":1,"end_time":2,"http_code":null,"data":{"b":1,"a":"x\u0001\"y"},)"
            R"("headers":null,"run_uuid":"00112233-4455-6677-8899-aabbccddeeff"})");
  r.http_code = 201;
  r.headers = boost::json::object{{"x-a", "1"}};
  r.interface_name = "orders";
  EXPECT_EQ(write_interface_result_json(r),
            R"({"start_time":1,"end_time":2,"http_code":201,"data":{"b":1,"a":"x\u0001\"y"},)"
            R"("headers":{"x-a":"1"},"run_uuid":"00112233-4455-6677-8899-aabbccddeeff",)"
            R"("interface":"orders"})");
}

TEST(RunContext, StartsEmptyWithStatus200) {
  auto name = std::make_shared<const std::string>("cfg");
  auto ctx = new_run_context(nullptr, 42, name, nullptr);
  EXPECT_EQ(ctx->run_value, 42u);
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
  EXPECT_TRUE(exit_expectation_matches(std::nullopt, 0));
  EXPECT_FALSE(exit_expectation_matches(std::nullopt, 1));
  EXPECT_TRUE(exit_expectation_matches(ExitExpectation(std::int64_t{3}), 3));
  EXPECT_FALSE(exit_expectation_matches(ExitExpectation(std::int64_t{3}), 0));
  EXPECT_TRUE(exit_expectation_matches(ExitExpectation(std::vector<std::int64_t>{1, 2}), 2));
  EXPECT_FALSE(exit_expectation_matches(ExitExpectation(std::vector<std::int64_t>{}), 0));
  EXPECT_TRUE(exit_expectation_matches(ExitExpectation(std::string("  ANY ")), 137));
  EXPECT_FALSE(exit_expectation_matches(ExitExpectation(std::string("all")), 0));
}

TEST(DataTypeNames, FirstMatchingFamilyWins) {
  using config::DataType;
  EXPECT_EQ(classify_data_type("XML"), DataType::Xml);
  EXPECT_EQ(classify_data_type("jsonl"), DataType::Ndjson);
  EXPECT_EQ(classify_data_type("application/x-ndjson"), DataType::Ndjson);
  EXPECT_EQ(classify_data_type("application/json; charset=utf-8"), DataType::Json);
  EXPECT_EQ(classify_data_type("text/csv"), DataType::Csv);
  EXPECT_EQ(classify_data_type("text/plain"), DataType::Text);
}

TEST(InterpolationMarker, OpeningLetterBeforeABar) {
  EXPECT_TRUE(has_interpolation_marker("a|"));
  EXPECT_TRUE(has_interpolation_marker("x i|y|"));
  EXPECT_FALSE(has_interpolation_marker("|a"));
  EXPECT_FALSE(has_interpolation_marker("A|"));
  EXPECT_FALSE(has_interpolation_marker("a"));
}

}  // namespace
}  // namespace corvane::transforms
