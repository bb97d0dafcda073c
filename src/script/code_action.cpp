#include "script/code_action.hpp"

#include <chrono>
#include <limits>
#include <optional>
#include <thread>

#include <boost/json.hpp>

#include <fmt/format.h>

#include "core/child_process.hpp"
#include "core/cpu_pool.hpp"
#include "core/env_settings.hpp"
#include "core/owner_limit.hpp"
#include "core/timeout.hpp"
#include "runners/run_context.hpp"
#include "script/engine.hpp"
#include "script/script_store.hpp"
#include "script/worker_protocol.hpp"

namespace corvane::script {

namespace {

namespace asio = boost::asio;
using Outcome = std::expected<boost::json::value, std::string>;

// The worker gets this long beyond the script's own budget before it is killed.
constexpr std::chrono::milliseconds kWorkerGrace{30'000};

// A run still waiting for a thread this long after its time is up fails from outside; one that
// started is stopped by the engine at its own deadline, and may take a moment more to report.
constexpr std::chrono::seconds kQueueGrace{1};

// The code actions each owner has in the engine, running or waiting for a thread: at most the
// engine's threads and a quarter of the queue's places, so that one owner's actions never wait
// in more than that quarter. A self-hosted node, the process's only owner, is not held to it.
core::OwnerLimit& engine_places() {
  static core::OwnerLimit places(
      std::numeric_limits<std::uint64_t>::max(),
      core::cpu_pool_permits(std::thread::hardware_concurrency()) +
          std::max<std::size_t>(1, script_queue_limit() / 4));
  return places;
}

// One code action's place, given back when the last of its run and its job lets go of it (a job
// that outlives its run's time holds its thread, and so its place, until it ends).
struct EnginePlace {
  explicit EnginePlace(Owner who) : owner(std::move(who)) {}
  ~EnginePlace() { engine_places().give_back(owner, 1); }
  EnginePlace(const EnginePlace&) = delete;
  EnginePlace& operator=(const EnginePlace&) = delete;
  Owner owner;
};

asio::awaitable<Outcome> run_embedded(CodeSettings settings, boost::json::value items,
                                      boost::json::value actions, boost::json::value meta,
                                      Owner owner) {
  // The engine's threads are the CPU pool's permits: a run does not join a queue for them that
  // is already this long, nor one where its owner already waits in its share.
  const std::size_t limit = script_queue_limit();
  if (core::process_cpu_pool().waiting() >= limit) {
    co_return std::unexpected(fmt::format(
        "the script engine is busy: {} jobs are already waiting for a thread "
        "(CORVANE__SCRIPT_QUEUE_LIMIT)",
        limit));
  }
  auto& places = engine_places();
  if (!places.try_take(owner, 1)) {
    co_return std::unexpected(fmt::format(
        "the script engine is busy: this organization's code actions already take every thread "
        "and {} places of the queue (a quarter of CORVANE__SCRIPT_QUEUE_LIMIT)",
        std::max<std::size_t>(1, limit / 4)));
  }
  auto place = std::make_shared<EnginePlace>(std::move(owner));
  const auto asked = std::chrono::steady_clock::now();
  const std::uint64_t timeout_ms = settings.timeout_ms;
  ScriptRun run{std::move(settings.source), settings.each_item, std::move(items),
                std::move(actions), std::move(meta), settings.timeout_ms, {},
                settings.memory_bytes};
  auto job = [run = std::move(run), asked, place]() mutable -> Outcome {
    run.queued = std::chrono::steady_clock::now() - asked;
    return run_script_embedded(std::move(run));
  };
  auto op = core::run_cpu_bound(place->owner, std::move(job));
  if (timeout_ms > kLongestLimitMs) co_return co_await std::move(op);
  // The wait counts against the script's time: a run still waiting when it is up fails as one
  // that ran out of it.
  auto timed = core::with_timeout(std::move(op), std::chrono::milliseconds(timeout_ms) + kQueueGrace);
  auto outcome = co_await std::move(timed);
  if (!outcome) {
    co_return std::unexpected(script_timeout_text(timeout_ms));
  }
  co_return std::move(*outcome);
}

}  // namespace

std::size_t script_queue_limit() {
  static const std::size_t limit =
      static_cast<std::size_t>(env::env_usize("CORVANE__SCRIPT_QUEUE_LIMIT", kDefaultScriptQueueLimit));
  return limit;
}

asio::awaitable<Outcome> run_in_worker(CodeSettings settings, boost::json::value items,
                                       boost::json::value actions, boost::json::value meta,
                                       std::string interface_name, std::string action_name,
                                       std::chrono::milliseconds grace) {
  auto store = prepare_script_store(settings.dependencies);
  if (!store) co_return std::unexpected(std::move(store.error()));
  auto worker = locate_js_runtime();
  if (!worker) co_return std::unexpected(runtime_missing_message(interface_name, action_name));

  process::ChildOptions options;
  options.argv = {worker->string()};
  options.environment = worker_environment(*store);
  auto child = process::start_piped_child(options);
  if (!child) co_return std::unexpected("could not start the script runtime: " + child.error().message);

  ScriptRequest request{std::move(settings.source), settings.each_item, settings.timeout_ms,
                        settings.memory_bytes, std::move(items), std::move(actions),
                        std::move(meta)};
  std::string line = encode_request(request);
  auto exchange = exchange_with_worker(child->take_input(), child->take_output(), std::move(line));
  // The child is killed when `child` goes out of scope, answered or not.
  const auto grace_ms = static_cast<std::uint64_t>(grace.count());
  if (settings.timeout_ms > kLongestLimitMs - grace_ms) co_return co_await std::move(exchange);
  const auto limit = std::chrono::milliseconds(settings.timeout_ms + grace_ms);
  auto timed = core::with_timeout(std::move(exchange), limit);
  auto outcome = co_await std::move(timed);
  if (!outcome) co_return std::unexpected(std::string("the script runtime did not answer in time"));
  co_return std::move(*outcome);
}

CodeSettings code_settings(const config::CodeAction& code) {
  CodeSettings s;
  if (const auto* text = std::get_if<std::string>(&code)) {
    s.source = *text;
    return s;
  }
  const config::CodeConfig& full = *std::get<config::Box<config::CodeConfig>>(code);
  s.source = full.source;
  s.each_item = full.mode == config::CodeMode::EachItem;
  if (full.timeout_ms) s.timeout_ms = *full.timeout_ms;
  if (full.memory_bytes) s.memory_bytes = *full.memory_bytes;
  if (full.dependencies) s.dependencies = *full.dependencies;
  return s;
}

boost::json::value script_meta(const std::string& interface_name, const std::string& action_name) {
  boost::json::object meta;
  meta["workflow"] = boost::json::object{{"name", interface_name}};
  meta["execution"] = boost::json::object{};
  meta["node"] = boost::json::object{{"name", action_name}};
  return meta;
}

asio::awaitable<Outcome> run_code_action(const config::CodeAction& code, boost::json::value items,
                                         boost::json::value actions, std::string interface_name,
                                         std::string action_name, Owner owner) {
  CodeSettings settings = code_settings(code);
  boost::json::value meta = script_meta(interface_name, action_name);
  if (!script_imports_module(settings.source)) {
    auto op = run_embedded(std::move(settings), std::move(items), std::move(actions),
                           std::move(meta), std::move(owner));
    co_return co_await std::move(op);
  }
  auto op = run_in_worker(std::move(settings), std::move(items), std::move(actions),
                          std::move(meta), std::move(interface_name), std::move(action_name),
                          kWorkerGrace);
  co_return co_await std::move(op);
}

void install_script_services(runners::RunServices& services) {
  services.run_code = [](const config::CodeAction& code, boost::json::value input,
                         runners::SharedRecords results, Owner owner,
                         std::string interface_name,
                         std::string action_name) -> runners::RunServices::ValueOrFailure {
    // The finished earlier actions by name; a run's own records come before the enclosing run's.
    boost::json::object actions;
    if (results) {
      for (const auto& record : *results) {
        if (!record.completed || record.skipped || !record.name) continue;
        if (!actions.contains(*record.name)) actions[*record.name] = record.value();
      }
    }
    auto op = run_code_action(code, std::move(input), std::move(actions), std::move(interface_name),
                              std::move(action_name), std::move(owner));
    co_return co_await std::move(op);
  };
}

}  // namespace corvane::script
