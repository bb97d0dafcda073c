#pragma once
// Dependency gates: pure decisions over the published records whether an action may run yet
// (`depends_on`, `run_when_succeeded`, `run_when_failed`). They keep no state; the callers apply
// the verdict.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/types/run_condition.hpp"
#include "runners/action_run.hpp"

namespace corvane::runners {

struct GateVerdict {
  enum class Kind { Ready, NotReady, Skip, Refused };
  Kind kind = Kind::Ready;
  // Skip: the reference of the skipped dependency (when_succeeded only); Refused: the message.
  std::string text;

  static GateVerdict ready() { return {}; }
  static GateVerdict not_ready() { return {Kind::NotReady, {}}; }
  static GateVerdict skip(std::string reference = {}) { return {Kind::Skip, std::move(reference)}; }
  static GateVerdict refused(std::string message) { return {Kind::Refused, std::move(message)}; }
};

// "previous", "cx.action.N" (name or index N) or a plain name; nullptr when nothing matches.
const ActionRun* resolve_action_reference(std::string_view reference, std::uint64_t index,
                                          const RecordList& list);

// Nothing when 1 <= threshold <= count, else the refusal message.
std::optional<std::string> check_at_least(std::string_view action_name, std::string_view gate,
                                          std::uint32_t threshold, std::size_t count);

GateVerdict check_depends_on(const ActionRun& gated, const RecordList& list,
                             const config::RunCondition& condition);
GateVerdict check_when_succeeded(const ActionRun& gated, const RecordList& list,
                                 const config::RunCondition& condition);
GateVerdict check_when_failed(const ActionRun& gated, const RecordList& list,
                              const config::RunCondition& condition);

}  // namespace corvane::runners
