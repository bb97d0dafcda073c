#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "postgres/pg_params.hpp"
#include "postgres/pg_pool.hpp"
#include "postgres/pg_to_json.hpp"
#include "postgres/pg_types.hpp"

namespace corvane::postgres {
namespace {

namespace bj = boost::json;

std::string hex(const std::string& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

TEST(PgParams, VectorEncodingAndRefusals) {
  const PgParamType vector{16400, "vector"};
  EXPECT_EQ(pg_param_format(vector), PgFormat::Binary);
  EXPECT_EQ(pg_param_format({oid::kText, "text"}), PgFormat::Text);
  std::string out;
  ASSERT_TRUE(json_to_pg_param(bj::parse("[1,2.5,3]"), vector, out));
  EXPECT_EQ(hex(out), "000300003f8000004020000040400000");
  out.clear();
  ASSERT_TRUE(json_to_pg_param(bj::parse("[]"), vector, out));
  EXPECT_EQ(hex(out), "00000000");
  out.clear();
  EXPECT_EQ(json_to_pg_param(bj::parse("[1,null]"), vector, out).error(),
            "vector element is not a number");
  EXPECT_EQ(json_to_pg_param(bj::value("x"), vector, out).error(),
            "expected array param for vector");
  EXPECT_EQ(*json_to_pg_param(nullptr, vector, out), PgParamWritten::Null);

  out.clear();
  ASSERT_TRUE(json_to_pg_param(bj::parse("[1,null]"), {oid::kInt4Array, ""}, out));
  // one dimension, has-NULL 1, int4, length 2, lower bound 1, then 4:1 and -1
  EXPECT_EQ(hex(out), "00000001000000010000001700000002000000010000000400000001ffffffff");
  EXPECT_EQ(debug_text(PgParam{bj::parse("[1,\"a\"]")}), "PgParam([1,\"a\"])");
}

TEST(PgParams, FallbackTypesFromValues) {
  std::vector<bj::value> params{nullptr, true, 5, -5, 1.5, "s", bj::parse("{}"),
                                bj::parse("[null,2]"), bj::parse("[1.5,1]"), bj::parse("[true]"),
                                bj::parse("[\"a\",1]"), bj::parse("[]"), bj::parse("[null]")};
  EXPECT_EQ(fallback_param_types(params),
            (std::vector<std::uint32_t>{25, 16, 20, 20, 701, 25, 3802, 1016, 1022, 1000, 1009,
                                        1009, 1009}));
  for (const char* on : {"1", " on ", "YES", "True"}) EXPECT_TRUE(fallback_switch_value(on)) << on;
  for (const char* off : {"", "0", "enabled", "\xff"}) EXPECT_FALSE(fallback_switch_value(off));
  EXPECT_FALSE(fallback_switch_value(nullptr));
}

TEST(PgVector, PayloadReading) {
  const std::uint8_t ok[] = {0, 2, 0, 0, 0x3f, 0x80, 0, 0, 0x40, 0x20, 0, 0};
  EXPECT_EQ(read_pg_vector(ok)->values, (std::vector<double>{1.0, 2.5}));
  const std::uint8_t truncated[] = {0, 2, 0, 0, 0x3f, 0x80, 0, 0, 0x40};
  EXPECT_EQ(read_pg_vector(truncated).error(), "vector payload truncated");
  const std::uint8_t short_[] = {0, 2};
  EXPECT_EQ(read_pg_vector(short_).error(), "vector payload too short");
  const PgColumnType vector{16400, "vector", false};
  EXPECT_EQ(pg_value_to_json(vector, std::nullopt), bj::value(nullptr));
  EXPECT_EQ(pg_value_to_json(vector, std::span<const std::uint8_t>(ok)), bj::parse("[1.0,2.5]"));
}

}  // namespace
}  // namespace corvane::postgres
