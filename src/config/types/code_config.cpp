/*
 * Reads and writes the package map of a code step, and documents the step's record and its two
 * enums. The ValueReader and ValueWriter specialisations in the header route PackageVersions
 * values through the two functions here. Both functions stop at the first failure and return it.
 * The map is ordered by name, so writing back what was read gives name order, not source order.
 */
#include "config/types/code_config.hpp"

namespace corvane::config {

// Fills `out` entry by entry, so after a failure it may hold the entries read before the error.
Status read_package_versions(Deserializer& d, PackageVersions& out) {
  // Without this, entries already in `out` would survive next to the ones read.
  out.clear();
  // The lambda does its work when read_map below is given the visitor. It captures `out` by
  // reference, which stays valid because that call is made before this function returns.
  detail::MapVisitor v([&](MapAccess& map) -> Status {
    // One turn per entry. The strings are declared inside the loop, so each turn starts with fresh
    // ones after the moves below.
    for (;;) {
      std::string name;
      auto more = map.next_key([&](Deserializer& k) { return read_string(k, name); });
      // Two levels to check: an empty `more` is a read failure, while a `more` holding false is
      // the normal end of the map.
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return {};
      std::string version;
      // The value has to be read before the next turn asks for another key.
      auto value = map.next_value([&](Deserializer& e) { return read_string(e, version); });
      if (!value) return value;
      // Assigning makes a repeated name keep its later version: `dayjs` given as "^1.0.0" and then
      // "^2.0.0" ends up as "^2.0.0". With a plain insert the first would stay.
      out.insert_or_assign(std::move(name), std::move(version));
    }
  });
  return d.read_map(v);
}

// An empty map still writes its begin and end, so it stays distinct from an absent `dependencies`.
WriteStatus write_package_versions(Serializer& s, const PackageVersions& v) {
  if (auto st = s.begin_map(); !st) return st;
  for (const auto& [name, version] : v) {
    if (auto st = s.key(name); !st) return st;
    if (auto st = s.string(version); !st) return st;
  }
  return s.end_map();
}

namespace {

// Tracing the example: for amount 10, 10 * 1.1 * 100 rounds to 1100, and dividing by 100 gives the
// total 11; amount 20 gives 22 the same way.
constexpr std::string_view kCodeConfigDoc = R"md(The long form of a `code:` action.

## Example
```yaml
# body: {"orders": [{"id": 1, "amount": 10}, {"id": 2, "amount": 20}]}
- name: Normalise
  code:
    input: a|body::orders|
    source: |
      const rate = 1.1;
      const cents = (amount) => Math.round(amount * rate * 100) / 100;
      return items.map(i => ({ id: i.json.id, total: cents(i.json.amount) }));
    mode: all_items
    timeout_ms: 5000
    memory_bytes: 33554432
# -> [{"id": 1, "total": 11}, {"id": 2, "total": 22}]
```)md";

// What the `source` text says about markers goes with Resolution::Excluded on that field in the
// header; `input` and `dependencies` carry the same mark. Keep text and mark in step.
constexpr std::pair<std::string_view, std::string_view> kCodeConfigFieldDocs[] = {
    {"source", R"md(The script. It is wrapped in an async function, so `await` works at the top level,
and the value it returns becomes the action's output.

Markers in the script are not substituted: request data reaches it only as data,
through `items` and the other bindings, never spliced into the program text. Splicing
data into a program's text is code injection, which is also why database parameters
are bound rather than concatenated.)md"},
    {"mode", R"md(Whether the script sees every item at once, or runs once per item. Default `all_items`.)md"},
    {"input", R"md(What becomes `items`: a marker that resolves to an array or an object, for
example `a|FetchOrders|`. Without it the action's own `input` is read, and without that the
previous action's data, which is what `input` means for every other action too. That action,
the one declared just before, must then have completed (`depends_on: [previous]`): while it
still runs the code action fails saying so. The first action of a list gets null.)md"},
    {"timeout_ms", R"md(Wall-clock budget of one execution, in milliseconds. Enforced by an interrupt
handler, not a timer, so a script that never yields is still stopped.)md"},
    {"memory_bytes", R"md(Heap ceiling of one execution, in bytes. An allocation beyond it fails the action,
not the process.)md"},
    {"language", "Which language the source is written in. `js` is the only value."},
    {"dependencies", R"md(Packages the script may import, package name to version range. A script that
imports something runs in the script runtime instead of the embedded interpreter and
can reach only what is declared here: nothing else is fetched, and nothing is resolved
while a request is in flight. The map is declared per action, not per config, so what
a script may reach stands beside the script, where a reviewer looks for it.

## Example
```yaml
dependencies:
  dayjs: "^3.6.0"
source: |
  const dayjs = require("dayjs");
  return items.map(i => ({ day: dayjs(i.json.at).format("YYYY-MM-DD") }));
```)md"},
};

}  // namespace

CORVANE_RECORD_INFO(CodeConfig,
                    CODE_CONFIG_FIELDS, .module_name("code").doc(kCodeConfigDoc).docs(kCodeConfigFieldDocs))

const SchemaDocs code_mode_schema{
    "code",
    "How the script sees its input.",
    {R"md(The script runs once. `items` is the whole array, and it returns an array.)md",
     R"md(The script runs once per item, with `item` and `$json` bound to that item.)md"}};

// One text for the one word `js`. A further language needs its word in word_enum and its text
// here, at the same position.
const SchemaDocs code_language_schema{
    "code",
    "The language a `code:` action is written in.",
    {"JavaScript."}};

}  // namespace corvane::config
