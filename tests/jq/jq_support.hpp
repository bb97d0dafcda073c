#pragma once
// What the jq tests compare: a filter's compact output for a JSON input text.

#include <string>
#include <string_view>

#include "core/json_write.hpp"
#include "jq/jq.hpp"

namespace corvane::jq::testing {

// The compact output, or "!" + the error.
inline std::string jq(std::string_view filter, std::string_view input) {
  auto out = run_jq_on_text(filter, input);
  if (!out) return "!" + out.error();
  return json::to_text(*out);
}

}  // namespace corvane::jq::testing
