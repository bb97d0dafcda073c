/*
 * Ties the ActionDefaults record to the text that documents it: one text for the record as a whole
 * and a table for its fields, handed over together with the field list that also declares the
 * members.
 */
#include "config/types/action_defaults.hpp"

namespace corvane::config {

namespace {

// Line breaks and indentation are part of this text. Re-indenting it to match the code would
// change the nesting of the YAML example.
constexpr std::string_view kActionDefaultsDoc = R"md(Field defaults that an interface hands to every action it contains.

An action's outcome is declared (`expect_status`, `expect_exit`), never inferred from an
assert. Declaring it per action suits a pipeline in which each call has its own
contract, and is tedious for an interface whose actions share one: a test runner
asserting on the status of thirty routes under test, or a health-check fan-out that
records whatever it gets. So the interface can state it once, and each action may
still override it.

The defaults are resolved when the config is loaded and compiled, so both the
interpreter and the compiled fast path see a plain action-level value, and serving a
request costs nothing for it.

## Example
```yaml
interfaces:
  tests/all:
    defaults:
      expect_status: any   # the statuses are what this interface tests
    actions:
      - name: Missing
        http:
          url: https://api.example.com/missing
```)md";

// The first half of a pair repeats the field's name from ACTION_DEFAULTS_FIELDS, so a rename has
// to touch both.
constexpr std::pair<std::string_view, std::string_view> kActionDefaultsFieldDocs[] = {
    {"expect_status", R"md(Seeds `http.expect_status` on every action of this interface that does not set its own.)md"},
};

}  // namespace

CORVANE_RECORD_INFO(ActionDefaults,
                    ACTION_DEFAULTS_FIELDS, .doc(kActionDefaultsDoc).docs(kActionDefaultsFieldDocs))

}  // namespace corvane::config
