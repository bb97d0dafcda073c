/*
 * Writes the start-up log lines about hosted configurations and changes no other state.
 */
#include "loading/hosted_configs.hpp"

#include "core/log.hpp"

namespace corvane::loading {

void report_hosted_configs(const std::optional<std::string>& config_ids) {
  constexpr std::string_view target = "corvane_configs::poller";
  CORVANE_INFO(target, "starting config poller");
  // Only presence is tested, so an option that is given but empty still gets the warning.
  if (!config_ids) return;
  CORVANE_WARN(target,
               "--config-ids names hosted configurations, which this build does not fetch: only "
               "the configurations of --config and --config-dir are served",
               {"config_ids", *config_ids});
}

}  // namespace corvane::loading
