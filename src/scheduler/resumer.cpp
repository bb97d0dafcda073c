/*
 * Takes up suspended runs that have come due, for self-hosted and managed nodes alike. A pass
 * claims a batch under a lease, resumes its runs one by one, and meanwhile keeps extending the
 * leases of those still unfinished. A run's row is deleted once it has been resumed or can never
 * be, and is left alone when a later try may succeed, so that it comes due again after its lease.
 * Passes start periodically through run_every and on demand through WokenPasses, and both ways
 * call the same pass function. The two kinds of node differ in how they find the configuration;
 * the claim, the resume and the clearing are shared.
 */
#include "scheduler/resumer.hpp"

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include "config/types/integration_config.hpp"
#include "core/join_all.hpp"
#include "core/log.hpp"
#include "core/uuid.hpp"
#include "deferred/resume.hpp"
#include "deferred/run_store.hpp"
#include "telemetry/api_counter.hpp"
#include "postgres/pool_slots.hpp"
#include "records/scheduler_rows.hpp"
#include "runners/interface_run.hpp"
#include "scheduler/events.hpp"
#include "scheduler/managed_config.hpp"

// GCC 12 pairs the coroutine frames' sized delete with Asio's recycling allocator and warns
// wrongly about a mismatch; the frames are allocated and freed by the same awaitable hooks.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace corvane::scheduler {
namespace {

namespace asio = boost::asio;
using events::kManagedTarget;
using events::kSelfHostedTarget;
using SharedConfig = std::shared_ptr<const config::IntegrationConfig>;

// The runs a pass has claimed and not finished yet: their leases are kept together.
class PassLeases {
 public:
  explicit PassLeases(std::vector<std::string> runs) : runs_(std::move(runs)) {}
  // Returns a copy, so the lock is not held while the caller waits on the database.
  std::vector<std::string> pending() const {
    std::lock_guard lock(mutex_);
    return runs_;
  }
  // Called once a run is over, whatever its outcome. From then on its lease is no longer extended;
  // an identifier that is not in the list changes nothing.
  void finished(const std::string& run_uuid) {
    std::lock_guard lock(mutex_);
    std::erase(runs_, run_uuid);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> runs_;
};

// Every `lease.renewal` until cancelled, pushes the due time of the pass's pending runs to
// `lease.secs` ahead, in one statement. It never throws: its end would cancel the runs.
asio::awaitable<void> keep_leases(std::shared_ptr<PassLeases> runs, ResumeLease lease,
                                  std::string_view target) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // The first extension comes one renewal after the claim, so the renewal must be shorter than
    // the lease. With 20 and 60 seconds, an extension that fails at 20 can be made good at 40,
    // before the row comes due at 60.
    timer.expires_after(lease.renewal);
    boost::system::error_code ec;
    // Redirecting the error makes a cancelled wait end with a code instead of an exception.
    auto wait = timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(wait);
    if (ec) co_return;  // the pass has ended
    // Read afresh each round, so runs finished since the last one drop out.
    auto pending = runs->pending();
    const auto count = pending.size();
    // Carries both kinds of failure, a returned error and an exception, out of the try block, so
    // that one place below handles them.
    std::string error;
    try {
      auto op = deferred::extend_deferred_run_leases(std::move(pending), lease.secs);
      if (auto done = co_await std::move(op); !done) error = std::move(done.error());
    } catch (const std::exception& e) {
      error = e.what();
    }
    // The end of the pass can also cancel an extension under way, and its error would then be no
    // news. Leaving here avoids that warning, and also the exception that Asio's awaitables throw
    // by default at the next co_await once cancelled. The check stands outside the catch block
    // because co_await is not allowed in a handler.
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
    if (!error.empty()) {
      CORVANE_WARN(target, "could not extend the leases of the suspended runs being resumed",
                   {"runs", count}, {"error", error});
    }
  }
}

// For runs that another try would not help. The identifier is taken by value so that the
// coroutine's frame owns it.
asio::awaitable<void> drop_run(std::string run_uuid) {
  auto op = deferred::delete_deferred_run(std::move(run_uuid));
  (void)co_await std::move(op);  // a row left behind is dropped again after its lease
}

// What the closing log lines of both resumers need after the claimed run has been moved away.
struct ResumeDone {
  std::optional<std::uint16_t> http_code;
  std::uint64_t resume_ms = 0;
};

// Steps shared by both resumers once the configuration is found: the resume, its counters and
// the deletion of the row.
asio::awaitable<ResumeDone> resume_and_clear(deferred::ClaimedRun claimed, SharedConfig config,
                                             std::shared_ptr<const runners::RunServices> services,
                                             std::shared_ptr<telemetry::ApiCounter> counter,
                                             telemetry::ApiCounterLabels labels,
                                             std::string_view target) {
  // Copied first, because the claimed run is moved into the resume and the identifier is needed
  // for the deletion.
  const std::string run_uuid = claimed.run.run_uuid;
  const auto started = std::chrono::steady_clock::now();
  // The counter is passed on as a copy, since the duration is recorded on it afterwards. If the
  // resume throws, the steps below are skipped and the row stays in the store for another try.
  auto op = deferred::resume_claimed_run(std::move(claimed), std::move(config),
                                         std::move(services), counter);
  auto result = co_await std::move(op);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ResumeDone done;
  done.http_code = result.http_code;
  // The clamp keeps a negative count from turning into a huge unsigned number.
  done.resume_ms = static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  record_run_duration(counter.get(), labels, done.resume_ms);
  // The row goes whatever HTTP code came back: a resume that returned counts as done, even with an
  // error status.
  auto clearing = deferred::delete_deferred_run(run_uuid);
  if (auto cleared = co_await std::move(clearing); !cleared) {
    CORVANE_ERROR(target, "resumed a run but could not clear it; it will be retried",
                  {"run_uuid", run_uuid}, {"error", cleared.error()});
  }
  co_return done;
}

// The context is a reference that must outlive the coroutine; resume_due_runs holds it in its own
// frame while it waits for the pass.
asio::awaitable<void> resume_self_hosted_run(const SelfHostedContext& context,
                                             deferred::ClaimedRun claimed) {
  const std::string run_uuid = claimed.run.run_uuid;
  const std::string interface_name = claimed.run.interface_name;
  auto stored = find_loaded_config(claimed.run.config_name);
  if (!stored) {
    CORVANE_WARN(kSelfHostedTarget, "dropping a suspended run whose config no longer exists",
                 {"run_uuid", run_uuid}, {"config", claimed.run.config_name});
    co_await drop_run(run_uuid);
    co_return;
  }
  // The organization differs from run to run, so it is set on a copy and the loaded configuration
  // keeps its own value for other users.
  auto copy = std::make_shared<config::IntegrationConfig>(*stored);
  copy->cx_org_uuid = claimed.run.org_uuid;
  if (!copy->interfaces.contains(interface_name)) {
    CORVANE_WARN(kSelfHostedTarget, "dropping a suspended run whose interface no longer exists",
                 {"run_uuid", run_uuid}, {"interface", interface_name});
    co_await drop_run(run_uuid);
    co_return;
  }
  // Built before the call below, which moves the claimed run that these labels are read from.
  auto labels = schedule_counter_labels(claimed.run.org_uuid, claimed.run.config_name,
                                        claimed.run.environment, "unmanaged", "unmanaged");
  auto op = resume_and_clear(std::move(claimed), std::move(copy), context.services,
                             context.api_counter, std::move(labels), kSelfHostedTarget);
  const auto done = co_await std::move(op);
  CORVANE_INFO(kSelfHostedTarget, "resumed run finished", {"run_uuid", run_uuid},
               {"interface", interface_name}, {"http_code", events::status_field(done.http_code)},
               {"resume_ms", done.resume_ms});
}

// Each early exit makes a choice: dropping the run deletes its row, while a plain return leaves
// the row to come due again after its lease.
asio::awaitable<void> resume_managed_run(const ManagedResumerContext& context,
                                         deferred::ClaimedRun claimed) {
  // A reference into the claimed run, usable until that is moved into resume_and_clear near the
  // end. Whatever the last log line needs is copied out before then.
  const auto& run = claimed.run;
  const std::string run_uuid = run.run_uuid;
  if (!run.config_uuid) {
    CORVANE_WARN(kManagedTarget,
                 "dropping a suspended run with no config uuid; it cannot be resolved on managed",
                 {"run_uuid", run_uuid});
    co_await drop_run(run_uuid);
    co_return;
  }
  // Resolved before any query, because the column name becomes part of the SQL text and must be
  // one of the fixed ones.
  const auto column = revision_column(run.environment);
  if (!column) {
    CORVANE_WARN(kManagedTarget, "dropping a suspended run with an unknown environment",
                 {"run_uuid", run_uuid}, {"environment", run.environment});
    co_await drop_run(run_uuid);
    co_return;
  }
  // The configuration is read back only as one of the run's own organization.
  const auto organization = parse_uuid(run.org_uuid);
  if (!organization) {
    CORVANE_WARN(kManagedTarget, "dropping a suspended run whose organization is no UUID",
                 {"run_uuid", run_uuid}, {"org", run.org_uuid});
    co_await drop_run(run_uuid);
    co_return;
  }
  // Starts out as an error, so a missing pool takes the same retry path as a failed query.
  std::expected<std::vector<records::CfgRow>, std::string> rows =
      std::unexpected(std::string("Database not initialized"));
  if (const auto* pool = postgres::control_plane_pool()) {
    auto op = postgres::pg_query_json(
        *pool, deployed_config_query(*column),
        {boost::json::value(*run.config_uuid), boost::json::value(to_string(*organization))});
    auto found = co_await std::move(op);
    if (found) {
      rows = records::deserialize_cfg_row_from_value(boost::json::value(std::move(*found)));
    } else {
      rows = std::unexpected(std::move(found.error()));
    }
  }
  // A failed query or an unreadable answer says nothing final about the run, so the row is kept.
  if (!rows) {
    CORVANE_ERROR(kManagedTarget, "could not load the config for a suspended run; it will be retried",
                  {"run_uuid", run_uuid}, {"error", rows.error()});
    co_return;
  }
  // The inner join gives no row when the configuration is gone, belongs to another organization or
  // has no revision set for this environment. In each case the run is dropped.
  if (rows->empty() || rows->front().config_json.is_null()) {
    CORVANE_WARN(kManagedTarget, "dropping a suspended run whose config is no longer deployed",
                 {"run_uuid", run_uuid}, {"config_uuid", *run.config_uuid});
    co_await drop_run(run_uuid);
    co_return;
  }
  auto preparing = prepare_managed_config(rows->front().config_json, *run.config_uuid,
                                          run.org_uuid, run.environment);
  auto prepared = co_await std::move(preparing);
  if (!prepared) {
    using Step = ManagedConfigError::Step;
    const auto& failure = prepared.error();
    // The cases that break fall through to the drop below. Interpolation alone returns from inside
    // the switch, which keeps the row; a new step needs the same choice.
    switch (failure.step) {
      case Step::Read:
        CORVANE_ERROR(kManagedTarget, "unreadable config for a suspended run; dropping it",
                      {"run_uuid", run_uuid}, {"error", failure.message});
        break;
      case Step::Serialise:
        events::managed_config_unserialisable(run_uuid, failure.message);
        break;
      case Step::Interpolate:
        CORVANE_ERROR(kManagedTarget,
                      "global interpolation failed for a suspended run; it will be retried",
                      {"run_uuid", run_uuid}, {"error", failure.message});
        co_return;  // left in the store
      case Step::Reread:
        CORVANE_ERROR(kManagedTarget, "could not parse the interpolated config; dropping the run",
                      {"run_uuid", run_uuid}, {"error", failure.message});
        break;
    }
    co_await drop_run(run_uuid);
    co_return;
  }
  const std::string interface_name = run.interface_name;
  // Can be tested only now, as the interfaces are known once the configuration has been prepared.
  if (!(*prepared)->interfaces.contains(interface_name)) {
    CORVANE_WARN(kManagedTarget, "dropping a suspended run whose interface no longer exists",
                 {"run_uuid", run_uuid}, {"interface", interface_name});
    co_await drop_run(run_uuid);
    co_return;
  }
  const std::string org = run.org_uuid;
  auto labels = schedule_counter_labels(run.org_uuid, run.config_name, run.environment, "managed",
                                        context.region);
  auto op = resume_and_clear(std::move(claimed), std::move(*prepared), context.services,
                             context.api_counter, std::move(labels), kManagedTarget);
  const auto done = co_await std::move(op);
  CORVANE_INFO(kManagedTarget, "resumed managed run finished", {"run_uuid", run_uuid},
               {"org", org}, {"interface", interface_name},
               {"http_code", events::status_field(done.http_code)}, {"resume_ms", done.resume_ms});
}

// The runs of a pass in turn. A resume that throws is logged; the pass goes on and that row comes
// back after its lease.
using ResumeHandle = std::function<asio::awaitable<void>(deferred::ClaimedRun)>;
// The runs go strictly one after another, so a late one may wait longer than a lease lasts: with
// three runs of a minute each, the third starts after two minutes. That wait is why keep_leases
// works alongside.
asio::awaitable<void> resume_each(std::vector<deferred::ClaimedRun> claimed, ResumeHandle handle,
                                  std::shared_ptr<PassLeases> runs, std::string_view target) {
  for (auto& run : claimed) {
    // Taken before the run is moved into the handler, for the log line and for finished().
    const std::string run_uuid = run.run.run_uuid;
    try {
      auto op = handle(std::move(run));
      co_await std::move(op);
    } catch (const std::exception& e) {
      CORVANE_ERROR(target, "resuming a suspended run failed; it will be retried",
                    {"run_uuid", run_uuid}, {"error", e.what()});
    }
    // Reached after an exception as well. Otherwise the lease of a failed run would be extended
    // until the whole pass ended, putting off its next try.
    runs->finished(run_uuid);
  }
}

// One pass: the claim with its events, then each run in turn while the leases of those not
// finished yet are kept; the end of the runs ends the keeping.
asio::awaitable<void> resume_pass(std::string_view target, void (*claim_failed)(std::string_view),
                                  void (*resuming)(std::size_t), ResumeLease lease,
                                  ResumeHandle handle) {
  // Without a run store there is nothing to claim, and the pass ends silently.
  if (!deferred::run_store_installed()) co_return;
  auto claiming = deferred::claim_due_deferred_runs(kResumeBatch, lease.secs);
  auto claimed = co_await std::move(claiming);
  if (!claimed) {
    claim_failed(claimed.error());
    co_return;
  }
  if (claimed->empty()) co_return;
  resuming(claimed->size());
  // Collected before the claimed runs are moved into resume_each.
  std::vector<std::string> uuids;
  uuids.reserve(claimed->size());
  for (const auto& run : *claimed) uuids.push_back(run.run.run_uuid);
  auto runs = std::make_shared<PassLeases>(std::move(uuids));
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  std::vector<asio::awaitable<void>> sides;
  // The order of the two sides matters: the runs come first, and index 0 below refers to them.
  sides.push_back(resume_each(std::move(*claimed), std::move(handle), runs, target));
  sides.push_back(keep_leases(runs, lease, target));
  // The first side to end stops the other. Normally that is resume_each, which then cancels the
  // timer wait of keep_leases.
  auto race = core::join_all(strand, std::move(sides), core::JoinPolicy::first);
  auto raced = co_await std::move(race);
  // Only a failure of the runs is passed on to the caller; one on the lease side is not looked at.
  if (raced.failures[0]) std::rethrow_exception(raced.failures[0]);
}

// The passes a callback asks for, beside the periodic ones: one at a time, and one more after it
// when a callback came while it ran, so a run made due is taken up at once without waiting for a
// pass that works through a slow batch. Both kinds of pass claim with the same leases, so no run
// is resumed twice.
class WokenPasses : public std::enable_shared_from_this<WokenPasses> {
 public:
  WokenPasses(asio::any_io_executor executor, std::function<asio::awaitable<void>()> pass,
              std::string_view target)
      : executor_(std::move(executor)), pass_(std::move(pass)), target_(target) {}

  // Callable from any thread.
  void wake() {
    // Set before looking at running_. The other way round, drain could take its last look between
    // the two steps and stop, and this wake would be lost.
    again_.store(true);
    bool idle = false;
    // Of several threads waking at once, one turns running_ from false to true and starts drain;
    // the others leave their request in again_.
    if (!running_.compare_exchange_strong(idle, true)) return;
    // The shared pointer keeps this object alive while the detached coroutine runs, so it must be
    // created through a shared_ptr.
    asio::co_spawn(executor_, drain(shared_from_this()), asio::detached);
  }

 private:
  static asio::awaitable<void> drain(std::shared_ptr<WokenPasses> self) {
    for (;;) {
      // The flag is cleared before the pass, not after, so a wake during the pass asks for another
      // one. Five wakes during one pass still give a single further pass.
      while (self->again_.exchange(false)) {
        try {
          auto op = self->pass_();
          co_await std::move(op);
        } catch (const std::exception& e) {
          CORVANE_ERROR(self->target_, "a resume pass after a callback failed",
                        {"error", e.what()});
        }
      }
      self->running_.store(false);
      // A wake between the last look and the store above found the passes running: look again.
      bool idle = false;
      // A wake in that gap may itself have started a new drain. The exchange lets just one of them
      // win, and the loser returns, so two never run side by side.
      if (!self->again_.load() || !self->running_.compare_exchange_strong(idle, true)) co_return;
    }
  }

  asio::any_io_executor executor_;
  std::function<asio::awaitable<void>()> pass_;
  // A view, so the text it refers to must outlive this object.
  std::string_view target_;
  std::atomic<bool> running_{false};
  std::atomic<bool> again_{false};
};

// The periodic passes, and the woken ones of the callbacks this node answers.
asio::awaitable<void> run_resumer(std::function<asio::awaitable<void>()> pass,
                                  std::string_view target) {
  // Takes a copy of the pass, as the original is moved into run_every below.
  auto woken =
      std::make_shared<WokenPasses>(co_await asio::this_coro::executor, pass, target);
  // Registered before the first periodic pass, so a callback arriving during it is already heard.
  // The waker shares ownership of the object, which may therefore outlive this coroutine.
  deferred::set_resume_waker([woken] { woken->wake(); });
  auto op = run_every(kResumerPeriod, std::move(pass));
  co_await std::move(op);
}

}  // namespace

// The first pass starts at once. An exception from the pass is not caught here and ends the loop,
// so passes handle the failures they want to survive.
asio::awaitable<void> run_every(std::chrono::steady_clock::duration period,
                                std::function<asio::awaitable<void>()> pass) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    const auto started = std::chrono::steady_clock::now();
    auto op = pass();
    co_await std::move(op);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    // The period runs from start to start: with 10 seconds, a pass of 4 is followed by a wait of
    // 6, and one of 12 by the next pass immediately. Passes of one loop never overlap.
    if (elapsed >= period) continue;
    timer.expires_after(period - elapsed);
    // No error redirection here, so cancelling the wait throws and thereby ends the loop.
    auto wait = timer.async_wait(asio::use_awaitable);
    co_await std::move(wait);
  }
}

asio::awaitable<void> resume_due_runs(SelfHostedContext context) {
  // Capturing by reference is sound because the context lives in this coroutine's frame, which
  // waits for the pass to end.
  auto handle = [&context](deferred::ClaimedRun run) {
    return resume_self_hosted_run(context, std::move(run));
  };
  auto op = resume_pass(kSelfHostedTarget, events::self_hosted_claim_failed,
                        events::self_hosted_resuming, context.lease, handle);
  co_await std::move(op);
}

asio::awaitable<void> run_deferred_resumer(SelfHostedContext context) {
  // Captured by value, unlike the handler above: the pass is also stored with the waker and can be
  // called after this coroutine has gone.
  auto pass = [context]() { return resume_due_runs(context); };
  auto op = run_resumer(pass, kSelfHostedTarget);
  co_await std::move(op);
}

// The match is exact, so "Production" gives nothing and the managed resumer drops such a run. The
// "c." prefix refers to the table alias in deployed_config_query.
std::optional<std::string_view> revision_column(std::string_view environment) {
  if (environment == "production") return "c.production";
  if (environment == "staging") return "c.staging";
  if (environment == "beta") return "c.beta";
  return std::nullopt;
}

// A column name cannot be a bound parameter, so it is formatted into the text: "c.staging" gives
// "ON c.staging = r.uuid". Pass only results of revision_column; the configuration and
// organization identifiers stay bound as $1 and $2.
std::string deployed_config_query(std::string_view column) {
  return fmt::format(
      "\n            SELECT r.config_json"
      "\n            FROM cx_configurations c"
      "\n            JOIN cx_configuration_revisions r ON {} = r.uuid"
      "\n            WHERE c.uuid = $1::uuid AND c.organization_uuid = $2::uuid"
      "\n        ",
      column);
}

// Follows the self-hosted counterpart, with the managed handler and events. The context is a
// by-value parameter, so the reference in the handler stays valid through the pass.
asio::awaitable<void> resume_due_managed_runs(ManagedResumerContext context) {
  auto handle = [&context](deferred::ClaimedRun run) {
    return resume_managed_run(context, std::move(run));
  };
  auto op = resume_pass(kManagedTarget, events::managed_claim_failed, events::managed_resuming,
                        context.lease, handle);
  co_await std::move(op);
}

asio::awaitable<void> run_managed_deferred_resumer(ManagedResumerContext context) {
  // Owns its context for the same reason as the self-hosted pass, and hands a fresh copy to each
  // call.
  auto pass = [context]() { return resume_due_managed_runs(context); };
  auto op = run_resumer(pass, kManagedTarget);
  co_await std::move(op);
}

}  // namespace corvane::scheduler
