#pragma once
// Sources of reference values that need nothing but the process: the clock (`timestamp:`), the
// process environment, and the local `cx_var::` variables.

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::templates {

// "timestamp:" + format word + optional "+"/"-" offset: the current UTC time as a date, a
// date-time or a count of seconds, milliseconds ("ms") or nanoseconds ("ns").
// `now` is the resolution's clock reading; without it, the system clock.
std::expected<std::string, std::string> resolve_timestamp_reference(
    std::string_view reference, std::chrono::system_clock::time_point now);
std::expected<std::string, std::string> resolve_timestamp_reference(std::string_view reference);

// One read of an environment variable: its value, nothing when unset, or the raw bytes when they
// are not UTF-8.
struct EnvironmentRead {
  enum class State { Value, Unset, NotUnicode } state = State::Unset;
  std::string text;
  std::string name;
};
EnvironmentRead read_environment(const std::string& name);

// The value, "environment variable not found: " or "environment variable was not valid
// unicode: " followed by the variable's name (never its value).
std::expected<std::string, std::string> environment_value_or_message(const EnvironmentRead& read);

// The variable file's lookup (name to text); installed by the variable-file loader.
using VariableFileLookup = std::function<std::optional<std::string>(std::string_view name)>;
void set_variable_file_lookup(VariableFileLookup lookup);
// Whether a lookup is installed (the start-up self-check asks).
bool variable_file_lookup_installed();

// CORVANE__CX_VAR__ + name as written, then upper-cased, then the variable file by both names.
std::optional<std::string> lookup_local_variable(std::string_view name);

}  // namespace corvane::templates
