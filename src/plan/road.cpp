/*
 * Chooses the road of a run and the fallbacks behind it. choose_road takes the interface's settled
 * facts, works out the compiled road and the known answer's reason, and then picks the first open
 * road in order of preference. Both fallbacks are stored in the choice, so declined() can step to
 * the next road without the configuration or the interface. Reasons are views of static text or of
 * the interface's own skip reason, so a choice must not outlive its interface.
 */
#include "plan/road.hpp"

#include <algorithm>

#include "config/types/integration_config.hpp"
#include "core/log.hpp"
#include "plan/exec_plan.hpp"
#include "telemetry/trace.hpp"

namespace corvane::plan {
namespace {

using config::Interface;
using config::InterfaceRoads;

InterfaceRoads roads_of(const Interface& interface) {
  InterfaceRoads roads;
  roads.settled = true;
  const auto* plan = interface.compiled.get();
  // Without actions there is an answer unless a response block, an applying parameter or a stream
  // refuses it; with actions the compiled plan itself has to know the answer.
  const bool answerable =
      interface.actions.empty() ? !declared_refusal(interface, false) : plan && plan->known;
  // An interface's own network policy closes the known answer here; the policy of the whole
  // configuration is tested for each choice in config_needs_runner.
  roads.known = answerable && !interface.network;
  roads.one_query = one_query_interface(interface);
  return roads;
}

// Whether the configuration keeps every run of its interfaces off the known answer: what only
// the interface run carries out (a network policy, metrics, an error handler).
bool config_needs_runner(const config::IntegrationConfig& config) {
  return config.network || config.metrics_enabled || config.expose_metrics.value_or(false) ||
         config.on_error;
}

// What keeps the handler's run off the known answer, which carries out nothing but the plan's
// answer: the process's run mode and test line, a tracer, the run's own log events.
bool process_needs_runner(const RoadSettings& settings, const RoadAsk& ask) {
  return settings.managed || settings.run_tests || ask.traced || ask.logged;
}

// The known answer's reason where it is open to the run, else none.
std::string_view known_answer_reason(const config::IntegrationConfig& config,
                                     const Interface& interface, const InterfaceRoads& roads,
                                     const RoadSettings& settings, const RoadAsk& ask) {
  // An empty view stands for "closed" and choose_road tests it with empty(), so a reason for an
  // open road must never be empty text.
  if (!ask.known_answer || !roads.known || config_needs_runner(config)) return {};
  if (process_needs_runner(settings, ask)) return {};
  return interface.actions.empty() ? "interface has no actions" : "the plan knows the answer";
}

// The road of a run the borrowed evaluation and the known answer do not take.
RoadChoice compiled_or_general(const Interface& interface, const InterfaceRoads& roads,
                               const RoadSettings& settings, const RoadAsk& ask) {
  // Comes before the switches: even with CX_FASTPATH on, a resumed run needs the runner that
  // restores its records.
  if (ask.resumed) return {Road::General, "a resumed run continues from its saved records"};
  if (!interface.compiled) {
    // The returned view points into the interface's own string, not into a copy.
    if (interface.fastpath_skip_reason) return {Road::General, *interface.fastpath_skip_reason};
    return {Road::General, "interface has no compiled plan"};
  }
  // Tested before the one-query case, so a one-query interface reports CX_FASTPATH as its reason
  // when both apply.
  if (settings.fastpath) return {Road::FastPath, "CX_FASTPATH is on"};
  if (roads.one_query) {
    if (settings.one_query) return {Road::FastPath, "the one action is a plain database query"};
    return {Road::General, "CX_FASTPATH turns the one-query road off"};
  }
  return {Road::General, "CX_FASTPATH is not on"};
}

}  // namespace

bool params_apply(const Interface& interface) {
  if (!interface.params) return false;
  return std::any_of(interface.params->begin(), interface.params->end(), [](const auto& entry) {
    const config::Param& param = entry.second;
    // A parameter declared with none of these three asks nothing of a run, so it does not close
    // the known answer.
    return param.value || param.default_value || param.validate;
  });
}

std::optional<std::string_view> declared_refusal(const Interface& interface, bool any_params) {
  if (interface.response) return "interface has a response block";
  // A parameter with no source, default or test refuses the run when `any_params` is set and is
  // ignored otherwise.
  if (any_params ? interface.params.has_value() : params_apply(interface)) {
    return "interface has params";
  }
  if (interface.stream) return "interface forwards a stream (stream:)";
  return std::nullopt;
}

bool one_query_interface(const Interface& interface) {
  const auto* plan = interface.compiled.get();
  // Both conditions are needed: a plan of two actions may also end in a query, but its rows are
  // not the work of the one action.
  return plan && plan->actions.size() == 1 && plan->ends_in_query;
}

void settle_roads(Interface& interface) { interface.roads = roads_of(interface); }

RoadAsk watch_now(RoadAsk ask) {
  // The targets of the interface run's and the action runner's own debug and trace events.
  ask.traced = telemetry::tracer_installed();
  ask.logged = log::enabled(log::Level::Debug, "corvane_actions::run_interface") ||
               log::enabled(log::Level::Trace, "corvane_actions::run_actions");
  return ask;
}

RoadChoice choose_road(const config::IntegrationConfig& config, const Interface& interface,
                       const RoadSettings& settings, const RoadAsk& ask) {
  // An interface the plan compiler has not settled gets its facts worked out for this call only;
  // they are not stored, as the interface is const here.
  const InterfaceRoads roads = interface.roads.settled ? interface.roads : roads_of(interface);
  // Worked out even when another road wins, because declined() falls back to it later.
  const RoadChoice compiled = compiled_or_general(interface, roads, settings, ask);
  RoadChoice choice;
  choice.known_reason = known_answer_reason(config, interface, roads, settings, ask);
  choice.compiled = compiled.road;
  choice.compiled_reason = compiled.reason;
  // Borrowing needs the text, the switch and a compiled plan together; when one is missing the
  // next road is tried.
  if (ask.body_text && settings.borrow && interface.compiled) {
    choice.road = Road::Borrowed;
    choice.reason = "CX_FASTPATH_BORROW is on and the body is at hand as text";
  } else if (!choice.known_reason.empty()) {
    choice.road = Road::KnownAnswer;
    choice.reason = choice.known_reason;
  } else {
    choice.road = compiled.road;
    choice.reason = compiled.reason;
  }
  return choice;
}

// Each call moves one road on. With everything open, a run goes from Borrowed to KnownAnswer, then
// to FastPath, then to General. A closed known answer is skipped, and General returns itself
// unchanged, so repeated calls settle there.
RoadChoice RoadChoice::declined() const {
  RoadChoice next = *this;
  if (road == Road::Borrowed && !known_reason.empty()) {
    next.road = Road::KnownAnswer;
    next.reason = known_reason;
  } else if (road == Road::Borrowed || road == Road::KnownAnswer) {
    // A declined known answer must land here and not on `known_reason`, which is still set in the
    // copy and would offer the same road again.
    next.road = compiled;
    next.reason = compiled_reason;
  } else if (road == Road::FastPath) {
    next.road = Road::General;
    next.reason = "the fast path declined the run";
  }
  return next;
}

std::string_view road_name(Road road) {
  switch (road) {
    case Road::Borrowed: return "borrowed";
    case Road::KnownAnswer: return "known answer";
    case Road::FastPath: return "fast path";
    case Road::General: return "general";
  }
  // Reached only by a value outside the enum; the switch has no default, so compilers can warn
  // when a new road lacks a name.
  return "general";
}

void log_road(std::string_view target, std::string_view interface_name, const RoadChoice& choice) {
  CORVANE_DEBUG(target, "road", {"interface_name", interface_name},
                {"road", road_name(choice.road)}, {"reason", choice.reason});
}

void log_road_declined(std::string_view target, std::string_view interface_name, Road road,
                       std::string_view why, Road next) {
  CORVANE_DEBUG(target, "road declined", {"interface_name", interface_name},
                {"road", road_name(road)}, {"reason", why}, {"next", road_name(next)});
}

RoadChoice decline_road(std::string_view target, std::string_view interface_name,
                        const RoadChoice& choice, std::string_view why) {
  // The step is taken before logging so that the event can name both the road that declined and
  // the one that follows.
  RoadChoice next = choice.declined();
  log_road_declined(target, interface_name, choice.road, why, next.road);
  return next;
}

}  // namespace corvane::plan
