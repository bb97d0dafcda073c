/*
 * Checks the JSON forms of the cache messages in both directions: requests and node responses are
 * read from an object or an array, node responses and organization statistics are written as text.
 * The readers return either the message or an error text, and the tests compare that text exactly,
 * so a change of wording fails them. Written output is also compared as text, which fixes key
 * order and number format.
 */
#include "records/cache_messages.hpp"

#include <cmath>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace corvane::records {
namespace {

// Parsing throws on malformed JSON before the reader runs, so the cases hold valid JSON and test
// the reader's own errors.
std::expected<MultiNodeCacheRequest, std::string> read(std::string_view text) {
  return deserialize_multi_node_cache_request_from_value(boost::json::parse(text));
}

TEST(MultiNodeCacheRequestReader, ObjectAndArrayForms) {
  struct Case {
    const char* json;
    std::optional<std::uint64_t> limit;
  } ok[] = {
      {R"({"org_uuid":"o1","cache_key":"k"})", std::nullopt},
      {R"({"org_uuid":"o1","cache_key":"k","limit":null,"node":"x"})", std::nullopt},
      {R"({"org_uuid":"o1","cache_key":"k","limit":10})", 10},
      {R"(["k","o1",null])", std::nullopt},
      {R"(["k","o1",18446744073709551615])", 18446744073709551615ULL},
  };
  for (const auto& c : ok) {
    auto r = read(c.json);
    ASSERT_TRUE(r) << c.json << ": " << r.error();
    EXPECT_EQ(r->cache_key, "k");
    EXPECT_EQ(r->org_uuid, "o1");
    EXPECT_EQ(r->limit ? std::optional(r->limit->value) : std::nullopt, c.limit) << c.json;
  }
}

TEST(MultiNodeCacheRequestReader, Failures) {
  struct Case {
    const char* json;
    const char* message;
  } bad[] = {
      {R"({"org_uuid":"o1","cache_key":"k","limit":-1})", "invalid value: integer `-1`, expected usize"},
      {R"({"org_uuid":"o1","cache_key":"k","limit":2.5})", "invalid type: floating point `2.5`, expected usize"},
      {R"({})", "missing field `cache_key`"},
      {R"({"cache_key":"k"})", "missing field `org_uuid`"},
      {R"({"cache_key":1,"org_uuid":"o"})", "invalid type: integer `1`, expected a string"},
      {R"(["k","o1"])", "invalid length 2, expected struct MultiNodeCacheRequest with 3 elements"},
      {R"(["k","o1",null,4])", "invalid length 4, expected fewer elements in array"},
      {R"("text")", "invalid type: string \"text\", expected struct MultiNodeCacheRequest"},
      {R"(null)", "invalid type: null, expected struct MultiNodeCacheRequest"},
  };
  for (const auto& c : bad) {
    auto r = read(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error(), c.message) << c.json;
  }
}

TEST(CacheMessageWriters, NodeResponseAndOrgStats) {
  // Messages are raw bytes and are written as number arrays: "hi" becomes [104,105] and the empty
  // one []. An absent error is written as null, not left out.
  NodeCacheResponse response{"node-a", {{'h', 'i'}, {}}, true, std::nullopt};
  std::string out;
  ASSERT_TRUE(serialize_node_cache_response_to_json(response, out));
  EXPECT_EQ(out, R"({"worker":"node-a","messages":[[104,105],[]],"success":true,"error":null})");
  // The keys come in another order with one unknown, and the missing error reads as none.
  auto back = deserialize_node_cache_response_from_value(
      boost::json::parse(R"({"success":false,"messages":[],"worker":"w","extra":1})"));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->worker, "w");
  EXPECT_FALSE(back->error);
  auto array = deserialize_node_cache_response_from_value(
      boost::json::parse(R"(["w",[[97,98,99]],true,"e"])"));
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->messages, (std::vector<std::vector<std::uint8_t>>{{97, 98, 99}}));

  // JSON has no NaN, so the hit rate is written as null.
  OrgCacheStats stats{"o", 1, 2, 3, 4, false, std::nan(""), 5, 0.75};
  out.clear();
  ASSERT_TRUE(serialize_org_cache_stats_to_json(stats, out));
  EXPECT_EQ(out,
            R"({"org_uuid":"o","total_size_bytes":1,"total_keys":2,"total_entries":3,)"
            R"("last_activity_timestamp":4,"is_system_org":false,"hit_rate":null,)"
            R"("total_requests":5,"cache_efficiency_score":0.75})");
  stats.hit_rate = 1.0;
  stats.cache_efficiency_score = 1e21;
  out.clear();
  ASSERT_TRUE(serialize_org_cache_stats_to_json(stats, out));
  // A whole number keeps its decimal point as a double. The comma, and the brace below, are part
  // of the searched text so that a longer number such as 1.05 cannot match.
  EXPECT_NE(out.find(R"("hit_rate":1.0,)"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("cache_efficiency_score":1e21})"), std::string::npos) << out;
}

}  // namespace
}  // namespace corvane::records
