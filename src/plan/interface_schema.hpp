#pragma once
// JSON Schemas of what an interface accepts and returns, derived from its configuration: the
// input from the assertion tests of the actions that read the request body and the parameters,
// the output from its `produces` contract or an example. Keys are in the order the rules add them.

#include <optional>
#include <string>

#include <boost/json/fwd.hpp>

#include "config/types/interface.hpp"
#include "config/types/test.hpp"

namespace corvane::plan {

// An object with `type` "object", then `properties` and `required` when not empty. A property is
// required when any test of its name is (field_is_required).
boost::json::value input_schema(const config::Interface& interface);

// The input member a test checks, as the schemas name it: its `jq` without the leading "."
// characters when that is a path (`.qty`, `.user.name`, `.items[0]`, `."a b"`, `.["k"]`), else
// its `value`. None for a `jq` filter (`.qty | floor`, `length`), which checks something computed
// from the input rather than one member of it, and for `value: count()`.
std::optional<std::string> field_name(const config::Test& test);

// Whether a request without the member is refused by the test: `is_not_null` or `is_not_empty`,
// or a check that an absent member fails (a kind, form, value, range or date to match, a token or
// signature to verify). The one rule of every schema and document that says a member is required.
bool field_is_required(const config::Test& test);

// The schema of the one input field an assertion test describes: its type as the test's checks
// read the value (a number for an ordering test against a number, a text, a list...) and the
// bounds of that type (a number's own bounds; a text's length, a list's or an object's size).
boost::json::value field_rule_schema(const config::Test& test);

// What the interface takes, as its callers (MCP clients, agent models) are told: the schema of
// its `accepts` contract when it has one, else the one derived from its assertions.
boost::json::value accepted_schema(const config::Interface& interface);

// The `produces` schema as written, else a schema derived from its example or from
// `response_example`; none without any of them.
std::optional<boost::json::value> interface_output_schema(const config::Interface& interface);

// `type` by the value's kind, with `items` (from the first element) or `properties`.
boost::json::value schema_from_example(const boost::json::value& example);

}  // namespace corvane::plan
