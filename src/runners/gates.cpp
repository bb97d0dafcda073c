/*
 * Decides from a list of action records whether a gated action may start, has to wait, is skipped
 * or is refused. Each check resolves the references of its condition against that list and handles
 * two forms: a plain list of names, where all have to hold, and a detailed condition with a
 * threshold. The gates on success and failure share tally for the second form, but part ways once
 * the threshold is out of reach: the first refuses and the other skips.
 */
#include "runners/gates.hpp"

#include <limits>
#include <variant>

#include "core/log.hpp"

namespace corvane::runners {

namespace {

constexpr std::string_view kTarget = "corvane_actions::validate";

std::optional<std::uint64_t> reference_number(std::string_view digits) {
  // A leading plus is accepted, so `+3` reads as 3, but a lone plus is no number.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying that n * 10 + d still fits: at n = 1844674407370955161 a last digit
    // 5 gives the maximum and passes, while a 6 does not. A reference with too large a number is
    // then compared by name only.
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// A skipped record without errors meets neither this test nor failed_present, so it adds to
// neither tally.
bool succeeded(const ActionRun& r) { return r.completed && !r.skipped && !r.error && !r.errors; }
// A present but empty error list counts: the gates look at presence.
bool failed_present(const ActionRun& r) {
  return r.completed && (r.error.has_value() || r.errors.has_value());
}

std::string_view input_of(const ActionRun& r) {
  return r.action && r.action->input ? std::string_view(*r.action->input) : std::string_view();
}
std::string_view config_of(const ActionRun& r) {
  return r.config ? std::string_view(*r.config) : std::string_view();
}
std::string_view name_of(const ActionRun& r) {
  return r.name ? std::string_view(*r.name) : std::string_view();
}

GateVerdict refuse(const ActionRun& gated, std::string message) {
  CORVANE_DEBUG(kTarget, "action error", {"config", config_of(gated)}, {"input", input_of(gated)},
                {"name", name_of(gated)}, {"error", std::string_view(message)});
  return GateVerdict::refused(std::move(message));
}

// A condition that names an action the interface does not have, told by its key.
GateVerdict unresolved(const ActionRun& gated, std::string_view gate, std::string_view reference) {
  return refuse(gated, "no previous action '" + std::string(reference) + "' exists to work (in `" +
                           std::string(gate) + "` of '" + std::string(name_of(gated)) + "')");
}

// The threshold of a detailed condition, or the refusal of an invalid one.
std::optional<GateVerdict> invalid_threshold(const ActionRun& gated, const config::RunOnConfig& c,
                                             std::string_view gate, std::uint32_t& threshold) {
  // Without `at_least` every listed action has to count. An empty list then gives a threshold of
  // 0, which check_at_least refuses.
  threshold = c.at_least ? *c.at_least : static_cast<std::uint32_t>(c.actions.size());
  if (auto message = check_at_least(name_of(gated), gate, threshold, c.actions.size())) {
    // The gate's name is not always the key it is written under.
    if (gate != "depends_on") *message += " (the key `run_" + std::string(gate) + "`)";
    CORVANE_DEBUG(kTarget, "invalid condition", {"error", std::string_view(*message)});
    return GateVerdict::refused(std::move(*message));
  }
  return std::nullopt;
}

}  // namespace

// The pointer leads into `list` and is good only while the list is unchanged.
const ActionRun* resolve_action_reference(std::string_view reference, std::uint64_t index,
                                          const RecordList& list) {
  if (reference == "previous") {
    // The index serves as a position in the list; testing for 0 first keeps the subtraction from
    // wrapping around.
    if (index == 0 || index - 1 >= list.size()) return nullptr;
    return &list[index - 1];
  }
  constexpr std::string_view prefix = "cx.action.";
  if (reference.starts_with(prefix)) {
    if (auto n = reference_number(reference.substr(prefix.size()))) {
      for (const auto& r : list)
        if (name_of(r) == reference || r.index == *n) return &r;
      return nullptr;
    }
  }
  for (const auto& r : list)
    if (name_of(r) == reference) return &r;
  return nullptr;
}

std::optional<std::string> check_at_least(std::string_view action_name, std::string_view gate,
                                          std::uint32_t threshold, std::size_t count) {
  if (threshold >= 1 && threshold <= count) return std::nullopt;
  return "`at_least` value " + std::to_string(threshold) + " exceeds the number of actions in " +
         std::string(gate) + " '" + std::string(action_name) + "'";
}

GateVerdict check_depends_on(const ActionRun& gated, const RecordList& list,
                             const config::RunCondition& condition) {
  if (const auto* names = std::get_if<std::vector<std::string>>(&condition)) {
    for (const auto& reference : *names) {
      const auto* dep = resolve_action_reference(reference, gated.index, list);
      if (!dep) return unresolved(gated, "depends_on", reference);
      // Completion alone counts here, so a failed or skipped dependency also opens the gate. The
      // first pending name ends the check, and a wrong reference after it is told only in a later
      // call.
      if (!dep->completed) return GateVerdict::not_ready();
    }
    return GateVerdict::ready();
  }
  const auto& c = std::get<config::RunOnConfig>(condition);
  std::uint32_t threshold = 0;
  if (auto bad = invalid_threshold(gated, c, "depends_on", threshold)) return *bad;
  std::uint32_t count = 0;
  for (const auto& reference : c.actions) {
    const auto* dep = resolve_action_reference(reference, gated.index, list);
    if (!dep) return unresolved(gated, "depends_on", reference);
    // The count rises for completed actions only. With `at_least` 2 over a, b and c, where a and c
    // have completed, c brings it to 2 and the gate opens although b is still pending.
    if (dep->completed && ++count >= threshold) return GateVerdict::ready();
  }
  return GateVerdict::not_ready();
}

// Counts the listed actions for which `counts` holds: ready as soon as `threshold` of them do, the
// verdict of a reference that names no action, else whether the threshold can still be reached by
// the actions that have not completed.
template <class Counts>
std::variant<GateVerdict, bool> tally(const ActionRun& gated, std::string_view gate,
                                      const RecordList& list, const config::RunOnConfig& c,
                                      std::uint32_t threshold, Counts counts) {
  std::uint64_t hits = 0;
  std::uint64_t pending = 0;
  for (const auto& reference : c.actions) {
    const auto* dep = resolve_action_reference(reference, gated.index, list);
    if (!dep) return unresolved(gated, gate, reference);
    // Both predicates handed in demand completion, so no entry is a hit and pending at once. A
    // name listed twice counts twice.
    if (counts(*dep)) {
      if (++hits >= threshold) return GateVerdict::ready();
    } else if (!dep->completed) {
      ++pending;
    }
  }
  // For 2 out of three, one hit, one miss and one pending give 1 + 1, so the gate waits. If the
  // last one misses too, 1 + 0 is below 2 and the caller can decide at once.
  return hits + pending >= threshold;
}

GateVerdict check_when_succeeded(const ActionRun& gated, const RecordList& list,
                                 const config::RunCondition& condition) {
  if (const auto* names = std::get_if<std::vector<std::string>>(&condition)) {
    for (const auto& reference : *names) {
      const auto* dep = resolve_action_reference(reference, gated.index, list);
      if (!dep) return unresolved(gated, "run_when_succeeded", reference);
      if (!dep->completed) return GateVerdict::not_ready();
      // Tested before the failure, so a skipped dependency passes on its skip and its reference,
      // not a refusal. In the threshold form below, a skipped action is just one that did not
      // succeed.
      if (dep->skipped) return GateVerdict::skip(reference);
      if (failed_present(*dep))
        return refuse(gated, "action '" + std::string(name_of(*dep)) + "' did not succeed");
    }
    return GateVerdict::ready();
  }
  const auto& c = std::get<config::RunOnConfig>(condition);
  std::uint32_t threshold = 0;
  if (auto bad = invalid_threshold(gated, c, "when_succeeded", threshold)) return *bad;
  auto tallied = tally(gated, "run_when_succeeded", list, c, threshold, succeeded);
  if (auto* verdict = std::get_if<GateVerdict>(&tallied)) return *verdict;
  if (std::get<bool>(tallied)) return GateVerdict::not_ready();
  return refuse(gated, "not enough actions can succeed for '" + std::string(name_of(gated)) + "'");
}

GateVerdict check_when_failed(const ActionRun& gated, const RecordList& list,
                              const config::RunCondition& condition) {
  if (const auto* names = std::get_if<std::vector<std::string>>(&condition)) {
    for (const auto& reference : *names) {
      const auto* dep = resolve_action_reference(reference, gated.index, list);
      if (!dep) return unresolved(gated, "run_when_failed", reference);
      if (!dep->completed) return GateVerdict::not_ready();
      // All listed actions have to fail: one that completed without an error skips the gated
      // action, even when those before it failed.
      if (!failed_present(*dep)) {
        CORVANE_DEBUG(kTarget, "run_when_failed gate not met — skipping the branch",
                      {"config", config_of(gated)}, {"name", name_of(gated)},
                      {"dependency", name_of(*dep)});
        return GateVerdict::skip();
      }
    }
    return GateVerdict::ready();
  }
  const auto& c = std::get<config::RunOnConfig>(condition);
  std::uint32_t threshold = 0;
  if (auto bad = invalid_threshold(gated, c, "when_failed", threshold)) return *bad;
  auto tallied = tally(gated, "run_when_failed", list, c, threshold, failed_present);
  if (auto* verdict = std::get_if<GateVerdict>(&tallied)) return *verdict;
  if (std::get<bool>(tallied)) return GateVerdict::not_ready();
  CORVANE_DEBUG(kTarget, "run_when_failed threshold can no longer be met — skipping the branch",
                {"config", config_of(gated)}, {"name", name_of(gated)});
  return GateVerdict::skip();
}

}  // namespace corvane::runners
