/*
 * Holds the documentation of a test and its settings, keeps the program's pattern compiler, and
 * prepares a test whose settings contain markers. The compiler is installed through an atomic
 * pointer, and rebuild_patterns uses it to turn the six pattern texts of a test into compiled
 * forms. The walker goes over the record's field list, queues the slots to be resolved between
 * notes about hidden values, and queues a rebuild when a pattern text holds a marker. The compiler
 * has to be installed before patterns are built, since without one the compiled forms come out
 * null.
 */
#include "config/types/test.hpp"

#include <atomic>

namespace corvane::config {

namespace {

// The raw string ends only at `)md"`, so quotation marks, backslashes and line breaks stand in the
// examples as written. The doubled backslashes are part of the text: in a double-quoted YAML
// scalar `\\s` is read as `\s`, and a single backslash before the `s` would not be valid YAML.
constexpr std::string_view kTestDoc = R"md(Test definition for asserting conditions against a resolved value.
Tests support value resolution (via `value`, `jq`, `pointer`, or `action`),
type-aware comparisons, pattern matching, and structural schema validation.

When used inside an `assert` block, multiple tests run concurrently.
When used inside `verify_schema` via `FieldType.validate`, the test
runs against the leaf value at that schema path.

## Example - Basic value checks
```yaml
tests:
  - value: email
    is_not_empty: true
    regex: "^[^@\\s]+@[^@\\s]+\\.[^@\\s]+$"
    error_message: "Invalid email"
    http_code_on_error: 422
```

## Example - Numeric comparisons
```yaml
tests:
  - value: age
    data_type: Number
    is_greater_than: 0
    is_less_than: 150
  - value: count()
    is_greater_than_or_equal_to: 1
```

## Example - Using jq for nested access
```yaml
tests:
  - jq: ".data.users | length"
    data_type: Number
    is_greater_than: 0
```

## Example - Cross-action reference
```yaml
tests:
  - action: FetchUser
    value: email
    is_not_null: true
```

## Example - Allowed/disallowed values
```yaml
tests:
  - value: status
    contains:
      allowed: ["active", "pending", "suspended"]
      disallowed: ["deleted"]
```

## Example - Schema validation with deep nested assertions
```yaml
tests:
  - verify_schema:
      disallow_unknown_keys: true
      structure:
        email:
          data_type: String
          validate:
            is_not_empty: true
            regex: "^[^@\\s]+@[^@\\s]+\\.[^@\\s]+$"
        age:
          data_type: Number
          validate:
            is_greater_than: 0
        settings:
          theme:
            data_type: String
          notifications:
            data_type: Boolean
```)md";

// Pairs a setting's name, spelled as in a document, with its Markdown text. The views point at
// string literals, which live as long as the program, so the table owns nothing and can be
// constexpr. The texts describe run-time behaviour, such as `count()` giving 0 for null, and have
// to be changed together with it.
constexpr std::pair<std::string_view, std::string_view> kTestFieldDocs[] = {
    {"name", R"md(Human-readable name for identifying this test in logs and error output.)md"},
    {"description", "Description of what this test validates."},
    {"value", R"md(JSON path to the target value within the input data (e.g., `email`, `user.name`).
Also supports `count()`: elements of an array, keys of an object, characters of a
string, 0 for null. It works the same way with `action:`, against that action's data.

## Example
```yaml
value: email              # simple key
# or
value: user.address.city  # nested path
# or
value: count()            # how many
```)md"},
    {"action", R"md(Reference a previous action's output as the target value.

## Example
```yaml
action: FetchUser
value: email    # key within that action's output
```)md"},
    {"action_value", R"md(Reference a previous action's output using interpolation syntax. The full marker
grammar applies — paths, `jq::`, and filters — and the result keeps its JSON type.

## Example
```yaml
action_value: a|FetchUser::email|
# or
action_value: a|Rows->length|
```)md"},
    {"custom_value", R"md(Override the target value with a custom literal string.

## Example
```yaml
custom_value: "some_static_value"
is_equal_to: "some_static_value"
```)md"},
    {"jq", R"md(Extract the target value using a jq filter expression.

## Example
```yaml
jq: ".users[0].email"
is_not_empty: true
```)md"},
    {"pointer", R"md(Extract the target value using a JSON pointer (RFC 6901).

## Example
```yaml
pointer: "/data/0/email"
is_not_empty: true
```)md"},
    {"http_code_on_error", R"md(HTTP status code to return when this specific test fails.
Takes precedence over the parent `Assert.http_code_on_error`.)md"},
    {"success_message", "Message returned when this test succeeds."},
    {"error_message", R"md(Custom error message when this test fails. Replaces the default
auto-generated error detail.

## Example
```yaml
value: email
is_not_empty: true
error_message: "Email address is required"
```)md"},
    {"hide_errors", "Suppress error details from the response output for this test."},
    {"http_response", "Static HTTP response value to return when this test is evaluated."},
    {"case_insensitive", R"md(Enable case-insensitive matching for `is_equal_to` and `contains` checks.

## Example
```yaml
value: status
is_equal_to: "active"
case_insensitive: true  # matches "Active", "ACTIVE", etc.
```)md"},
    {"is_equal_to", R"md(Assert the value equals the expected value. Behavior varies by type:
strings compare as text, numbers as numeric value, booleans as bool,
arrays and objects compare as full JSON equality.

## Example
```yaml
is_equal_to: "active"  # string
# or
is_equal_to: 42        # number
# or
is_equal_to: true      # boolean
```
**Not for null.** `is_equal_to: null` asserts nothing — YAML null and an absent
key deserialise identically, so the check is skipped silently. Use `is_null: true`.)md"},
    {"is_not_equal_to", R"md(Assert the value does not equal the expected value.

## Example
```yaml
is_not_equal_to: "deleted"
```
**Not for null.** `is_not_equal_to: null` asserts nothing — see `is_equal_to`.
Use `is_not_null: true`.)md"},
    {"is_less_than", R"md(Assert the value is less than the threshold. For arrays, compares the length;
for numbers, the numeric value. A **string** needs `data_type` to say which is
meant — `Number` for its value, `String` for its length — and is an error
without one, because `"3650"` could be either.

## Example
```yaml
# String: fewer than 256 characters. The declaration is required --
# without it the engine cannot tell this from a value comparison.
value: title
data_type: String
is_less_than: 256

# or
# Number: value under 100. Declare it too wherever the value can arrive
# as text -- a query parameter always does.
value: percentage
data_type: Number
is_less_than: 100

# or
# Array: fewer than 10 elements. Arrays infer, so nothing to declare.
value: items
is_less_than: 10
```)md"},
    {"is_less_than_or_equal_to", R"md(Assert the value is less than or equal to the threshold.
Same type-dependent behaviour as `is_less_than`, including needing
`data_type` for a string.)md"},
    {"is_greater_than", R"md(Assert the value is greater than the threshold.
Same type-dependent behaviour as `is_less_than`, including needing
`data_type` for a string.

## Example
```yaml
# `age` can arrive as text from a query parameter, so say which reading
# is meant. Undeclared, a string here is an error.
value: age
data_type: Number
is_greater_than: 0
```)md"},
    {"is_greater_than_or_equal_to", R"md(Assert the value is greater than or equal to the threshold.
Same type-dependent behaviour as `is_less_than`, including needing
`data_type` for a string.)md"},
    {"starts_with", R"md(Assert the string value starts with the given prefix.

## Example
```yaml
value: url
starts_with: "https://"
```)md"},
    {"ends_with", R"md(Assert the string value ends with the given suffix.

## Example
```yaml
value: filename
ends_with: ".pdf"
```)md"},
    {"contains_text", "Assert the string contains at least one alphabetic character."},
    {"contains_number", "Assert the string contains at least one numeric digit."},
    {"contains_upper", "Assert the string contains at least one uppercase letter."},
    {"contains_lower", "Assert the string contains at least one lowercase letter."},
    {"contains_special", "Assert the string contains at least one special character."},
    {"contains", R"md(Assert containment. Behavior varies by target type:
- **String**: substring match (or exact match in advanced/any mode)
- **Number**: substring match against the string representation
- **Array**: element membership
- **Object**: key existence

Supports three modes: standard (single value or array), advanced
(with `at_least` threshold), and any (with `allowed`/`disallowed` lists).

## Example - String substring
```yaml
value: email
contains: "@"
```

## Example - Array membership
```yaml
value: tags
contains: "featured"
```

## Example - Allowed values
```yaml
value: status
contains:
  allowed:
    - "active"
    - "pending"
  disallowed:
    - "deleted"
```

## Example - At least N matches
```yaml
value: roles
contains:
  values:
    - "admin"
    - "editor"
    - "viewer"
  at_least: 1
```)md"},
    {"like", R"md(SQL LIKE-style pattern matching (case-sensitive). Uses `%` as wildcard.

## Example
```yaml
value: name
like: "John%"  # starts with "John"
```)md"},
    {"ilike", R"md(SQL ILIKE-style pattern matching (case-insensitive). Uses `%` as wildcard.

## Example
```yaml
value: email
ilike: "%@gmail.com"  # any address at gmail.com
```)md"},
    {"not_contains", R"md(Inverse of `contains` for the standard and advanced modes: assert the value does NOT
contain the specified content.

The `allowed`/`disallowed` mode is NOT inverted. Those list names carry their own
polarity, so they mean the same thing here as under `contains` — every value must be
in `allowed`, none may be in `disallowed`. Writing it under `not_contains` is
redundant rather than opposite; prefer `contains`.

## Example
```yaml
value: content
not_contains: "<script>"
```)md"},
    {"regex", R"md(Assert the string value matches a regular expression pattern.

## Example
```yaml
value: phone
regex: "^\\+?[1-9]\\d{1,14}$"
```)md"},
    {"is_not_null", R"md(Assert the value is not null.

## Example
```yaml
value: user_id
is_not_null: true
```)md"},
    {"is_not_empty", R"md(Assert the value is not empty. Checks strings, arrays, and objects.

## Example
```yaml
value: name
is_not_empty: true
```)md"},
    {"is_null", R"md(Assert the value is null (when `true`) or is not null (when `false`).

## Example
```yaml
value: deleted_at
is_null: true    # must be null

# or
value: email
is_null: false   # must not be null
```)md"},
    {"is_uuid", R"md(Assert the value is a valid UUID string.

## Example
```yaml
value: id
is_uuid: true
```)md"},
    {"is_array", R"md(Assert the value is a JSON array.

## Example
```yaml
value: items
is_array: true
```)md"},
    {"is_empty", R"md(Assert the value is empty: an empty string, an empty array, an empty object, or
null. The inverse of `is_not_empty`, which existed without it.

## Example
```yaml
value: middle_name
is_empty: true
```)md"},
    {"is_string", R"md(Assert the value is a string.

## Example
```yaml
value: user_id
is_string: true
```)md"},
    {"is_number", R"md(Assert the value is a number. A numeric *string* does not satisfy this — use
`regex` if you mean "looks like a number".

## Example
```yaml
value: quantity
is_number: true
```)md"},
    {"is_boolean", R"md(Assert the value is a boolean.

## Example
```yaml
value: enabled
is_boolean: true
```)md"},
    {"is_object", R"md(Assert the value is an object.

## Example
```yaml
value: address
is_object: true
```)md"},
    {"is_in", R"md(Assert the value is one of a fixed set.

This is the opposite direction from `contains`: `contains` asks whether the
target holds a given item, `is_in` asks whether the target is a member of a list
you supply. Comparison is deep, so objects and arrays can be members.

## Example
```yaml
value: status
is_in: [200, 201, 204]
```)md"},
    {"not_in", R"md(Assert the value is not one of a fixed set.

## Example
```yaml
value: role
not_in: ["banned", "deleted"]
```)md"},
    {"is_between", R"md(Assert a number — or the size of an array or object — falls within an
inclusive range.

## Example
```yaml
value: age
data_type: Number
is_between: { min: 18, max: 120 }
```)md"},
    {"data_type", R"md(One of `Number`, `String`, `Array` or `Object`, case-insensitive — what this value
is, so a comparison does not have to guess. Required when ordering a string.

This is not the `DataType` of an `http` or `command` action, which selects a payload
format (`text`, `json`, `csv`, `xml`).

The ordering operators (`is_greater_than` and the others) must know whether they are
asked about a value or a size, and the run-time type cannot tell them: query
parameters, form fields and headers all deliver numbers as strings.

Declaring the type settles it:
```yaml
- value: older_than_days   # arrives as the text "3650" from the query string
  data_type: Number        # so compare 3650, not the 4 characters
  is_less_than: 365
- value: password
  data_type: String        # so compare how many characters it has
  is_greater_than: 7
```

It accepts `Number`, `String`, `Array`, `Object`, the same names `verify_schema` uses.
`String` makes the comparison about length, `Array` and `Object` about how many
elements or keys, and `Number` about the value itself.

**Required when the value is a string.** Ordering a string without it is an error:
the run-time type cannot say whether `"3650"` means the value 3650 or a length of 4
(query parameters, form fields, headers and `NUMERIC`/`DECIMAL` database columns all
deliver numbers as text).

Numbers, arrays and objects still infer from their run-time type and need no
declaration. Inside `verify_schema`, an ordering check in a `validate` block inherits
the field's own type (written there as `type:`) and needs nothing extra.)md"},
    {"is_before", R"md(Assert the value is strictly before the given moment.

## Example
```yaml
value: expires_at
is_before: now
```)md"},
    {"is_after", R"md(Assert the value is strictly after the given moment.

## Example
```yaml
value: created_at
is_after: now-24h
```)md"},
    {"is_on_or_before", R"md(Assert the value is before, or the same instant as the given moment.

## Example
```yaml
value: starts_at
is_on_or_before: "2026-12-31"
```)md"},
    {"is_on_or_after", R"md(Assert the value is after, or the same instant as the given moment.

## Example
```yaml
value: valid_from
is_on_or_after: "2026-01-01T00:00:00Z"
```)md"},
    {"is_same_time_as", R"md(Assert the value is the same instant as the given moment.

## Example
```yaml
value: updated_at
is_same_time_as: a|Fetch::updated_at|
```)md"},
    {"is_not_same_time_as", R"md(Assert the value is a different instant from the given moment.

## Example
```yaml
value: modified_at
is_not_same_time_as: a|Original::modified_at|
```)md"},
    {"is_date", R"md(Assert the value parses as a date at all, in any of the accepted formats.

## Example
```yaml
value: published_at
is_date: true
```)md"},
    {"not_regex", R"md(Assert the string value does NOT match a regular expression. The negated form of
`regex`, which had `not_contains`, `not_starts_with` and `not_ends_with` as
counterparts but no negation of its own.

## Example
```yaml
value: comment
not_regex: "(?i)<script"
```)md"},
    {"not_like", R"md(SQL LIKE-style pattern that must NOT match (case-sensitive). Uses `%` as wildcard.

## Example
```yaml
value: email
not_like: "%@example.com"
```)md"},
    {"not_ilike", R"md(SQL ILIKE-style pattern that must NOT match (case-insensitive).

## Example
```yaml
value: email
not_ilike: "%@EXAMPLE.com"
```)md"},
    {"is_email", R"md(Assert the value parses as an email address.

## Example
```yaml
value: email
is_email: true
```)md"},
    {"is_url", R"md(Assert the value parses as an absolute URL with a scheme and a host.

## Example
```yaml
value: callback_url
is_url: true
```)md"},
    {"is_ip", R"md(Assert the value parses as an IPv4 or IPv6 address.

## Example
```yaml
value: client_ip
is_ip: true
```)md"},
    {"is_valid_jwt", R"md(Validate the value as a JWT token using the provided secret.
On success, decoded claims are stored in `ok_data` under the
key specified by `result_key` (default: `jwt_claims`).

## Example
```yaml
value: token
is_valid_jwt: "my-hs256-secret"   # HS256 secret (bare string), or an object:
# is_valid_jwt: { jwks_url: "...", alg: RS256, iss: "...", aud: "..." }
result_key: user_claims
```)md"},
    {"is_valid_hmac", R"md(Verify an HMAC signature. The `value` field should point to the signature
received in the request (e.g. `x-hub-signature-256`). The assertion
recomputes HMAC over `body` using `secret` and compares against the target.

## Example (GitHub webhook)
```yaml
value: x-hub-signature-256
is_valid_hmac:
  secret: a|env::GITHUB_WEBHOOK_SECRET|
  body: a|raw_body|
  algorithm: sha256    # sha1 | sha256 | sha512  (default: sha256)
  prefix: "sha256="    # stripped from target before comparison
```)md"},
    {"is_valid_totp", R"md(Assert the value is a currently-valid RFC 6238 time-based one-time password for the
shared secret — the second factor an authenticator app shows.

Fails closed: a target that is not a string (an absent header, a null field) is a
failure, never a pass.

## Example
```yaml
- value: body.code
  is_valid_totp:
    secret: a|secret::totp::user_seed|
    skew: 1   # also accept the code from one step either side
```)md"},
    {"is_authorization", R"md(Parse an HTTP Authorization header value. Supports `Basic` (decodes
base64 username:password) and `Bearer` (extracts token). Decoded
data is stored in `ok_data` keyed by scheme name.

## Example
```yaml
value: authorization
is_authorization: true
```)md"},
    {"result_key", R"md(Key name for storing extracted data (e.g., JWT claims) in the
action's ok_data output.)md"},
    {"expression", R"md(Evaluate a string expression as a boolean condition.
Each `a|...|` marker is resolved on its own and taken as one literal value (a number, a
boolean, null or a text), never as a part of the expression.

## Example
```yaml
expression: "a|body::count| > 0"
```)md"},
    {"compare_value", R"md(Compare the target value against another value or file for structural
differences. Supports JSON, XML, and string comparison with optional
field exclusions.

## Example - Compare against inline target
```yaml
compare_value:
  target: '{"status": "ok"}'
  data_type: json
  ignore_fields:
    - timestamp
```

## Example - Compare against file
```yaml
compare_value:
  file_path: /fixtures/expected.json
  data_type: json
```)md"},
    {"bcrypt_verify", R"md(Verify a plaintext value against a bcrypt hash. Deprecated: use `verify_bcrypt`.)md"},
    {"verify_bcrypt", R"md(Verify a plaintext value against a bcrypt hash.

## Example
```yaml
value: password
verify_bcrypt: "$2b$12$R9h/..."
```)md"},
    {"verify_signature", R"md(Verify an Ed25519 signature against the target value.

## Example
```yaml
value: request_body
verify_signature:
  public_key: "3d4017..."   # hex-encoded Ed25519 public key
  signature: "e5564a..."    # hex-encoded signature
```)md"},
    {"verify_schema", R"md(Validate the value against a structural schema with recursive type
checking and optional per-field assertions. Supports nested objects,
arrays, and leaf-level validation via the `validate` field on each
`FieldType`.

## Example - Flat structure
```yaml
verify_schema:
  disallow_unknown_keys: true
  structure:
    name:
      data_type: String
      validate:
        is_not_empty: true
    age:
      data_type: Number
      validate:
        is_greater_than: 0
    active:
      data_type: Boolean
```

## Example - Nested objects with validation
```yaml
verify_schema:
  structure:
    user:
      email:
        data_type: String
        validate:
          is_not_empty: true
          regex: "^[^@\\s]+@[^@\\s]+\\.[^@\\s]+$"
      settings:
        theme:
          data_type: String
          validate:
            contains:
              allowed: ["light", "dark", "system"]
        notifications:
          data_type: Boolean
```

## Example - Array with positional validation
```yaml
verify_schema:
  structure:
    - id:
        data_type: Number
        validate:
          is_greater_than: 0
      title:
        data_type: String
        validate:
          is_not_empty: true
          is_less_than: 256
```)md"},
    {"semver_matches", R"md(Assert the string value satisfies a semver version constraint.

## Example
```yaml
value: api_version
semver_matches: ">=1.0.0, <2.0.0"
```)md"},
    {"size_limit", R"md(Assert the serialized byte size of the value does not exceed a limit.
Accepts human-readable sizes (e.g., `1 MB`, `500 KB`) or raw byte counts.

## Example
```yaml
value: payload
size_limit: "1 MB"
```)md"},
};

}  // namespace

// Ties the texts above to the field list. They have internal linkage, so this line must stay in
// this file and below them. The walker further down goes over Test::record_info().fields and takes
// a field's key, its resolution mode and its function for collecting marked slots from there.
CORVANE_RECORD_INFO(Test, TEST_FIELDS, .doc(kTestDoc).docs(kTestFieldDocs))

namespace {

// One compiler for the whole program, null until one is stored. The atomic lets one thread install
// a compiler while others read the pointer, without a data race. Its constructor is constexpr, so
// the null is in place before dynamic initialization starts and cannot overwrite a compiler that
// another file's static initializer has installed.
std::atomic<PatternCompiler> installed_compiler{nullptr};

// Compiles one pattern text for one kind of check. The kind goes along with the text because the
// same characters mean different things: `a%` contains a literal percent sign as a regular
// expression, but ends in a wildcard as a LIKE pattern. The result is null without a compiler or a
// text, and otherwise whatever the compiler returns.
CompiledRegex compiled_from(PatternCheck check, const std::optional<std::string>& text) {
  // Loaded once into a local, so that the null test and the call below use the same pointer even
  // if another thread changes the compiler in between.
  const PatternCompiler compiler = installed_compiler.load();
  // Only an absent text stops here. A text that is present but empty counts as a pattern and goes
  // to the compiler.
  if (!compiler || !text) return nullptr;
  return compiler(check, *text);
}

// Judges the text as it stands at the time of the call. The walker asks while slots are still
// being collected, when a marker such as `a|Fetch::prefix|` is still in the text. An absent text
// holds none.
bool holds_marker(const std::optional<std::string>& text) {
  return text && text_has_marker(*text);
}

}  // namespace

// Affects later compilations only; null takes the compiler away again. Tests whose patterns are
// already built keep them, and a test built while no compiler was installed keeps its null forms
// until rebuild_patterns runs on it again.
void set_pattern_compiler(PatternCompiler compiler) { installed_compiler.store(compiler); }
// Gives the compiler installed at this moment, or null when there is none. The caller holds a copy
// of the pointer, which a later store does not change.
PatternCompiler pattern_compiler() { return installed_compiler.load(); }

// Assigns all six compiled forms from their texts, so none survives from an earlier state: a
// cleared text gets a null form, a changed one a new form. Run it after changing one of these
// texts, as assigning a text does not touch its compiled form. With a compiler installed, `regex`
// set to `^a` and the other five texts absent, the compiler is called once and five forms become
// null.
void rebuild_patterns(Test& test) {
  test.compiled_regex = compiled_from(PatternCheck::Regex, test.regex);
  test.compiled_like = compiled_from(PatternCheck::Like, test.like);
  test.compiled_ilike = compiled_from(PatternCheck::ILike, test.ilike);
  // The negated checks have kinds of their own, so the compiler can tell `not_regex` from `regex`.
  // Kind, text and target must agree on each line; a swapped pair would still build without an
  // error.
  test.compiled_not_regex = compiled_from(PatternCheck::NotRegex, test.not_regex);
  test.compiled_not_like = compiled_from(PatternCheck::NotLike, test.not_like);
  test.compiled_not_ilike = compiled_from(PatternCheck::NotILike, test.not_ilike);
}

// Picks out the settings that label a test or supply its reply, as opposed to those that decide
// its outcome. The walker passes no `hidden` list for them. The comparison is exact and uses the
// document's names: `error_message` gives true, while `Error_Message` and `regex` give false.
bool is_message_setting(std::string_view key) {
  return key == "name" || key == "description" || key == "success_message" ||
         key == "error_message" || key == "http_response";
}

// Appends to `out` what is needed to fill in the test's markers. Entries hold addresses inside
// `v`, so the test must stay where it is and outlive them. Their order matters: a note precedes
// the slots of its setting, a closing note follows the last slot, and the pattern rebuild comes at
// the end. If `error_message` and `regex` each yield one slot, that makes two notes, two slots,
// the closing note and the rebuild, six entries in all.
void MarkWalker<Test>::collect(Test& v, std::vector<MarkedSlot>& out) {
  // `out` may already hold entries of other records, so only growth beyond this size shows that
  // this test has added something.
  const std::size_t before = out.size();
  // Going over the record's own field list picks up a new resolved setting without a change here.
  // A new pattern text needs more: a line in rebuild_patterns and a place in the marker check
  // below.
  for (const auto& field : Test::record_info().fields) {
    // A separate list for each setting, because the note must stand before the slots, yet whether
    // one is needed is known only after they have been collected.
    std::vector<MarkedSlot> own;
    // `expression` is recognised by its key before the resolution mode is looked at. It therefore
    // takes this branch whatever mode its field declares, and its text is not collected a second
    // time as an ordinary slot.
    if (field.key == "expression") {
      if (v.expression && text_has_marker(*v.expression)) {
        // Hands over the text together with `expression_values`, so that the values can be kept
        // apart from the expression. If a value such as `1 || true` were spliced into
        // `a|body::count| > 0`, it would become part of the condition; as one literal it stays a
        // single operand.
        own.emplace_back(EachMarker{&*v.expression, &v.expression_values});
      }
    } else if (field.resolution == Resolution::Resolved) {
      // The field is given the record's address and adds its slots to `own`, possibly none.
      // Settings with another resolution mode do not get here, so nothing is queued for them.
      field.collect_marked(&v, own);
    }
    // No slots, no note: a test without markers leaves `out` exactly as it was, which the size
    // check after the loop relies on.
    if (own.empty()) continue;
    // Said for every setting: a test of a `verify_schema` structure notes into its own list.
    const bool message = is_message_setting(field.key);
    // A message setting gets a null list and false, any other the test's `hidden` list and true. A
    // note left from the previous setting may say the opposite: when `regex` comes after
    // `error_message`, the list has to change from null to `hidden`.
    out.emplace_back(NoteHidden{message ? nullptr : &v.hidden, !message});
    // The slots directly follow their note and keep their order, so a note is never separated from
    // the setting it speaks for.
    out.insert(out.end(), own.begin(), own.end());
  }
  // Without slots there is no note to close and no pattern text that is about to change, so the
  // compiled forms can stay.
  if (out.size() == before) return;
  // Closes this test's last note with a null list. Otherwise, slots appended afterwards for
  // another record would still come after a note that names this test's `hidden` list.
  out.emplace_back(NoteHidden{nullptr});
  // Only marked patterns call for a rebuild: a marker in `value` beside a plain `regex` leaves the
  // compiled forms alone. The question is asked now, on the unresolved texts, because a resolved
  // text no longer shows that it held a marker. One marked pattern is enough, and the rebuild then
  // covers all six.
  if (holds_marker(v.regex) || holds_marker(v.like) || holds_marker(v.ilike) ||
      holds_marker(v.not_regex) || holds_marker(v.not_like) || holds_marker(v.not_ilike)) {
    // Queued behind the slots, since the rebuild has to read the texts they have filled in; a form
    // compiled before that would be built from the marker's own characters. The lambda captures
    // nothing and receives the test as `void*`. The cast back to Test is right because the address
    // stored beside it is that of `v`.
    out.push_back(AfterResolution{[](void* record) { rebuild_patterns(*static_cast<Test*>(record)); },
                                  &v});
  }
}

}  // namespace corvane::config
