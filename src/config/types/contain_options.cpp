#include "config/types/contain_options.hpp"

namespace corvane::config {

namespace {

constexpr std::string_view kContainsAnyDoc = R"md(Allowed/disallowed containment check. For strings, checks exact match against
each list. For arrays, checks that all elements are in `allowed` and no
elements are in `disallowed`.

## Example
```yaml
contains:
  allowed:
    - "published"
    - "draft"
    - "archived"
  disallowed:
    - "deleted"
    - "banned"
```)md";

constexpr std::pair<std::string_view, std::string_view> kContainsAnyFieldDocs[] = {
    {"allowed", "Values the target is allowed to match."},
    {"disallowed", "Values the target must not match."},
};

}  // namespace

CORVANE_RECORD_INFO(ContainsAny,
                    CONTAINS_ANY_FIELDS, .doc(kContainsAnyDoc).docs(kContainsAnyFieldDocs))
namespace {

constexpr std::string_view kContainsAdvDoc = R"md(Advanced containment check with a minimum match threshold.

## Example
```yaml
contains:
  values:
    - "read"
    - "write"
    - "admin"
  at_least: 2  # target must match at least 2 of the listed values
```)md";

constexpr std::pair<std::string_view, std::string_view> kContainsAdvFieldDocs[] = {
    {"values", "List of candidate values to check against."},
    {"at_least", "Minimum number of values that must match for the check to pass."},
};

}  // namespace

CORVANE_RECORD_INFO(ContainsAdv,
                    CONTAINS_ADV_FIELDS, .doc(kContainsAdvDoc).docs(kContainsAdvFieldDocs))

const SchemaDocs ContainOptions::schema_docs{
    "",
    R"md(Containment check options. Supports three modes depending on the YAML structure
provided: standard (single value or array), advanced (with `at_least` threshold),
and any (with `allowed`/`disallowed` lists).

## Example - Standard single value
```yaml
contains: "search_term"
```

## Example - Standard array (match at least one)
```yaml
contains:
  - "admin"
  - "editor"
```

## Example - Advanced (at least N matches)
```yaml
contains:
  values:
    - "read"
    - "write"
    - "delete"
  at_least: 2
```

## Example - Allowed/disallowed lists
```yaml
contains:
  allowed:
    - "active"
    - "pending"
  disallowed:
    - "banned"
```)md",
    {R"md(Allowed/disallowed list mode. Target must match an allowed value
and must not match any disallowed value.)md",
     "Advanced mode with explicit value list and minimum match threshold.",
     R"md(Standard mode: a single value or array of values to check for containment.)md"}};

}  // namespace corvane::config
