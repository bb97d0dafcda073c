#include <optional>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "config/model/record.hpp"
#include "postgres/pg_query_as.hpp"

namespace corvane::postgres {

#define PG_ROW_FIELDS(F)                \
  F(std::string, name, )                \
  F(std::optional<std::int64_t>, n, )
struct PgRow {
  CORVANE_RECORD_FIELDS(PG_ROW_FIELDS)
};
CORVANE_RECORD_INFO(PgRow, PG_ROW_FIELDS, .skip_unknown())

namespace {

TEST(PgQueryAs, ListOptionalAndRecordTargets) {
  const auto rows = boost::json::parse(R"([{"name":"a","n":1},{"name":"b","n":null}])").as_array();
  auto list = rows_as<std::vector<PgRow>>(rows);
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].name, "b");

  auto one = rows_as<PgRow>(rows);  // the first row; the others are ignored
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(one->name, "a");
  EXPECT_EQ(one->n, 1);

  const boost::json::array none;
  auto empty_list = rows_as<std::vector<PgRow>>(none);
  ASSERT_TRUE(empty_list);
  EXPECT_TRUE(empty_list->empty());
  auto absent = rows_as<std::optional<PgRow>>(none);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  EXPECT_FALSE(rows_as<PgRow>(none));  // a record from null: the reader's message

  auto missing = rows_as<PgRow>(boost::json::parse(R"([{"n":1}])").as_array());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("name"), std::string::npos) << missing.error();
}

}  // namespace
}  // namespace corvane::postgres
