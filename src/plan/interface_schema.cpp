#include "plan/interface_schema.hpp"

#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/unicode_text.hpp"

namespace corvane::plan {
namespace {

bool is_true(const std::optional<bool>& b) { return b.value_or(false); }

// The input with white space trimmed at both ends and every trailing "|" removed.
std::string_view input_key(std::string_view input) {
  input = text::trim_unicode_whitespace(input);
  while (input.ends_with('|')) input.remove_suffix(1);
  return input;
}

// A bound's value when it is a non-negative integer.
std::optional<std::uint64_t> bound(const std::optional<boost::json::value>& v) {
  if (!v) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

void add_enum(boost::json::object& out, const config::ContainOptions& contains) {
  boost::json::array values;
  if (const auto* any = std::get_if<config::ContainsAny>(&contains)) {
    if (any->allowed) values = boost::json::array(any->allowed->begin(), any->allowed->end());
  } else if (const auto* adv = std::get_if<config::ContainsAdv>(&contains)) {
    values = boost::json::array(adv->values.begin(), adv->values.end());
  } else {
    const auto& standard = std::get<boost::json::value>(contains);
    if (standard.is_array()) {
      values = standard.get_array();
    } else {
      values.push_back(standard);
    }
  }
  if (!values.empty()) out["enum"] = std::move(values);
}

}  // namespace

boost::json::value field_rule_schema(const config::Test& test) {
  boost::json::object out;
  const bool array = is_true(test.is_array);
  if (array) {
    out["type"] = "array";
  } else if (is_true(test.is_uuid)) {
    out["type"] = "string";
    out["format"] = "uuid";
  } else if (test.is_valid_jwt) {
    out["type"] = "string";
    out["format"] = "jwt";
  } else {
    out["type"] = "string";
  }
  if (test.contains) add_enum(out, *test.contains);
  if (test.regex) out["pattern"] = *test.regex;
  const std::string_view min_key = array ? "minItems" : "minLength";
  const std::string_view max_key = array ? "maxItems" : "maxLength";
  if (auto n = bound(test.is_greater_than)) out[min_key] = *n + 1;
  if (auto n = bound(test.is_greater_than_or_equal_to)) out[min_key] = *n;
  if (auto n = bound(test.is_less_than)) out[max_key] = *n == 0 ? 0 : *n - 1;
  if (auto n = bound(test.is_less_than_or_equal_to)) out[max_key] = *n;
  if (!array && is_true(test.is_not_empty) && !out.contains("minLength")) out["minLength"] = 1;
  if (test.semver_matches) out["x-semver"] = *test.semver_matches;
  return out;
}

boost::json::value input_schema(const config::Interface& interface) {
  boost::json::object properties;
  boost::json::array required;
  for (std::string_view source : {"a|body", "a|params"}) {
    const config::Action* reader = nullptr;
    for (const auto& action : interface.actions) {
      if (action.input && input_key(*action.input) == source) {
        reader = &action;
        break;
      }
    }
    if (!reader || !reader->assert_ || !reader->assert_->tests) continue;
    for (const auto& test : *reader->assert_->tests) {
      std::string name;
      if (test.jq) {
        name = test.jq->substr(std::min(test.jq->find_first_not_of('.'), test.jq->size()));
      } else if (test.value) {
        name = *test.value;
      } else {
        continue;
      }
      if (name.empty() || name == "count()" || properties.contains(name)) continue;
      boost::json::value field = field_rule_schema(test);
      if (test.description && !test.description->empty()) {
        field.as_object()["description"] = *test.description;
      }
      if (is_true(test.is_not_null) || is_true(test.is_not_empty)) required.emplace_back(name);
      properties[name] = std::move(field);
    }
  }
  boost::json::object out;
  out["type"] = "object";
  if (!properties.empty()) out["properties"] = std::move(properties);
  if (!required.empty()) out["required"] = std::move(required);
  return out;
}

std::optional<boost::json::value> interface_output_schema(const config::Interface& interface) {
  if (interface.produces) {
    if (interface.produces->schema) return *interface.produces->schema;
    if (interface.produces->example) return schema_from_example(*interface.produces->example);
  }
  if (interface.response_example) return schema_from_example(*interface.response_example);
  return std::nullopt;
}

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
