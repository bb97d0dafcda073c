// Field documentation read back from the assertions of request-checking actions: which action
// and assertions are read, the order of the rules after swap removal, what is hidden, and the
// description and Markdown bullet texts.

#include "http_server/docs_fields.hpp"

#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "core/json_write.hpp"
#include "docs_support.hpp"

namespace corvane::http_server::testing {
namespace {

std::vector<std::string> names_of(const std::vector<FieldEntry>& fields) {
  std::vector<std::string> names;
  for (const auto& field : fields) names.push_back(field.name);
  return names;
}

TEST(DocsFields, FieldsOfTheFirstActionWithTheMarker) {
  auto config = read_fixture("docs_fields.yaml");
  struct Case {
    std::string interface, marker;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"markers", "a|body", {"email"}},
      {"markers", "a|body|||", {"email"}},
      {"markers", "a|headers", {"x-key"}},
      {"markers", "a|params", {}},
      {"first_only", "a|body", {}},
      // jq wins over value; leading dots go; a pointer alone, a jq filter or a name that comes
      // out empty gives no field; a repeated name gives an entry each time.
      {"names", "a|body", {"user.name", "picked", "twice", "twice"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(names_of(marker_action_fields(interface_of(*config, c.interface), c.marker)),
              c.names)
        << c.interface << " " << c.marker;
  }
  EXPECT_TRUE(input_matches_marker("A|BODY|", "a|body"));
  EXPECT_FALSE(input_matches_marker("a|body::email|", "a|body"));
  EXPECT_FALSE(input_matches_marker(" a|body", "a|body"));
}

TEST(DocsFields, DescriptionsAndBullets) {
  auto config = read_fixture("docs_fields.yaml");
  auto fields = marker_action_fields(interface_of(*config, "rules"), "a|body");
  struct Case {
    std::string name;
    bool required;
    std::string description;
    std::string bullet;
  };
  const std::string yaml_open = "\n\n  ```yaml\n";
  const std::string yaml_close = "\n  ```";
  const Case cases[] = {
      {"email", true, "must be an e-mail address\nis_email: true\nis_not_empty: true",
       "- `email` *(required)* \xE2\x80\x94 must be an e-mail address" + yaml_open +
           "  is_email: true\n  is_not_empty: true" + yaml_close},
      // A false rule is no rule: the bullet is its head alone.
      {"flag", false, "a switch", "- `flag` \xE2\x80\x94 a switch"},
      // The settings of secret-bearing checks never show, only that they apply; an absent member
      // has nothing to verify, so it is required.
      {"token", true, "is_valid_jwt: true",
       "- `token` *(required)*" + yaml_open + "  is_valid_jwt: true" + yaml_close},
      {"signature", true, "is_valid_hmac: true",
       "- `signature` *(required)*" + yaml_open + "  is_valid_hmac: true" + yaml_close},
      {"code", true, "is_valid_totp: true",
       "- `code` *(required)*" + yaml_open + "  is_valid_totp: true" + yaml_close},
      {"kind", false, "contains: allowed: a, 2, true | disallowed: b",
       "- `kind`" + yaml_open +
           "  contains:\n    allowed:\n    - a\n    - 2\n    - true\n    disallowed:\n    - b" +
           yaml_close},
      // An empty description is the base text (the message is not used); nulls inside objects
      // go at any depth, false values and arrays stay.
      {"shape", true,
       R"(is_equal_to: {"keep":1,"nested":{"off":false,"list":[null,{"gone":null}]}})",
       "- `shape` *(required)*" + yaml_open +
           "  is_equal_to:\n    keep: 1\n    nested:\n      \"off\": false\n      list:\n"
           "      - null\n      - gone: null" +
           yaml_close},
      {"range", true, "is_between: {\"min\":1.0,\"max\":5.5}\nis_not_null: true",
       "- `range` *(required)*" + yaml_open +
           "  is_between:\n    min: 1.0\n    max: 5.5\n  is_not_null: true" + yaml_close},
      {"plain", false, "just a note", "- `plain` \xE2\x80\x94 just a note"},
      {"bare", false, "", "- `bare`"},
      // Reporting keys (name, http_code_on_error) are no rules; a plain list is compact JSON.
      // Texts YAML would read as something else ("y", "off") are quoted.
      {"plain_contains", false, R"(not_contains: ["x","y"])",
       "- `plain_contains`" + yaml_open + "  not_contains:\n  - x\n  - \"y\"" + yaml_close},
  };
  ASSERT_EQ(fields.size(), std::size(cases));
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const auto& c = cases[i];
    ASSERT_EQ(fields[i].name, c.name);
    const config::Test& test = *fields[i].test;
    EXPECT_EQ(field_is_required(test), c.required) << c.name;
    EXPECT_EQ(describe_field_rules(test), c.description) << c.name;
    EXPECT_EQ(body_field_bullet(fields[i].name, test), c.bullet) << c.name;
    const std::string rules = json::to_text(documented_rules(test));
    for (const char* secret : {"do-not-show", "HS256", "issuer", "{{body}}"}) {
      EXPECT_EQ(rules.find(secret), std::string::npos) << c.name;
    }
  }
}

TEST(DocsFields, RuleLines) {
  struct Case {
    std::string key, value, line;
  };
  const Case cases[] = {
      {"regex", R"("^a+$")", R"(regex: "^a+$")"},
      {"is_in", R"([1,"b"])", R"(is_in: [1,"b"])"},
      {"contains", R"({"allowed":["a",2,true,null,{"k":1}]})",
       R"(contains: allowed: a, 2, true, null, {"k":1})"},
      {"not_contains", R"({"disallowed":["b"]})", "not_contains: disallowed: b"},
      // Neither list: the compact JSON line.
      {"contains", R"({"values":[1],"at_least":1})", R"(contains: {"values":[1],"at_least":1})"},
      {"contains", R"({"allowed":"a"})", R"(contains: {"allowed":"a"})"},
      {"is_equal_to", R"({"allowed":["a"]})", R"(is_equal_to: {"allowed":["a"]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rule_line(c.key, boost::json::parse(c.value)), c.line) << c.key << c.value;
  }
}

}  // namespace
}  // namespace corvane::http_server::testing
