#include "config/types/action.hpp"

#include <unordered_set>
#include <utility>

#include <fmt/format.h>

namespace corvane::config {
namespace {

// An optional name as messages show it: Some("name") or None.
std::string debug_name(const std::optional<std::string>& name) {
  return name ? "Some(" + debug_quoted(*name) + ")" : "None";
}

struct ListMessages {
  std::string_view duplicate;       // "... name found: '{}'"
  std::string_view missing_lookup;  // "... '{}' has ... but no lookup defined"
};

constexpr ListMessages kNested{"Duplicate nested action name found: '{}'",
                               "Nested action '{}' has actions but no lookup defined"};
constexpr ListMessages kInterface{"Duplicate action name found: '{}'",
                                  "Action '{}' has nested actions but no lookup defined"};

// Names are unique within one list ("no name" counting as a name of its own), and an action with
// nested actions names a lookup; the first action that breaks a rule, name rule first, fails.
Status check_action_list(const ActionList& actions, const ListMessages& messages) {
  std::unordered_set<std::string_view> names;
  bool unnamed_seen = false;
  for (const auto& action : actions) {
    const bool repeated =
        action.name ? !names.insert(*action.name).second : std::exchange(unnamed_seen, true);
    if (repeated) {
      return fail(fmt::format(fmt::runtime(messages.duplicate), debug_name(action.name)));
    }
    if (action.actions && !action.lookup) {
      return fail(fmt::format(fmt::runtime(messages.missing_lookup), debug_name(action.name)));
    }
  }
  return {};
}

}  // namespace

Status read_nested_actions(Deserializer& d, std::optional<ActionList>& out) {
  ActionList list;
  if (auto st = read_value(d, list); !st) return st;
  if (auto st = check_action_list(list, kNested); !st) return st;
  out = std::move(list);
  return {};
}

Status read_interface_actions(Deserializer& d, ActionList& out) {
  if (auto st = read_value(d, out); !st) return st;
  return check_action_list(out, kInterface);
}

CORVANE_RECORD_INFO(Action, ACTION_FIELDS)

}  // namespace corvane::config
