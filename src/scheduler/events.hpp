#pragma once
// The fixed log events of the resumers of suspended runs, one routine per event: each takes the
// event's field values and only raises it. (The events and error texts of the scheduler database
// set-up sit with that set-up, in scheduler_store.hpp.)

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/log_field.hpp"

namespace corvane::scheduler::events {

inline constexpr std::string_view kSchedulerTarget = "corvane_scheduler";
inline constexpr std::string_view kSelfHostedTarget = "corvane_scheduler::self_hosted";
inline constexpr std::string_view kManagedTarget = "corvane_scheduler::managed";

// An optional HTTP status as a log field: the number, or "None" when the run gave none.
log::FieldValue status_field(std::optional<std::uint16_t> code);

// ERROR "could not claim suspended runs" (`error`), under the self-hosted target.
void self_hosted_claim_failed(std::string_view error);
// INFO "resuming suspended runs" (`count`); raised only for a claim of one run or more.
void self_hosted_resuming(std::size_t count);
// ERROR "could not claim suspended runs" (`error`), under the managed target.
void managed_claim_failed(std::string_view error);
// INFO "resuming suspended managed runs" (`count`).
void managed_resuming(std::size_t count);
// ERROR "could not serialise the config; dropping the run" (`run_uuid`, `error`).
void managed_config_unserialisable(std::string_view run_uuid, std::string_view error);

}  // namespace corvane::scheduler::events
