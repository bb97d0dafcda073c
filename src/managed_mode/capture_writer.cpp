// The capture writer: gathers offered records into batches (500 records, 4 MiB or one second from
// the previous flush) and sends each tenant's lines to the log store's JSON-lines endpoint, with
// three attempts for transport failures and statuses outside 2xx and 4xx.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/env_settings.hpp"
#include "core/http_status.hpp"
#include "core/log.hpp"
#include "http_client/fetch.hpp"
#include "managed_mode/capture.hpp"
#include "managed_mode/capture_writer.hpp"
#include "managed_mode/tenant_map.hpp"

namespace corvane::managed_mode {

namespace {

constexpr const char* kWriterTarget = "corvane_executions::writer";
constexpr const char* kRuntimeTarget = "corvane_executions::runtime";

using Clock = std::chrono::steady_clock;

struct TenantBody {
  std::uint32_t tenant = 0;
  std::string body;
  std::uint64_t records = 0;
  std::uint64_t bytes = 0;  // the records' approximate sizes
};

// Groups the batch by tenant, empties it, then sends one body per tenant, one after another. The
// caller gets `batch` and `batch_bytes` reset even when sends fail: a failed body is counted as
// dropped and not queued again. The references must outlive the awaits; run_capture_writer keeps
// the config, URL and batch in its own frame for that.
boost::asio::awaitable<void> flush(const CaptureWriterConfig& config, const std::string& url,
                                   CaptureRuntime& runtime, std::deque<ExecutionRecord>& batch,
                                   std::uint64_t& batch_bytes) {
  std::vector<TenantBody> bodies;
  for (const auto& record : batch) {
    // Bodies keep the order in which tenants first appear: records for 7, 9, 7 give two bodies,
    // the first with two records.
    auto it = std::find_if(bodies.begin(), bodies.end(),
                           [&](const TenantBody& b) { return b.tenant == record.tenant; });
    if (it == bodies.end()) {
      bodies.push_back(TenantBody{record.tenant, {}, 0});
      it = std::prev(bodies.end());
    }
    // Tenant 0 gets no lines, but its records are still counted so the loop below can report them
    // as dropped.
    if (it->tenant != 0) append_execution_line(it->body, record);
    ++it->records;
    it->bytes += record.approx_bytes;
  }
  // release() is given the records, so it must come before the clear. It also precedes the sends,
  // so it does not wait for the network or its retries.
  runtime.release(batch);
  batch.clear();
  batch_bytes = 0;
  for (auto& body : bodies) {
    if (body.tenant == 0) {
      CORVANE_ERROR(kWriterTarget, "execution capture record addressed to tenant 0; dropping");
      runtime.counters().dropped.fetch_add(body.records, std::memory_order_relaxed);
      runtime.counters().lost_bytes.fetch_add(body.bytes, std::memory_order_relaxed);
      continue;
    }
    auto sending = send_tenant_batch(config, url, body.tenant, std::move(body.body));
    const bool sent = co_await std::move(sending);
    (sent ? runtime.counters().delivered : runtime.counters().dropped)
        .fetch_add(body.records, std::memory_order_relaxed);
    if (!sent) runtime.counters().lost_bytes.fetch_add(body.bytes, std::memory_order_relaxed);
  }
}

}  // namespace

// Tries until a response settles the matter or the attempts run out. The limit is checked after
// the fetch, so even max_attempts = 0 makes one request.
boost::asio::awaitable<bool> send_tenant_batch(const CaptureWriterConfig& config,
                                               const std::string& url, std::uint32_t tenant,
                                               std::string body) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto backoff = config.first_backoff;
  for (std::uint32_t attempt = 1;; ++attempt) {
    http_client::FetchRequest request;
    request.reach = core::Reach::Node;  // the node's own call
    request.method = "POST";
    request.url = url;
    request.headers = {{"AccountID", std::to_string(tenant)},
                       {"ProjectID", std::to_string(config.project_id)},
                       {"Content-Type", "application/stream+json"}};
    // Copied, not moved: a later attempt needs the same text.
    request.body = body;
    request.timeout = std::chrono::seconds(10);
    request.read_body = false;
    auto exchange = http_client::fetch(std::move(request));
    auto response = co_await std::move(exchange);
    if (!response) {
      CORVANE_WARN(kWriterTarget, "execution capture flush error: " + response.error().message +
                                      ", attempt " + std::to_string(attempt));
    } else if (response->status >= 200 && response->status <= 299) {
      co_return true;
    } else if (response->status >= 400 && response->status <= 499) {
      CORVANE_ERROR(kWriterTarget, "execution capture rejected by VictoriaLogs (" +
                                       http_status::status_text(static_cast<unsigned>(response->status)) +
                                       "); dropping batch");
      co_return false;
    } else {
      CORVANE_WARN(kWriterTarget, "execution capture flush failed (" +
                                      http_status::status_text(static_cast<unsigned>(response->status)) +
                                      "), attempt " + std::to_string(attempt));
    }
    if (attempt >= config.max_attempts) {
      CORVANE_ERROR(kWriterTarget, "execution capture batch dropped after " +
                                       std::to_string(config.max_attempts) + " attempts");
      co_return false;
    }
    // No pause follows the last attempt, so three attempts wait at most twice, for first_backoff
    // and then twice that. An error from the wait is ignored and just leads to the next attempt.
    boost::asio::steady_timer pause(executor, backoff);
    boost::system::error_code ec;
    co_await pause.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    backoff *= 2;
  }
}

// Each round takes what is queued, moves it into the batch, and then finishes, takes again,
// flushes on time, or sleeps until the deadline or a wake-up. `config` is taken by value because
// the coroutine outlives the call that spawned it; `runtime` is a reference and must live until
// writer_ended() has returned.
boost::asio::awaitable<void> run_capture_writer(CaptureWriterConfig config, CaptureRuntime& runtime) {
  auto executor = co_await boost::asio::this_coro::executor;
  const std::string url = ingestion_url(config.url);
  // Shared with the wake hook, which may run after this frame is gone.
  auto timer = std::make_shared<boost::asio::steady_timer>(executor);
  std::deque<ExecutionRecord> batch;
  std::deque<ExecutionRecord> taken;
  std::uint64_t batch_bytes = 0;
  auto deadline = Clock::now() + config.flush_interval;
  for (;;) {
    const bool ended = runtime.queue().take(taken, config.max_records);
    const bool got = !taken.empty();
    while (!taken.empty()) {
      batch_bytes += taken.front().approx_bytes;
      batch.push_back(std::move(taken.front()));
      taken.pop_front();
      // Checked after the record is added, so a batch may pass max_bytes by part of its last
      // record: with a 4 MiB limit, 3.9 MiB plus a 0.5 MiB record goes out as 4.4 MiB.
      if (batch.size() >= config.max_records || batch_bytes >= config.max_bytes) {
        auto flushing = flush(config, url, runtime, batch, batch_bytes);
        co_await std::move(flushing);
        deadline = Clock::now() + config.flush_interval;
      }
    }
    if (ended) {
      if (!batch.empty()) {
        auto flushing = flush(config, url, runtime, batch, batch_bytes);
        co_await std::move(flushing);
      }
      break;
    }
    // The deadline is looked at only after a take that brought nothing.
    if (got) continue;
    if (Clock::now() >= deadline) {
      if (!batch.empty()) {
        auto flushing = flush(config, url, runtime, batch, batch_bytes);
        co_await std::move(flushing);
      }
      // Moved on even when there was nothing to flush; a deadline left in the past would make this
      // loop spin without sleeping.
      deadline = Clock::now() + config.flush_interval;
      continue;
    }
    timer->expires_at(deadline);
    // The hook holds the timer weakly, so a hook left in the queue does not keep it alive after
    // the writer ends.
    std::weak_ptr<boost::asio::steady_timer> weak = timer;
    auto wake = [weak, executor] {
      // Posted to the writer's strand instead of cancelling directly: the cancel then runs only
      // once this coroutine has suspended in async_wait, so a wake-up arriving just after arming
      // is not lost, and two threads do not touch the timer at once.
      boost::asio::post(executor, [weak] {
        if (auto t = weak.lock()) t->cancel();
      });
    };
    if (!runtime.queue().arm_wake(std::move(wake))) continue;
    boost::system::error_code ec;
    // Expiry and cancellation both lead to another take, so the error code is not examined.
    co_await timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }
  // Comes after the last flush, when the gathered records have been counted as delivered or
  // dropped.
  runtime.writer_ended();
}

void spawn_capture_writer(const boost::asio::any_io_executor& executor, CaptureWriterConfig config,
                          CaptureRuntime& runtime) {
  boost::asio::co_spawn(boost::asio::make_strand(executor),
                        run_capture_writer(std::move(config), runtime), boost::asio::detached);
}

// Three outcomes: no value gives the default URL, a value of blanks only gives nullopt, which
// turns capture off, and other text is returned as it stands, surrounding blanks included.
std::optional<std::string> executions_url_setting() {
  auto value = env::text_setting("CORVANE__EXECUTIONS_VL_URL");
  if (!value) return std::string(kDefaultExecutionsUrl);
  const auto first = value->find_first_not_of(" \t\n\r\f\v");
  if (first == std::string::npos) return std::nullopt;
  return value;
}

std::uint64_t max_inflight_setting() {
  return env::env_u64_or("CORVANE__EXECUTIONS_MAX_INFLIGHT_BYTES", kDefaultMaxInflightBytes);
}

// Every 60 seconds, for the life of the process.
boost::asio::awaitable<void> report_capture_counters(CaptureRuntime& runtime,
                                                     std::shared_ptr<telemetry::ApiCounter> counter,
                                                     std::string region) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  CaptureCounterReport last;
  for (;;) {
    timer.expires_after(std::chrono::seconds(60));
    boost::system::error_code ec;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return;
    report_capture_counters_once(runtime.counters(), last, *counter, region);
  }
}

// The runtime is registered before the writer is spawned, and a second call stops at the
// registration, so it starts no second writer or reporter.
void install_capture_runtime(const boost::asio::any_io_executor& executor,
                             std::shared_ptr<telemetry::ApiCounter> counter, std::string region) {
  auto url = executions_url_setting();
  if (!url) {
    CORVANE_INFO(kRuntimeTarget, "execution capture disabled (CORVANE__EXECUTIONS_VL_URL set empty)");
    return;
  }
  auto runtime = std::make_unique<CaptureRuntime>(max_inflight_setting(), unix_ms_now());
  // Taken before the move, and used only after set_capture_runtime has accepted the runtime.
  CaptureRuntime* installed = runtime.get();
  if (!set_capture_runtime(std::move(runtime))) {
    CORVANE_WARN(kRuntimeTarget, "execution capture runtime already installed");
    return;
  }
  installed->ensure_org_buckets(capture_tenants().keys(), false);
  CaptureWriterConfig config;
  config.url = *url;
  spawn_capture_writer(executor, std::move(config), *installed);
  if (counter) {
    auto reporting = report_capture_counters(*installed, std::move(counter), std::move(region));
    boost::asio::co_spawn(executor, std::move(reporting), boost::asio::detached);
  }
  CORVANE_INFO(kRuntimeTarget, "execution capture enabled", {"url", *url});
}

// Does nothing when no runtime was installed. The result of the bounded drain is only logged, so
// shutdown goes on either way; the counters are read afterwards to include what was delivered
// during the drain.
void drain_capture_on_shutdown(std::chrono::milliseconds bound) {
  CaptureRuntime* runtime = capture_runtime();
  if (runtime == nullptr) return;
  const bool drained = runtime->close_and_drain(bound);
  auto& counters = runtime->counters();
  CORVANE_INFO(kRuntimeTarget, "execution capture closed", {"drained", drained},
               {"delivered", counters.delivered.load()}, {"dropped", counters.dropped.load()},
               {"refused", counters.refused_budget.load() + counters.refused_queue.load()});
}

}  // namespace corvane::managed_mode
