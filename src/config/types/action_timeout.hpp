#pragma once
// An action's time limit: what a run waits for the action before it fails it, read from the
// action's `timeout`. The runners enforce it; the database connectors bound a connect by it.

#include <chrono>
#include <optional>
#include <string>

#include "core/duration_text.hpp"

namespace corvane::config {

struct Action;

// An action's time limit and the text its timeout message shows. A lookup's limit is its total
// limit when it sets one (the same `timeout`, read as the lookup reads it).
struct ActionTimeout {
  std::chrono::milliseconds limit;
  std::string text;
};
ActionTimeout action_timeout(const Action& action);

// The time limit of a lookup's item runs together: its `timeout` as a duration text or whole
// milliseconds; none for an action that is no lookup, or a setting that reads as neither. The
// action's own time limit enforces it: both come from the one setting, and one clock decides.
std::optional<TextDuration> lookup_total_limit(const Action& action);

}  // namespace corvane::config
