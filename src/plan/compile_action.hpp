#pragma once
// Compiling one configured action for the fast path: the operation kind it is reduced to, or the
// one sentence that says why the action (and with it the interface) needs the general runner.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plan/exec_plan.hpp"

namespace corvane::plan {

// The compiled action, or the refusal ("action 'Fetch': uses unsupported field 'timeout'").
// The action is shared with the interface (`Interface::shared_actions`), not copied.
std::expected<CompiledAction, std::string> compile_action(
    std::shared_ptr<const config::Action> action);

// The reference of an input that is exactly one action-result marker ("a|Fetch::items|" gives
// "Fetch::items"; the closing bar may be left out), or none.
std::optional<std::string> pure_marker_reference(std::string_view input);

}  // namespace corvane::plan
