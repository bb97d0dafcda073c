/*
 * Checks two ways of meeting a missing optional input: the require helpers answer with an error
 * carrying a fixed message, and the default helpers put a fixed value in its place. Both tests
 * turn on the same distinction, that absent is not the same as empty: an empty text or an empty
 * object counts as given and comes back as it is.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "core/fallbacks.hpp"
#include "core/json_write.hpp"

namespace {

namespace json = boost::json;

TEST(Fallbacks, EncKeyAndTag) {
  EXPECT_EQ(corvane::require_enc_key(std::optional<std::string_view>("k1")).value(), "k1");
  EXPECT_EQ(corvane::require_enc_key(std::optional<std::string_view>()).error(),
            "missing or invalid enc_key field");
  EXPECT_EQ(corvane::require_enc_tag(std::optional<std::string_view>()).error(),
            "missing or invalid enc_tag field");

  // From a record: missing and non-text members count as absent; an empty text is present.
  const json::object record{{"enc_key", 5}, {"enc_tag", ""}};
  // The number 5 under enc_key gives the same error as no member at all, so the message does not
  // tell a wrong type from a missing field.
  EXPECT_EQ(corvane::require_enc_key(record).error(), "missing or invalid enc_key field");
  EXPECT_EQ(corvane::require_enc_tag(record).value(), "");
  EXPECT_EQ(corvane::require_enc_tag(json::object{}).error(), "missing or invalid enc_tag field");
  EXPECT_EQ(corvane::require_enc_key(json::object{{"enc_key", "abc"}}).value(), "abc");
}

TEST(Fallbacks, DefaultsOnlyWhenAbsent) {
  EXPECT_EQ(corvane::default_environment(std::nullopt), "production");
  EXPECT_EQ(corvane::default_environment("staging"), "staging");
  EXPECT_EQ(corvane::default_environment(""), "");

  using corvane::json::to_text;
  EXPECT_EQ(to_text(corvane::default_type_none_object(std::nullopt)), R"({"type":"none"})");
  EXPECT_EQ(to_text(corvane::default_empty_tests_object(std::nullopt)), R"({"tests":[]})");
  EXPECT_EQ(to_text(corvane::default_forbidden_error_object(std::nullopt)),
            R"({"error":"forbidden"})");

  const json::object given{{"type", "bearer"}, {"token", "t"}};
  EXPECT_EQ(corvane::default_type_none_object(given), given);
  // An empty object counts as given. Were it taken for absent, the result would be {"tests":[]}.
  EXPECT_EQ(corvane::default_empty_tests_object(json::object{}), json::object{});
  EXPECT_EQ(corvane::default_forbidden_error_object(json::object{{"msg", "no"}}),
            (json::object{{"msg", "no"}}));
}

}  // namespace
