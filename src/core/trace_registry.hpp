#pragma once
// Trace windows: for a while, the runs of one configuration are captured on this node. The
// registry maps a configuration UUID (the text as received, not normalised) to its open window,
// which belongs to the organization that opened it: only runs of that organization see it. Every
// interface run asks whether a window is open when it starts and takes a capture slot when it
// ends. One registry per process; nothing is stored, so a restart forgets every window.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/uuid.hpp"

namespace corvane::trace {

// The message-cache key of a configuration's captured runs: "trace::" + uuid + "::log".
std::string capture_key(std::string_view config_uuid);

// Runs captured per window: CORVANE__TRACE_COUNT, an optional "+" and decimal digits fitting 64
// bits; unset, unreadable or 0 gives 10.
std::uint64_t trace_count_setting();
// Window length: CORVANE__TRACE_PERIOD_SECS by the same rule (0 allowed); otherwise 120 s.
std::chrono::seconds trace_period_setting();

// Opens (or replaces) the window of `config_uuid` for `org_uuid` with the count and period of the
// settings: "accepted", or "Invalid org_uuid: " and the parser's fault when `org_uuid` is no UUID
// (the registry is then untouched). Expired windows of the entry's group are dropped on the way.
// The caller has checked that the configuration belongs to the organization.
std::expected<std::string, std::string> register_trace_window(std::string_view org_uuid,
                                                              std::string_view config_uuid);

// True while a window of `config_uuid` opened by `organization` exists and has not expired.
// Takes nothing, allocates nothing and never waits for I/O.
bool trace_window_open(std::string_view config_uuid, const Uuid& organization) noexcept;

struct TraceSlot {
  std::uint64_t count = 0;
  std::chrono::seconds period{0};
};
// Takes one capture slot of the window for a run of `organization`: its (count, period), or
// nothing when there is no open window of that organization or no slot is left. The window that
// gave its last slot, or has expired, is removed.
std::optional<TraceSlot> take_trace_slot(std::string_view config_uuid, const Uuid& organization);

// The number of entries held (open or spent), for tests and benchmarks.
std::size_t trace_window_entries();
// Drops every window (tests).
void clear_trace_windows();

}  // namespace corvane::trace
