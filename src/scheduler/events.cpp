#include "scheduler/events.hpp"

#include "core/log.hpp"

namespace corvane::scheduler::events {

log::FieldValue status_field(std::optional<std::uint16_t> code) {
  if (code) return log::FieldValue(*code);
  return log::FieldValue(std::string_view("None"));
}

void self_hosted_claim_failed(std::string_view error) {
  CORVANE_ERROR(kSelfHostedTarget, "could not claim suspended runs", {"error", error});
}

void self_hosted_resuming(std::size_t count) {
  CORVANE_INFO(kSelfHostedTarget, "resuming suspended runs", {"count", count});
}

void managed_claim_failed(std::string_view error) {
  CORVANE_ERROR(kManagedTarget, "could not claim suspended runs", {"error", error});
}

void managed_resuming(std::size_t count) {
  CORVANE_INFO(kManagedTarget, "resuming suspended managed runs", {"count", count});
}

void managed_config_unserialisable(std::string_view run_uuid, std::string_view error) {
  CORVANE_ERROR(kManagedTarget, "could not serialise the config; dropping the run",
                {"run_uuid", run_uuid}, {"error", error});
}

}  // namespace corvane::scheduler::events
