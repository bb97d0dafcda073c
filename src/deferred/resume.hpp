#pragma once
// Taking suspended runs up again: the resume callback that an outside party posts to
// (`/_cx/resume/{org_uuid}/{token}`, registered by both HTTP servers), and the step a resumer takes
// for each claimed run. The callback stores the body, makes the row due and wakes this node's
// resumer, whose claim then hands the run back with it at once; another node's periodic pass takes
// it should this one not.

#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "deferred/run_store.hpp"
#include "runners/interface_run.hpp"

namespace corvane::deferred {

// A JSON answer: the status and the compact JSON body.
struct ResumeAnswer {
  unsigned status = 202;
  std::string body;
};

// What the node's resumer is woken by: set once its task starts (the last one set is kept), and
// called from any thread after a callback made a run due; waking a node without a resumer does
// nothing.
void set_resume_waker(std::function<void()> waker);
void wake_resumer();

// The callback: 503 without a store, 202 {"resumed":true} when a waiting run took the body (the
// node's resumer is woken then, and the answer does not wait for the run), 404
// {"error":"no run is waiting on that token"} for a wrong organisation, an unknown token and one
// already answered alike, 500 {"error":"could not resume the run"} when the store fails (the
// detail is logged, never sent). The body is JSON when it reads as JSON, else {}. Neither the
// token nor the path is logged.
boost::asio::awaitable<ResumeAnswer> answer_resume_callback(std::string org_uuid,
                                                            std::string token,
                                                            std::string body);

// The run request of a claimed run against the configuration it came from: its organisation,
// environment, interface and stored input (an unreadable input gives an empty one).
runners::RunRequest claimed_run_request(const ClaimedRun& claimed,
                                        std::shared_ptr<const config::IntegrationConfig> config);

// The error a callback wait gets when its run became due without a callback body.
inline constexpr std::string_view kCallbackTimedOut =
    "timed out waiting for the callback; nobody resumed this run";

// Hands the run's callback outcome to the action that waits for it (the first of that name):
// completed and not skipped, with the callback body as its data (error and errors cleared), or,
// without a body, null data and the time-out error. The payload is taken out of the run. A run
// that waits for no callback keeps its actions as they are.
void apply_callback_outcome(DeferredRun& run);

// The saved action states with the callback outcome applied.
std::vector<DeferredAction> claimed_actions(const ClaimedRun& claimed);

// Resumes a claimed run to its end: `resume_interface_run` with the request and actions above,
// carrying the resumer's request counter (which the run hands on to its error handler). The
// caller deletes the row once the run has finished.
boost::asio::awaitable<runners::InterfaceResult> resume_claimed_run(
    ClaimedRun claimed, std::shared_ptr<const config::IntegrationConfig> config,
    std::shared_ptr<const runners::RunServices> services,
    std::shared_ptr<telemetry::ApiCounter> api_counter = nullptr);

}  // namespace corvane::deferred
