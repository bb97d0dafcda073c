#pragma once
// Every output of a filter, one by one, for the tools that must tell one output holding an array
// from several outputs (the conformance runner, the fuzz target). Callers in the engine use
// run_jq, which folds the outputs into one value.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/fwd.hpp>

namespace corvane::jq {

// The outputs in order (NaN and the infinities as null), or the first error as run_jq gives it.
std::expected<boost::json::array, std::string> run_jq_outputs(std::string_view filter,
                                                              const boost::json::value& input);

// The outputs produced before the first error, and that error (with whether the filter did not
// compile at all).
struct JqRun {
  boost::json::array outputs;
  std::optional<std::string> error;
  bool compile_error = false;
};
JqRun run_jq_all(std::string_view filter, const boost::json::value& input);

}  // namespace corvane::jq
