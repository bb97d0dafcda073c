#pragma once
// The run mode chosen from CX_RUN_MODE: exact, case-sensitive words, no trimming.

#include <optional>
#include <string_view>

#include "core/run_mode.hpp"

namespace corvane::program {

// "SERVER", "CONTAINER", "CLI", "SERVER_MANAGED_CX", "CONTAINER_MANAGED_CX" and "LAMBDA" choose
// their modes; anything else, or no value, is RunMode::Unset.
RunMode run_mode_from_text(std::optional<std::string_view> text);

// run_mode_from_text of CX_RUN_MODE (a value that is not valid UTF-8 counts as absent).
RunMode run_mode_from_environment();

}  // namespace corvane::program
