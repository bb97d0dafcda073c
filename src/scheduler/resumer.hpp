#pragma once
// The resumers of suspended runs: one task per node claims the due runs of `cx_deferred_runs`
// every 30 seconds (25 at a time, each leased for 300 seconds) and continues each through the
// interface runner, then deletes its row. A resume callback this node answers wakes it for a
// pass at once (`deferred::wake_resumer`), beside the periodic ones. A self-hosted node finds a run's configuration among
// its loaded files by name; a managed node rebuilds it from the revision deployed for the run's
// environment.
//
// The lease protects a run only while it lasts, so while a pass works through its batch the rows
// of every run it claimed and has not finished yet are pushed forward together (every minute, to
// 300 seconds ahead): neither a run that takes longer than the lease nor one waiting behind slow
// runs of the same batch is claimed and run a second time by another node.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "scheduler/self_hosted.hpp"

namespace corvane::scheduler {

inline constexpr std::chrono::seconds kResumerPeriod{30};
inline constexpr std::int64_t kResumeBatch = 25;

// What the managed resumer runs with.
struct ManagedResumerContext {
  std::shared_ptr<const runners::RunServices> services;
  std::shared_ptr<telemetry::ApiCounter> api_counter;
  // The node's region, a label of the usage counters.
  std::string region = "unknown";
  ResumeLease lease;
};

// Runs `pass` at once and then every `period`, one at a time; a pass that overruns is followed at
// once and the period counts from then. Never returns.
boost::asio::awaitable<void> run_every(std::chrono::steady_clock::duration period,
                                       std::function<boost::asio::awaitable<void>()> pass);

// One pass of the self-hosted resumer, and its task.
boost::asio::awaitable<void> resume_due_runs(SelfHostedContext context);
boost::asio::awaitable<void> run_deferred_resumer(SelfHostedContext context);

// The column of `cx_configurations` that holds the revision deployed for the environment:
// "c.production", "c.staging" or "c.beta"; none for any other environment.
std::optional<std::string_view> revision_column(std::string_view environment);
// The statement that reads the configuration deployed in that column: $1 the configuration,
// $2 the organization it must belong to.
std::string deployed_config_query(std::string_view column);

// One pass of the managed resumer, and its task.
boost::asio::awaitable<void> resume_due_managed_runs(ManagedResumerContext context);
boost::asio::awaitable<void> run_managed_deferred_resumer(ManagedResumerContext context);

}  // namespace corvane::scheduler
