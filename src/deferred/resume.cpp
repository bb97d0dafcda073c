/*
 * Brings a suspended run back in two halves that meet only in the stored row. The callback half
 * writes the posted body to the row through the run store and then calls the process-wide waker,
 * so the caller gets its answer before the run goes on. The claim half turns a claimed row into a
 * run request and a list of action states, with the callback's outcome already written into the
 * waiting action, and hands both to the interface runner. The waker is the state shared between
 * threads here, and a mutex guards it.
 */
#include "deferred/resume.hpp"

#include <mutex>

#include <boost/json.hpp>

#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "core/log.hpp"
#include "records/input_data.hpp"

// GCC 12 pairs the coroutine frames' sized delete with Asio's recycling allocator and warns
// wrongly about a mismatch; the frames are allocated and freed by the same awaitable hooks.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace corvane::deferred {

namespace {

constexpr std::string_view kTarget = "corvane_core::deferred::resume";

ResumeAnswer error_answer(unsigned status, std::string_view message) {
  return {status, json::to_text(boost::json::object{{"error", message}})};
}

std::mutex waker_mutex;
// Takes no lock itself, so callers hold `waker_mutex` for as long as they use the returned
// reference.
std::function<void()>& installed_waker() {
  static std::function<void()> waker;
  return waker;
}

}  // namespace

void set_resume_waker(std::function<void()> waker) {
  std::lock_guard lock(waker_mutex);
  installed_waker() = std::move(waker);
}

void wake_resumer() {
  // The waker is copied under the lock and called after its release. Calling it with the
  // non-recursive mutex held would deadlock a waker that calls `set_resume_waker`, and a slow one
  // would block other threads.
  std::function<void()> waker;
  {
    std::lock_guard lock(waker_mutex);
    waker = installed_waker();
  }
  if (waker) waker();
}

boost::asio::awaitable<ResumeAnswer> answer_resume_callback(std::string org_uuid,
                                                            std::string token,
                                                            std::string body) {
  if (!run_store_installed()) {
    co_return error_answer(503, "this engine has no durable run store, so no run can be waiting");
  }
  // Stays an empty object when the body does not read as JSON, so a bare ping still counts as an
  // answer.
  boost::json::value value = boost::json::object();
  if (auto parsed = json::read_json(body)) value = std::move(*parsed);
  auto op = resume_deferred_run_by_token(std::move(org_uuid), std::move(token), std::move(value));
  auto resumed = co_await std::move(op);
  if (!resumed) {
    CORVANE_ERROR(kTarget, "could not resume a run from its callback", {"error", resumed.error()});
    co_return error_answer(500, "could not resume the run");
  }
  if (!*resumed) co_return error_answer(404, "no run is waiting on that token");
  // Comes after the store has made the row due; a resumer woken earlier could claim before the
  // update and find nothing.
  wake_resumer();
  co_return ResumeAnswer{202, json::to_text(boost::json::object{{"resumed", true}})};
}

runners::RunRequest claimed_run_request(const ClaimedRun& claimed,
                                        std::shared_ptr<const config::IntegrationConfig> config) {
  runners::RunRequest request;
  request.organization_uuid = claimed.run.org_uuid;
  request.environment = claimed.run.environment;
  request.interface_name = claimed.run.interface_name;
  request.config = std::move(config);
  // The input is read from the const claimed run and leaves it intact, so `claimed_actions` can
  // still use the same run afterwards.
  if (auto input = records::deserialize_input_data_from_value(claimed.run.input)) {
    request.input = records::run_input(std::move(*input));
  }
  return request;
}

void apply_callback_outcome(DeferredRun& run) {
  if (!run.callback_action) return;
  std::optional<boost::json::value> payload = std::move(run.callback_payload);
  // Moving from an optional leaves it engaged, so the reset is what really empties it, even when
  // no action matches the name below.
  run.callback_payload.reset();
  for (auto& action : run.actions) {
    if (action.name != *run.callback_action) continue;
    action.completed = true;
    action.skipped = false;
    // With `callback_action` "Wait" and the payload {"ok":true}, the first action named "Wait"
    // ends with that object as its data and no error. Without a payload the same action gets null
    // data and the time-out text.
    if (payload) {
      action.data = std::move(*payload);
      action.error.reset();
      action.errors.reset();
    } else {
      action.data = nullptr;
      action.error = std::string(kCallbackTimedOut);
    }
    return;
  }
}

std::vector<DeferredAction> claimed_actions(const ClaimedRun& claimed) {
  // Works on a copy, and the body from the row's own column replaces any payload stored with the
  // run.
  DeferredRun run = claimed.run;
  // A body that is JSON null counts as no body.
  run.callback_payload = claimed.callback_body;
  if (run.callback_payload && run.callback_payload->is_null()) run.callback_payload.reset();
  apply_callback_outcome(run);
  return std::move(run.actions);
}

boost::asio::awaitable<runners::InterfaceResult> resume_claimed_run(
    ClaimedRun claimed, std::shared_ptr<const config::IntegrationConfig> config,
    std::shared_ptr<const runners::RunServices> services, std::shared_ptr<telemetry::ApiCounter> api_counter) {
  // `claimed` is held by value in the coroutine frame, and both helpers only read it, so their
  // order does not matter.
  auto request = claimed_run_request(claimed, std::move(config));
  request.api_counter = std::move(api_counter);
  auto op = runners::resume_interface_run(std::move(request), claimed_actions(claimed),
                                          std::move(services));
  co_return co_await std::move(op);
}

}  // namespace corvane::deferred
