#pragma once
// The road a run of an interface takes, decided in one place. The roads, in the order they are
// tried: the borrowed evaluation (CX_FASTPATH_BORROW: the JSON body handed over unparsed and
// evaluated from its text), the known answer (an interface whose answer follows from its plan,
// given without running it), the compiled fast path (CX_FASTPATH, or the one-query road), the
// general runner. A road taken can still decline a run at run time (the fast path a marker it
// cannot resolve, the known answer a tracer or a debug log); the run then goes on to the general
// runner, which answers every run.
//
// The decision reads what the interface holds (settled once by the plan compiler, see
// config::InterfaceRoads), its configuration, the process switches (read once, by
// runners::road_settings()) and what the caller knows of the request. It is made once per run:
// the choice names the roads after the one taken too, so a road that declines hands the run on
// without asking again (RoadChoice::declined), and the run carries the choice to the runner.

#include <cstdint>
#include <optional>
#include <string_view>

namespace corvane::config {
struct IntegrationConfig;
struct Interface;
}  // namespace corvane::config

namespace corvane::plan {

enum class Road : std::uint8_t { Borrowed, KnownAnswer, FastPath, General };

// The process switches that choose among the roads.
struct RoadSettings {
  // CX_FASTPATH is exactly "1" or "true": every compiled interface takes the fast path.
  bool fastpath = false;
  // CX_FASTPATH is not "0", "false" or "off": an interface whose one action is a plain database
  // query takes the fast path.
  bool one_query = true;
  // CX_FASTPATH_BORROW is exactly "1" or "true".
  bool borrow = false;
  // The runs are a managed mode's (known answers are the self-hosted node's alone), or
  // `--run-tests` writes each run's test line: fixed by the process's run services.
  bool managed = false;
  bool run_tests = false;
};

// What the caller knows of the run.
struct RoadAsk {
  // The request body is at hand as text the run can evaluate itself: for the HTTP handler a
  // JSON body it may hand over unparsed, for the interface runner the raw body the run holds.
  bool body_text = false;
  // The caller gives known answers itself (the HTTP handler, for a run it does not detach).
  bool known_answer = false;
  // The run continues from saved per-action records, which only the general runner restores.
  bool resumed = false;
  // What watches runs at this moment, which a known answer would not serve (watch_now()): a
  // tracer is installed; the interface run's debug events or the action runner's trace events
  // are written.
  bool traced = false;
  bool logged = false;
};

// The handler's ask with what watches runs read now: a tracer, and the run's own log events.
RoadAsk watch_now(RoadAsk ask);

struct RoadChoice {
  Road road = Road::General;
  // Why this road (for the general runner: why no other); a static text, or the interface's own
  // `fastpath_skip_reason`, valid while the interface is.
  std::string_view reason;
  // The roads after the borrowed evaluation, for a run it declines: the known answer where it is
  // open (its reason; empty: closed), then the compiled road (the fast path or the general
  // runner), which a declined known answer leaves the run to.
  std::string_view known_reason;
  Road compiled = Road::General;
  std::string_view compiled_reason;

  // The choice once `road` declined the run at run time (the borrowed evaluation a body not
  // handed over unparsed, the known answer one it does not know): the next road open to it. The
  // fast path hands its declined runs to the general runner itself.
  RoadChoice declined() const;
};

// The road's name, for the log.
std::string_view road_name(Road road);

// The debug events of a run's road, under the caller's target. "road": the road the run takes and
// why (`interface_name`, `road`, `reason`). "road declined": a road chosen for the run declined it
// (`interface_name`, `road`, `reason`: why it declined, `next`: the road the run goes on to).
void log_road(std::string_view target, std::string_view interface_name, const RoadChoice& choice);
void log_road_declined(std::string_view target, std::string_view interface_name, Road road,
                       std::string_view why, Road next);
// The choice once `choice.road` declined the run for `why` (RoadChoice::declined), logged.
RoadChoice decline_road(std::string_view target, std::string_view interface_name,
                        const RoadChoice& choice, std::string_view why);

RoadChoice choose_road(const config::IntegrationConfig& config, const config::Interface& interface,
                       const RoadSettings& settings, const RoadAsk& ask);

// Whether the interface's parameters ask anything of a run (a source, a default or a test); a
// run that skips the step (a known answer) must not be given for such an interface.
bool params_apply(const config::Interface& interface);

// What in the interface's declaration keeps its runs on the general runner: a response block,
// parameters, a forwarded stream (the text is the reason); none when nothing does. With
// `any_params` every declared parameter counts (the compiled roads apply none), else only those
// that apply.
std::optional<std::string_view> declared_refusal(const config::Interface& interface,
                                                 bool any_params);

// A compiled interface whose one action is a plain database query: its rows can be the answer as
// the database layer writes them, so it takes the fast path without CX_FASTPATH.
bool one_query_interface(const config::Interface& interface);

// Settles the interface's road facts (config::InterfaceRoads) from its compiled state; the plan
// compiler calls it once per interface, last.
void settle_roads(config::Interface& interface);

}  // namespace corvane::plan
