#pragma once
// Applies every operator that one test sets to one target value, in a fixed order, and words
// each pass and failure.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/fwd.hpp>

#include "assertions/outcome.hpp"

namespace corvane::config {
struct VerifySchema;
}

namespace corvane::assertions {

class OwnerJwks;

// What the operators read beyond the test and the target.
struct CheckEnv {
  std::int64_t now_millis = 0;      // the system clock, for dates, TOTP and token expiry
  bool managed_mode = false;        // `compare_value` refuses `file_path` then
  const OwnerJwks* jwks = nullptr;  // the run owner's key sets, fetched before the check
};

TestOutcome apply_check(const std::string& label, const boost::json::value& target,
                        const config::Test& test,
                        const std::optional<std::string>& inherited_data_type, const CheckEnv& env);

// The structure errors of a value, in the order found; empty when it fits.
std::vector<std::string> verify_schema_errors(const config::VerifySchema& schema,
                                              const boost::json::value& value, const CheckEnv& env);

// The size limit in bytes of a `size_limit` text; the largest value when it cannot be read.
std::uint64_t parse_size_limit(std::string_view text);

}  // namespace corvane::assertions
