#pragma once
// Reading the process environment the way start-up needs it: a variable only counts as set when
// its value is valid UTF-8.

#include <optional>
#include <string>
#include <string_view>

namespace corvane::program {

// The variable's value; nullopt when it is unset, not valid UTF-8, or `name` cannot name a
// variable (empty, or holding "=" or a NUL).
std::optional<std::string> environment_value(std::string_view name);

}  // namespace corvane::program
