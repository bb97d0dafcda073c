#pragma once
// The rules that fail an HTTP action by its response status and a command action by its exit
// code, unless the action declares what it expects; and the process switch that restores the old
// behaviour in which neither decides the outcome.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "config/types/assert.hpp"
#include "config/types/exit_expectation.hpp"
#include "config/types/status_matcher.hpp"

namespace corvane::runners {

// CORVANE_LEGACY_OUTCOMES is on for "1", "true" or "yes" (trimmed, any ASCII case); read once.
bool legacy_outcomes_enabled();
// The rule applied to a value of the variable (unset: nullopt); exposed for tests.
bool legacy_outcomes_value(std::optional<std::string_view> value);

// Whether a test path names the field: trimmed, leading "." then leading "/" dropped, compared
// without regard to ASCII case.
bool path_names_field(std::string_view field, std::string_view path);

// The failure message for the `status` member of a response object, or nothing.
std::optional<std::string> status_failure_message(
    const std::optional<config::StatusExpectation>& expect_status,
    const std::optional<config::Assert>& assert_block, const boost::json::value& response);
// With an explicit legacy switch (the process switch is read by the overload above).
std::optional<std::string> status_failure_message(
    const std::optional<config::StatusExpectation>& expect_status,
    const std::optional<config::Assert>& assert_block, const boost::json::value& response,
    bool legacy);

std::optional<std::string> exit_failure_message(
    const std::optional<config::ExitExpectation>& expect_exit,
    const std::optional<config::Assert>& assert_block, const boost::json::value& result);
std::optional<std::string> exit_failure_message(
    const std::optional<config::ExitExpectation>& expect_exit,
    const std::optional<config::Assert>& assert_block, const boost::json::value& result,
    bool legacy);

}  // namespace corvane::runners
