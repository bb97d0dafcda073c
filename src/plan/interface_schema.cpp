/*
 * Derives JSON Schema documents for an interface's input and output from its configuration. On the
 * input side a declared schema wins; otherwise the assertion tests on the body and the parameters
 * are read one by one, each giving a field name, a required flag and a rule object that are merged
 * into one object schema. On the output side a declared schema wins, then an example, whose shape
 * is walked recursively. The functions keep no state between calls and only read the interface, so
 * they can be called in any order.
 */
#include "plan/interface_schema.hpp"

#include <set>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/unicode_text.hpp"

namespace corvane::plan {
namespace {

// An unset switch counts the same as one set to false.
bool is_true(const std::optional<bool>& b) { return b.value_or(false); }

// The input with white space trimmed at both ends and every trailing "|" removed.
std::string_view input_key(std::string_view input) {
  // The trim comes first so that a "|" followed by blanks is still at the end when the loop looks:
  // "a|body| " becomes "a|body|" and then "a|body". The result is a view into the caller's text
  // and must not outlive it.
  input = text::trim_unicode_whitespace(input);
  while (input.ends_with('|')) input.remove_suffix(1);
  return input;
}

// A bound's value when it is a non-negative integer.
std::optional<std::uint64_t> bound(const std::optional<boost::json::value>& v) {
  if (!v) return std::nullopt;
  // Boost.JSON parses an integer that fits into int64 as int64 and uses uint64 only above that
  // range, so both kinds have to be accepted. A negative number, a fraction such as 2.5 or a text
  // gives no bound.
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

void add_enum(boost::json::object& out, const config::ContainOptions& contains) {
  boost::json::array values;
  if (const auto* any = std::get_if<config::ContainsAny>(&contains)) {
    // Without an allowed list the array stays empty and no enum is written.
    if (any->allowed) values = boost::json::array(any->allowed->begin(), any->allowed->end());
  } else if (const auto* adv = std::get_if<config::ContainsAdv>(&contains)) {
    values = boost::json::array(adv->values.begin(), adv->values.end());
  } else {
    const auto& standard = std::get<boost::json::value>(contains);
    if (standard.is_array()) {
      values = standard.get_array();
    } else {
      // A single value becomes a list of one, because enum takes an array: "red" gives ["red"].
      values.push_back(standard);
    }
  }
  // An empty enum would admit no value at all, so the keyword is left out instead.
  if (!values.empty()) out["enum"] = std::move(values);
}

// A bound given as a text does not count, so an ordering test against a text leaves the field's
// type alone.
bool numeric_bound(const std::optional<boost::json::value>& v) { return v && v->is_number(); }

// The JSON type of the value a test checks, as its checks measure it: declared by a kind switch
// or `data_type`, else a number when an ordering test compares it with a number (without
// `data_type` an ordering test fails on a text), else a text.
std::string_view checked_type(const config::Test& test) {
  // The order decides when several switches are set: a test with both is_array and is_uuid
  // describes a list, and field_rule_schema relies on this when it leaves out the format.
  if (is_true(test.is_array)) return "array";
  if (is_true(test.is_uuid) || test.is_valid_jwt) return "string";
  if (is_true(test.is_number)) return "number";
  if (is_true(test.is_string)) return "string";
  if (is_true(test.is_boolean)) return "boolean";
  if (is_true(test.is_object)) return "object";
  if (test.data_type) {
    // Blanks and letter case are ignored, so " Number " gives "number". The returned view points
    // at the literal in the list, not at the test's own text, so it stays valid after the test is
    // gone.
    const std::string_view declared = text::trim_unicode_whitespace(*test.data_type);
    for (std::string_view type : {"number", "string", "array", "object"}) {
      if (text::equals_ascii_nocase(declared, type)) return type;
    }
  }
  if (numeric_bound(test.is_greater_than) || numeric_bound(test.is_greater_than_or_equal_to) ||
      numeric_bound(test.is_less_than) || numeric_bound(test.is_less_than_or_equal_to)) {
    return "number";
  }
  return "string";
}

bool is_name_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

// May return text.size(), so callers test the position before they read from it.
std::size_t skip_blanks(std::string_view text, std::size_t at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  return at;
}

// The end of the jq string that opens at `at`, none when it does not close or interpolates.
std::optional<std::size_t> after_string(std::string_view text, std::size_t at) {
  // Starts behind the opening quote. A backslash skips the character after it, so an escaped quote
  // does not end the string, while "\(" opens an interpolation whose value is not known from the
  // text.
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      if (i + 1 < text.size() && text[i + 1] == '(') return std::nullopt;
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return std::nullopt;
}

// The end of the index that opens at `at` ("["): a whole number or a string between brackets.
std::optional<std::size_t> after_index(std::string_view text, std::size_t at) {
  std::size_t i = skip_blanks(text, at + 1);
  if (i < text.size() && text[i] == '"') {
    auto end = after_string(text, i);
    if (!end) return std::nullopt;
    i = *end;
  } else {
    if (i < text.size() && text[i] == '-') ++i;
    const std::size_t digits = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    // At least one digit is needed, which turns away "[]", an iteration, and "[-]".
    if (i == digits) return std::nullopt;
  }
  i = skip_blanks(text, i);
  // Anything but the closing bracket here makes it no plain index: in "[1:2]" the digits end at
  // ":", so the slice is refused.
  if (i >= text.size() || text[i] != ']') return std::nullopt;
  return i + 1;
}

// Whether a jq text only walks down to one member: names, quoted names and indexes after the
// leading "." characters, each optionally marked `?`. A pipe, an operator, a call, an iteration
// or a slice makes it a filter.
bool is_jq_path(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == '.') ++i;
  if (i == 0) return false;
  // True while a dot still waits for its name. Names and quoted names are accepted only in that
  // state, so two names cannot follow each other without a dot.
  bool after_dot = true;
  while (i < text.size()) {
    const char c = text[i];
    std::optional<std::size_t> next;
    if (after_dot && is_name_start(c)) {
      next = i + 1;
      while (*next < text.size() && is_name_char(text[*next])) ++*next;
    } else if (after_dot && c == '"') {
      next = after_string(text, i);
    } else if (c == '[') {
      // An index may follow a dot or a finished step, so both ".[0]" and ".a[0]" pass.
      next = after_index(text, i);
    } else if (!after_dot && (c == '.' || c == '?')) {
      i += 1;
      // A dot opens the next step, while "?" leaves the current one finished. In ".a?.b" the state
      // goes from false after "a" through "?" to true at the second dot, and back to false after
      // "b".
      after_dot = c == '.';
      continue;
    }
    // No branch took the character, or its string or index was malformed. In ".a | length" the
    // blank after "a" ends up here.
    if (!next) return false;
    i = *next;
    after_dot = false;
  }
  // A path that ends on a dot has no last step, so "." and ".a." are both refused.
  return !after_dot;
}

}  // namespace

// A non-empty jq takes precedence over the value, and one that is a filter gives no name rather
// than falling back to the value. Callers skip a test without a name.
std::optional<std::string> field_name(const config::Test& test) {
  if (test.jq && !test.jq->empty()) {
    const std::string_view jq = text::trim_unicode_whitespace(*test.jq);
    if (!is_jq_path(jq)) return std::nullopt;
    // The position is never npos, because is_jq_path accepts only texts with a step behind the
    // leading dots. ".user.name" gives "user.name", one flat name and not a nested one.
    return std::string(jq.substr(jq.find_first_not_of('.')));
  }
  if (!test.value || test.value->empty() || *test.value == "count()") return std::nullopt;
  return *test.value;
}

// Switches count only when true, while comparisons count as soon as they are present, whatever
// their value. A test with nothing but a regex or a contains list leaves its field optional.
bool field_is_required(const config::Test& test) {
  // Checks of a kind, a form, a value or an order: an absent member is none of them.
  return is_true(test.is_not_null) || is_true(test.is_not_empty) || test.is_equal_to ||
         test.is_less_than || test.is_less_than_or_equal_to || test.is_greater_than ||
         test.is_greater_than_or_equal_to || test.is_between || test.is_in || test.is_before ||
         test.is_after || test.is_on_or_before || test.is_on_or_after || test.is_same_time_as ||
         is_true(test.is_uuid) || is_true(test.is_array) || is_true(test.is_string) ||
         is_true(test.is_number) || is_true(test.is_boolean) || is_true(test.is_object) ||
         is_true(test.is_date) || is_true(test.is_email) || is_true(test.is_url) ||
         is_true(test.is_ip) || is_true(test.is_authorization) ||
         static_cast<bool>(test.is_valid_jwt) || static_cast<bool>(test.is_valid_hmac) ||
         static_cast<bool>(test.is_valid_totp);
}

boost::json::value field_rule_schema(const config::Test& test) {
  boost::json::object out;
  const std::string_view type = checked_type(test);
  out["type"] = type;
  // These conditions follow the order in checked_type: a list gets no format, and uuid goes before
  // jwt.
  if (!is_true(test.is_array) && is_true(test.is_uuid)) {
    out["format"] = "uuid";
  } else if (!is_true(test.is_array) && test.is_valid_jwt) {
    out["format"] = "jwt";
  }
  if (test.contains) add_enum(out, *test.contains);
  if (test.regex) out["pattern"] = *test.regex;
  if (type == "number") {
    // The compared value's own bounds, as given.
    if (numeric_bound(test.is_greater_than)) out["exclusiveMinimum"] = *test.is_greater_than;
    if (numeric_bound(test.is_greater_than_or_equal_to))
      out["minimum"] = *test.is_greater_than_or_equal_to;
    if (numeric_bound(test.is_less_than)) out["exclusiveMaximum"] = *test.is_less_than;
    if (numeric_bound(test.is_less_than_or_equal_to))
      out["maximum"] = *test.is_less_than_or_equal_to;
  } else if (type != "boolean") {
    // A text's length, a list's or an object's size.
    const std::string_view min_key = type == "array"    ? "minItems"
                                     : type == "object" ? "minProperties"
                                                        : "minLength";
    const std::string_view max_key = type == "array"    ? "maxItems"
                                     : type == "object" ? "maxProperties"
                                                        : "maxLength";
    // Lengths and sizes are whole numbers, so a strict bound moves by one to become inclusive:
    // greater than 3 gives a minimum of 4. When both forms are set, the inclusive one is written
    // later and replaces it.
    if (auto n = bound(test.is_greater_than)) out[min_key] = *n + 1;
    if (auto n = bound(test.is_greater_than_or_equal_to)) out[min_key] = *n;
    // Less than 5 gives a maximum of 4. Zero stays zero, because subtracting one from an unsigned
    // zero would wrap to a huge maximum.
    if (auto n = bound(test.is_less_than)) out[max_key] = *n == 0 ? 0 : *n - 1;
    if (auto n = bound(test.is_less_than_or_equal_to)) out[max_key] = *n;
  }
  // Has to run after the bounds, since it fills minLength only where none of them did.
  if (type == "string" && is_true(test.is_not_empty) && !out.contains("minLength"))
    out["minLength"] = 1;
  if (test.semver_matches) out["x-semver"] = *test.semver_matches;
  return out;
}

boost::json::value accepted_schema(const config::Interface& interface) {
  // The declared schema is returned whole; nothing from the tests is merged into it.
  if (interface.accepts && interface.accepts->schema) return *interface.accepts->schema;
  return input_schema(interface);
}

boost::json::value input_schema(const config::Interface& interface) {
  boost::json::object properties;
  boost::json::array required;
  // Shared by both sources, so a name required by the body and by the parameters is listed once,
  // as JSON Schema demands of required.
  std::set<std::string> required_names;
  // The body comes first, so its rule for a name wins over one from the parameters.
  for (std::string_view source : {"a|body", "a|params"}) {
    const config::Action* reader = nullptr;
    for (const auto& action : interface.actions) {
      if (action.input && input_key(*action.input) == source) {
        // Only the first action that reads the source counts. If that one has no tests, the source
        // adds nothing, even when a later action on the same input has some.
        reader = &action;
        break;
      }
    }
    if (!reader || !reader->assert_ || !reader->assert_->tests) continue;
    for (const auto& test : *reader->assert_->tests) {
      auto name = field_name(test);
      if (!name || name->empty()) continue;
      // A request without the member fails at any of its tests that requires it.
      if (field_is_required(test) && !required_names.contains(*name)) {
        required_names.insert(*name);
        required.emplace_back(*name);
      }
      // The first test of a name fixes its rule, but the required check above still sees the later
      // ones. With a regex test and then an is_not_null test on "code", the property keeps the
      // pattern and "code" becomes required.
      if (properties.contains(*name)) continue;
      boost::json::value field = field_rule_schema(test);
      if (test.description && !test.description->empty()) {
        field.as_object()["description"] = *test.description;
      }
      properties[*name] = std::move(field);
    }
  }
  boost::json::object out;
  out["type"] = "object";
  // Empty parts are left out, so an interface without usable tests yields just {"type": "object"}.
  if (!properties.empty()) out["properties"] = std::move(properties);
  if (!required.empty()) out["required"] = std::move(required);
  return out;
}

std::optional<boost::json::value> interface_output_schema(const config::Interface& interface) {
  // A produces block with neither schema nor example falls through to the response example.
  if (interface.produces) {
    if (interface.produces->schema) return *interface.produces->schema;
    if (interface.produces->example) return schema_from_example(*interface.produces->example);
  }
  if (interface.response_example) return schema_from_example(*interface.response_example);
  return std::nullopt;
}

// Recurses once per nesting level. Object members are described but not marked as required, since
// one example cannot tell which of them may be missing.
boost::json::value schema_from_example(const boost::json::value& example) {
  boost::json::object out;
  switch (example.kind()) {
    case boost::json::kind::null: out["type"] = "null"; break;
    case boost::json::kind::bool_: out["type"] = "boolean"; break;
    case boost::json::kind::double_: out["type"] = "number"; break;
    case boost::json::kind::int64:
    case boost::json::kind::uint64: out["type"] = "integer"; break;
    case boost::json::kind::string: out["type"] = "string"; break;
    case boost::json::kind::array:
      out["type"] = "array";
      // The first element stands for all of them: [1, "a"] gives items of type integer. An empty
      // list says nothing about its elements and gets no items.
      if (!example.get_array().empty()) out["items"] = schema_from_example(example.get_array()[0]);
      break;
    case boost::json::kind::object: {
      out["type"] = "object";
      boost::json::object properties;
      for (const auto& member : example.get_object()) {
        properties[member.key()] = schema_from_example(member.value());
      }
      out["properties"] = std::move(properties);
      break;
    }
  }
  return out;
}

}  // namespace corvane::plan
