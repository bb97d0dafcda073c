/*
 * Reads the tree of expected types behind a schema check and holds the texts that describe its
 * records. A read buffers the whole value, turns the buffer into a key and looks that key up among
 * the outcomes already known; only a new key is tried against the alternatives. Those tries read
 * child parts through the same reader, so reads nest, and a thread-local pointer lets them share
 * the table owned by the outermost one.
 */
#include "config/types/verify_schema.hpp"

#include <cstring>
#include <unordered_map>

#include "config/reading/content.hpp"

namespace corvane::config {
namespace {

// A text that two buffered values share exactly when they are equal, kinds included.
void append_key(const Content& c, std::string& out) {
  // The kind comes first because the bytes after it can coincide: an unsigned 1 and a signed 1
  // differ in this byte alone.
  out.push_back(static_cast<char>(c.kind));
  // Sizes mark where a part ends. Without them, and with S standing for the string kind byte, the
  // lists ("aS", "b") and ("a", "Sb") would both give S a S S b. Native byte order is enough, as
  // keys are compared only within one read.
  auto append_size = [&out](std::size_t n) {
    out.append(reinterpret_cast<const char*>(&n), sizeof n);
  };
  switch (c.kind) {
    case Content::Kind::Bool: out.push_back(c.scalar.b ? '1' : '0'); break;
    case Content::Kind::U64:
    case Content::Kind::I64:
    case Content::Kind::F64: {
      char bits[sizeof c.scalar.u];
      // Numbers are compared by their bits, so 0.0 and -0.0 get different keys.
      std::memcpy(bits, &c.scalar.u, sizeof bits);
      out.append(bits, sizeof bits);
      break;
    }
    case Content::Kind::String:
    case Content::Kind::Bytes:
      append_size(c.text.size());
      out += c.text;
      break;
    case Content::Kind::None:
    case Content::Kind::Unit: break;
    case Content::Kind::Some:
    case Content::Kind::Newtype:
    case Content::Kind::Seq:
      append_size(c.items.size());
      for (const auto& item : c.items) append_key(item, out);
      break;
    case Content::Kind::Map:
      append_size(c.entries.size());
      // Entries go in as stored, so the same pairs in another order make another key and are
      // worked out separately.
      for (const auto& entry : c.entries) {
        append_key(entry.key, out);
        append_key(entry.value, out);
      }
      break;
  }
}

// The outcomes of the parts of one structure, kept while its outermost read runs.
struct Outcomes {
  // An empty optional records that no alternative fitted, so a failed part is not tried again
  // either.
  std::unordered_map<std::string, std::optional<ValueType>> by_value;
};
// Null when no structure is being read on this thread. Otherwise it points at a local of the
// outermost read, which must clear it before that local goes away.
thread_local Outcomes* current_outcomes = nullptr;

template <std::size_t I>
Status try_alternative(const Content& content, ValueType& out) {
  // The alternative is read into a fresh value, through a new deserializer over the same buffer,
  // so a failed try leaves `out` as it was and the next one starts from the beginning.
  std::variant_alternative_t<I, ValueType::variant> value{};
  ContentDeserializer d(content);
  if (auto st = read_value(d, value); !st) return st;
  out.emplace<I>(std::move(value));
  return {};
}

}  // namespace

namespace {

constexpr std::string_view kFieldTypeDoc = R"md(Leaf field definition within a `verify_schema` structure. Specifies the
expected data type and optional validation assertions that run against
the resolved value at this path.

Supported types: `String`, `Number`, `Boolean`, `Array`, `Object`, `Null`, `Any`.

## Example - Type check only
```yaml
email:
  data_type: String
```

## Example - Type check with assertions
```yaml
rating:
  data_type: Number
  validate:
    is_greater_than_or_equal_to: 0
    is_less_than_or_equal_to: 5
```

## Example - String with pattern and length
```yaml
slug:
  data_type: String
  validate:
    is_not_empty: true
    regex: "^[a-z0-9]+(-[a-z0-9]+)*$"
    is_less_than: 128
```

## Example - Enum-like string constraint
```yaml
status:
  data_type: String
  validate:
    contains:
      allowed: ["published", "draft", "archived"]
```)md";

constexpr std::pair<std::string_view, std::string_view> kFieldTypeFieldDocs[] = {
    {"data_type", R"md(Expected data type. One of: `String`, `Number`, `Boolean`, `Array`,
`Object`, `Null`, `Any`.

Named `data_type` to match the assert-level field of the same name, because it
answers the same question and, since 2.0.0, feeds the same machinery: an ordering
check inside `validate` reads this rather than asking for a second declaration.
`type` is still accepted and always will be -- every config written before this
uses it.)md"},
    {"validate", R"md(Optional test assertions to run against the leaf value after the type
check passes. Uses the same `Test` definition as the normal assertion
system, giving full access to all checks (`is_equal_to`, `regex`,
`contains`, `is_greater_than`, etc.).

## Example
```yaml
validate:
  is_not_empty: true
  regex: "^[a-z0-9-]+$"
  is_less_than: 64
```)md"},
};

}  // namespace

CORVANE_RECORD_INFO(FieldType, FIELD_TYPE_FIELDS, .doc(kFieldTypeDoc).docs(kFieldTypeFieldDocs))
namespace {

// In a raw string the doubled backslashes of the email pattern stay doubled; YAML's double quotes
// then reduce each pair to one, giving the regex `\s` and `\.`.
constexpr std::string_view kVerifySchemaDoc = R"md(Schema validation configuration. Validates a JSON value against a recursive
type structure with optional per-field assertions and unknown key rejection.

## Example - Basic object validation
```yaml
verify_schema:
  disallow_unknown_keys: true
  structure:
    name:
      data_type: String
      validate:
        is_not_empty: true
    email:
      data_type: String
      validate:
        regex: "^[^@\\s]+@[^@\\s]+\\.[^@\\s]+$"
    age:
      data_type: Number
      validate:
        is_greater_than: 0
        is_less_than: 150
```

## Example - Nested with unknown key rejection
```yaml
verify_schema:
  disallow_unknown_keys: true
  structure:
    user:
      name:
        data_type: String
      role:
        data_type: String
        validate:
          contains:
            allowed: ["admin", "editor", "viewer"]
    metadata:
      created_at:
        data_type: Number
      version:
        data_type: String
        validate:
          semver_matches: ">=1.0.0"
```

## Example - Array of objects (positional)
```yaml
verify_schema:
  structure:
    - id:
        data_type: Number
        validate:
          is_greater_than: 0
      status:
        data_type: String
        validate:
          is_not_empty: true
      settings:
        category:
          data_type: String
        featured:
          data_type: Boolean
```)md";

constexpr std::pair<std::string_view, std::string_view> kVerifySchemaFieldDocs[] = {
    {"disallow_unknown_keys", R"md(When `true`, any keys present in the value but not defined in the schema
are reported as errors. Applies recursively to all nested objects.)md"},
    {"structure", R"md(The expected structure definition. Can be a nested object map, a positional
array, or a single leaf field type.)md"},
};

}  // namespace

CORVANE_RECORD_INFO(VerifySchema,
                    VERIFY_SCHEMA_FIELDS, .doc(kVerifySchemaDoc).docs(kVerifySchemaFieldDocs))

Status ValueReader<ValueType>::read(Deserializer& d, ValueType& out) {
  // Taken before buffering consumes the value, so that a mismatch can be reported where the value
  // begins.
  const auto start = d.value_start();
  auto content = buffer_content(d);
  if (!content) return std::unexpected(std::move(content.error()));

  Outcomes own;
  const bool outermost = current_outcomes == nullptr;
  if (outermost) current_outcomes = &own;
  // Clears the pointer on every way out, but only for the read that set it; a nested read leaves
  // the shared table in place. Being declared after `own`, it is destroyed first, so the pointer
  // never outlives the table.
  struct Release {
    bool outermost;
    ~Release() {
      if (outermost) current_outcomes = nullptr;
    }
  } release{outermost};

  std::string key;
  append_key(*content, key);
  auto& known = current_outcomes->by_value;
  auto it = known.find(key);
  if (it == known.end()) {
    // Field, Nested, then List; the first that reads wins.
    std::optional<ValueType> outcome;
    ValueType value;
    // The numbers are positions in the variant, so reordering its alternatives changes which one
    // is preferred. Errors of single tries are dropped.
    if (try_alternative<0>(*content, value) || try_alternative<1>(*content, value) ||
        try_alternative<2>(*content, value)) {
      outcome = std::move(value);
    }
    // The nested reads above may have added entries and rehashed the table, so the iterator from
    // `find` is replaced by the one `emplace` returns.
    it = known.emplace(std::move(key), std::move(outcome)).first;
  }
  if (!it->second) {
    return d.locate_value(fail("data did not match any variant of untagged enum ValueType"), start);
  }
  // Copied, not moved, because the same part may be asked for again during this outermost read.
  out = *it->second;
  return {};
}

// The last three texts follow the order of the variant's alternatives: leaf, nested object,
// positional array.
const SchemaDocs ValueType::schema_docs{
    "",
    R"md(Schema value type for recursive structural validation. Represents either
a leaf field with a type constraint, a nested object with named fields,
or a positional array of typed elements.

## Example - Leaf field
```yaml
email:
  data_type: String
  validate:
    is_not_empty: true
```

## Example - Nested object
```yaml
user:
  name:
    data_type: String
  settings:
    theme:
      data_type: String
```

## Example - Positional array
```yaml
structure:
  - name:
      data_type: String
    id:
      data_type: Number
```)md",
    {"Leaf field with type constraint and optional validation.",
     "Nested object where each key maps to another `ValueType`.",
     "Positional array where each index maps to a `ValueType`."}};

}  // namespace corvane::config
