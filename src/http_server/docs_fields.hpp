#pragma once
// Field documentation read back from the assertions of request-checking actions (the actions whose
// input is the request's headers, query parameters or body): each assertion names a field, says
// whether it is required and carries the rules the API documentation shows. Pure functions of the
// configuration; none of them fails.

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "config/types/interface.hpp"
#include "plan/interface_schema.hpp"

namespace corvane::http_server {

// One documented field and the assertion it came from (owned by the interface).
struct FieldEntry {
  std::string name;
  const config::Test* test = nullptr;
};

// Whether an action input names `marker`: both without their trailing "|", ASCII letters compared
// without regard to case, every other byte exactly.
bool input_matches_marker(std::string_view input, std::string_view marker);

// The fields of the interface's first action whose input matches `marker`, one per assertion that
// names one (plan::field_name: a `jq` path without its leading "." characters, else `value`), in
// the assertions' order. Later actions with the same input are never consulted.
std::vector<FieldEntry> marker_action_fields(const config::Interface& interface,
                                             std::string_view marker);

// What is required here is what the MCP and agent schemas call required: one rule for all.
using plan::field_is_required;

// The assertion's rules: its written form without the keys that locate or report it, without
// null and false rules and null members of nested objects; the secret-bearing checks shown as true.
boost::json::object documented_rules(const config::Test& test);

// "key: value" with the value as compact JSON; `contains` and `not_contains` objects list their
// allowed and disallowed values.
std::string format_rule_line(std::string_view key, const boost::json::value& value);

// The description of a parameter or property: the base text (`description`, else
// `error_message`), then one rule line per rule.
std::string describe_field_rules(const config::Test& test);

// One item of the "**Body fields:**" list: the name, whether it is required, the base text, and
// the rules as an indented YAML block.
std::string body_field_bullet(std::string_view name, const config::Test& test);

}  // namespace corvane::http_server
