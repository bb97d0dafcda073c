/*
 * Words the failure texts of assertions and gathers their passes, failures and result codes. A
 * CheckContext fills lists of its own while checks run; merge_into then moves them to the end of
 * the test's outcome, so entries of contexts merged earlier come first.
 */
#include "assertions/outcome.hpp"

#include "config/types/test.hpp"

namespace corvane::assertions {

void store_value(StoredValues& values, std::string name, boost::json::value value) {
  for (auto& [key, stored] : values) {
    if (key == name) {
      stored = std::move(value);
      // Returning here keeps names unique: storing a, b and then a again leaves two entries, with
      // a still first.
      return;
    }
  }
  values.emplace_back(std::move(name), std::move(value));
}

void CheckContext::fail(std::string message) {
  failed.push_back(std::move(message));
  // When the test sets no code for errors, a code recorded earlier stays.
  if (test.http_code_on_error) http_code = test.http_code_on_error;
}

std::string failure_text(std::string_view head, const config::Test& test, std::string_view detail) {
  std::string out(head);
  out += ": ";
  out += test.error_message ? std::string_view(*test.error_message) : detail;
  return out;
}

std::string failure_text(std::string_view label, std::string_view op, const config::Test& test,
                         std::string_view detail) {
  std::string head(label);
  head += "::";
  head += op;
  return failure_text(head, test, detail);
}

void record_failures(std::vector<std::string>& failed, std::string_view head,
                     const config::Test& test, std::vector<std::string> details) {
  if (details.empty()) return;
  if (test.error_message) {
    // The detail can be empty because failure_text puts the error_message in its place; three
    // details become one entry.
    failed.push_back(failure_text(head, test, ""));
    return;
  }
  for (auto& detail : details) failed.push_back(std::move(detail));
}

std::string CheckContext::failure_text(std::string_view op, std::string_view detail) const {
  return assertions::failure_text(label, op, test, detail);
}

void CheckContext::merge_into(TestOutcome& outcome) {
  for (auto& p : passed) outcome.passed.push_back(std::move(p));
  for (auto& f : failed) outcome.failed.push_back(std::move(f));
  // A context without a code keeps the one merged before it; otherwise the last merged code wins.
  if (http_code) outcome.http_code = http_code;
  passed.clear();
  failed.clear();
}

}  // namespace corvane::assertions
