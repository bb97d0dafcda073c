/*
 * Documents the Param record, with a complete interface as its example, and binds the texts to the
 * record's field list.
 */
#include "config/types/param.hpp"

namespace corvane::config {

namespace {

// A raw string keeps quotes, backslashes and line breaks as typed and ends at the first `)md"`, so
// the regular expressions in the examples need no C++ escaping.
constexpr std::string_view kParamDoc = R"md(Parameter definition for interface-level URL parameters with optional
validation and default values.

## Example
```yaml
interfaces:
  getUser:
    method: GET
    params:
      id:
        value: a|params::id|
        error_message: "User ID is required"
        validate:
          is_not_empty: true
          regex: "^[0-9]+$"
      page:
        value: a|params::page|
        default_value: "1"
    actions:
      - name: User
        json_output: {id: a|params::id|, page: a|params::page|}
```)md";

// All four fields are optional in PARAM_FIELDS. `default_value` is text, which is why the example
// above quotes "1".
constexpr std::pair<std::string_view, std::string_view> kParamFieldDocs[] = {
    {"value", "Source value expression (e.g., `a|params::id|`)."},
    {"default_value", "Default value if the parameter is not provided."},
    {"error_message", "Custom error message when validation fails."},
    {"validate", R"md(Validation test to run against the parameter value.

## Example
```yaml
validate:
  is_not_empty: true
  is_less_than: 100
  regex: "^[a-zA-Z0-9]+$"
```)md"},
};

}  // namespace

CORVANE_RECORD_INFO(Param, PARAM_FIELDS, .doc(kParamDoc).docs(kParamFieldDocs))

}  // namespace corvane::config
