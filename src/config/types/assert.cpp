/*
 * Holds the texts that document the Assert record and attaches them to its field list. No test is
 * evaluated here.
 */
#include "config/types/assert.hpp"

namespace corvane::config {

namespace {

// The raw literal keeps both backslashes of `\\s`. A double-quoted YAML scalar then reads the pair
// as `\s`, which is what the regular expression needs. In an ordinary literal each backslash would
// have to be doubled once more.
constexpr std::string_view kAssertDoc = R"md(Assertion block for validating action output or interface results.
Groups one or more tests with shared error handling and HTTP response codes.

## Example - Action-level assertion
```yaml
actions:
  - name: ValidateBody
    input: a|body|
    assert:
      tests:
        - value: email
          is_not_empty: true
          regex: "^[^@\\s]+@[^@\\s]+\\.[^@\\s]+$"
        - value: age
          data_type: Number
          is_greater_than: 0
      error_message: "Validation failed"
      http_code_on_error: 400
```

## Example - Interface-level assertion
```yaml
interfaces:
  getUser:
    method: GET
    actions:
      - name: FetchUser
        database: main
        query: SELECT * FROM users WHERE id = $1
        params:
          - a|params::id|
    assert:
      tests:
        - value: count()
          is_equal_to: 1
      error_message: "User not found"
      http_code_on_error: 404
      http_code_on_success: 200
```)md";

// Precedence differs by field: the block's message wins over a test's message, but a test's status
// code wins over the block's. By these texts, a failing `username` test in the example carries 422
// even if the block says 400.
constexpr std::pair<std::string_view, std::string_view> kAssertFieldDocs[] = {
    {"success_message", "Message returned on successful assertion."},
    {"error_message", R"md(Message returned when any test fails. Overrides individual test error messages
at the assert level.)md"},
    {"http_code_on_error", R"md(HTTP status code to return when any test fails. Individual test-level
`http_code_on_error` takes precedence when set.)md"},
    {"http_code_on_success", "HTTP status code to return when all tests pass."},
    {"tests", R"md(List of test definitions to evaluate. All tests run concurrently;
errors from all tests are collected and returned together.

## Example
```yaml
tests:
  - value: username
    is_not_empty: true
    error_message: "Username is required"
    http_code_on_error: 422
  - value: password
    is_not_empty: true
    contains_upper: true
    contains_number: true
    data_type: String
    is_greater_than: 7
```)md"},
};

}  // namespace

// In ASSERT_FIELDS, http_code_on_success is the one field not marked omit_when_absent.
CORVANE_RECORD_INFO(Assert, ASSERT_FIELDS, .doc(kAssertDoc).docs(kAssertFieldDocs))

}  // namespace corvane::config
