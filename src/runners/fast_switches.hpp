#pragma once
// The process switches of the fast roads, each variable read from the environment once, on first
// use, and kept for the life of the process: CX_FASTPATH (the compiled path and the one-query
// road), CX_FASTPATH_BORROW (the evaluation of the raw request body) and CX_DECODE_BYTES
// (database rows spliced into the answer as text).
// An interface whose one action is a database query takes the compiled path unless CX_FASTPATH
// turns it off ("0", "false" or "off").

#include "core/env_settings.hpp"
#include "plan/road.hpp"

namespace corvane::config {
struct IntegrationConfig;
struct Interface;
}  // namespace corvane::config

namespace corvane::runners {

struct RunServices;

// The switches that choose a run's road (plan::choose_road), as they stand.
plan::RoadSettings road_settings();
// The same with what the run services fix for every run: a managed run mode, `--run-tests`.
plan::RoadSettings road_settings(const RunServices& services);
// The road of a run no caller chose one for, over those settings (plan::choose_road).
plan::RoadChoice run_road(const config::IntegrationConfig& config,
                          const config::Interface& interface, const plan::RoadAsk& ask,
                          const RunServices& services);
bool decode_bytes_enabled();

// The rules, on a value as it stands in the environment (no trimming): CX_FASTPATH and
// CX_FASTPATH_BORROW are on for exactly "1" or "true" in any ASCII case; CX_DECODE_BYTES (and the
// one-query road of CX_FASTPATH) is on unless it is exactly "0" or "false" / "off" in any ASCII
// case. They are the environment's switch rules under the names of these switches.
inline constexpr auto& fastpath_switch_on = env::switch_on_any_case;
inline constexpr auto& decode_bytes_on = env::switch_not_off;

// Sets a switch as if the environment had said so on first use; for tests that compare paths.
enum class FastSwitch { FastPath, Borrow, DecodeBytes, OneQuery };
void set_fast_switch(FastSwitch which, bool on);

}  // namespace corvane::runners
