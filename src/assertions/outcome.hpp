#pragma once
// The outcomes that assertions report: one test's passes, failures, result code and stored values,
// one block's merged outcome, and the failure of a checked block.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

namespace corvane::config {
struct Test;
}

namespace corvane::assertions {

// Values that a test stores for its caller, in the order their names were first stored; a later
// store under the same name replaces the value in place.
using StoredValues = std::vector<std::pair<std::string, boost::json::value>>;

void store_value(StoredValues& values, std::string name, boost::json::value value);

struct TestOutcome {
  std::vector<std::string> passed;
  std::vector<std::string> failed;
  std::optional<std::uint16_t> http_code;
  StoredValues values;
};

struct AssertOutcome {
  std::vector<std::string> passed;
  std::vector<std::string> failed;
  std::optional<std::uint16_t> http_code;
  boost::json::value values;  // null until a test stores a value, then an object
};

// Every failure text an operator records is worded here: "{head}: {detail}", the test's
// `error_message` in place of the detail when it has one. `head` is "{label}::{op}", or the
// operator's own head where it names no label ("verify_signature").
std::string failure_text(std::string_view head, const config::Test& test, std::string_view detail);
std::string failure_text(std::string_view label, std::string_view op, const config::Test& test,
                         std::string_view detail);

// The failures of an operator that reports several texts of its own (each difference of
// `compare_value`, each fault `verify_schema` finds): as they are, or, when the test has an
// `error_message`, that one message under `head`.
void record_failures(std::vector<std::string>& failed, std::string_view head,
                     const config::Test& test, std::vector<std::string> details);

struct AssertFailure {
  std::vector<std::string> messages;
  std::optional<std::uint16_t> http_code;
  std::optional<std::string> error_message;
};

// The working record of one family of operators: its passes, failures and result code, merged
// into the test's outcome when the family is done.
struct CheckContext {
  const std::string& label;
  const config::Test& test;
  std::vector<std::string> passed;
  std::vector<std::string> failed;
  std::optional<std::uint16_t> http_code;

  CheckContext(const std::string& l, const config::Test& t) : label(l), test(t) {}

  void pass(std::string entry) { passed.push_back(std::move(entry)); }
  // Records a failure and, when the test has one, its `http_code_on_error`.
  void fail(std::string message);
  // A failure that leaves the result code as it is.
  void fail_without_code(std::string message) { failed.push_back(std::move(message)); }
  // failure_text(label, op, test, detail).
  std::string failure_text(std::string_view op, std::string_view detail) const;
  void merge_into(TestOutcome& outcome);
};

}  // namespace corvane::assertions
