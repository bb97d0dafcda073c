#include "databases/connect_limit.hpp"

#include <algorithm>
#include <optional>

#include "config/types/action.hpp"
#include "config/types/action_timeout.hpp"
#include "config/types/integration_config.hpp"
#include "config/types/interface.hpp"

namespace corvane::databases {

namespace {

void shortest_of(const config::ActionList& actions, std::string_view name,
                 std::optional<std::chrono::milliseconds>& shortest) {
  for (const config::Action& action : actions) {
    if (action.database && *action.database == name) {
      const auto limit = config::action_timeout(action).limit;
      shortest = shortest ? std::min(*shortest, limit) : limit;
    }
    if (action.actions) shortest_of(*action.actions, name, shortest);
  }
}

}  // namespace

std::chrono::milliseconds entry_connect_limit(const config::IntegrationConfig& configuration,
                                              std::string_view name) {
  std::optional<std::chrono::milliseconds> shortest;
  for (const auto& [interface_name, interface] : configuration.interfaces) {
    if (interface) shortest_of(interface->actions, name, shortest);
  }
  return shortest.value_or(config::action_timeout(config::Action{}).limit);
}

}  // namespace corvane::databases
