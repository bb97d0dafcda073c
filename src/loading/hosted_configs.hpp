#pragma once
// What the self-hosted server does with --config-ids: this build fetches no hosted
// configurations, so at start-up it says so once and serves the local files alone.

#include <optional>
#include <string>

namespace corvane::loading {

// Logs "starting config poller" (INFO, target corvane_configs::poller), the step of the start-up
// where hosted configurations would be fetched, and, when --config-ids names any, the warning that
// they are not.
void report_hosted_configs(const std::optional<std::string>& config_ids);

}  // namespace corvane::loading
