#pragma once
// Execution capture of the managed modes: the record of one finished run, the bounded queue with
// its in-flight byte budget that request tasks offer records to without waiting, the capture
// decision's state (token buckets, capture windows) and the process-wide runtime that holds them.
// The writer (capture_writer.hpp) drains the queue into per-tenant JSON-lines bodies.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/json/fwd.hpp>

#include "config/types/capture.hpp"
#include "core/owner.hpp"
#include "core/owner_bound.hpp"
#include "telemetry/api_counter.hpp"

namespace corvane::managed_mode {

// Milliseconds since the Unix epoch (0 before it).
std::uint64_t unix_ms_now();

// One captured run.
struct ExecutionRecord {
  std::string run_uuid;
  std::string org_uuid;
  std::string config_uuid;
  std::string environment;
  std::string interface;
  std::string region;
  std::string transport;
  std::optional<std::string> replay_blocked_by;
  std::uint64_t duration_ms = 0;
  std::uint64_t started_at_ms = 0;
  std::shared_ptr<const boost::json::value> input;
  std::shared_ptr<const boost::json::value> output;
  std::uint64_t approx_bytes = 0;
  std::uint32_t tenant = 0;
  std::uint16_t http_code = 200;
  bool failed = false;
  bool replayable = true;
};

// Request headers whose values never leave the process: in a captured input's `headers` object
// each of these (any letter case) is written as "***".
bool is_credential_header(std::string_view name);

// Appends the record's JSON line and its line feed to `body`.
void append_execution_line(std::string& body, const ExecutionRecord& record);

// The writer's settings.
struct CaptureWriterConfig {
  std::string url;
  std::chrono::milliseconds flush_interval{1000};
  std::size_t max_records = 500;
  std::size_t max_bytes = 4'194'304;
  std::uint32_t project_id = 0;
  std::uint32_t max_attempts = 3;
  std::chrono::milliseconds first_backoff{100};
};

// The JSON-lines ingestion URL under a base (trailing slashes dropped).
std::string ingestion_url(std::string_view base);

// What happened to offered records, for tests, benchmarks and the shut-down line.
struct CaptureCounters {
  std::atomic<std::uint64_t> accepted{0};
  std::atomic<std::uint64_t> refused_budget{0};
  std::atomic<std::uint64_t> refused_queue{0};  // queue full or closed
  std::atomic<std::uint64_t> delivered{0};
  std::atomic<std::uint64_t> dropped{0};  // given up by the writer
  std::atomic<std::uint64_t> lost_bytes{0};  // the approximate size of every refused or dropped record
};

// The counters' growth between two reports ("queued", "lost_budget", "lost_queue_full",
// "lost_flush", "lost_bytes"); the counters themselves only grow, so the shut-down line keeps
// the totals.
struct CaptureCounterReport {
  std::uint64_t queued = 0;
  std::uint64_t lost_budget = 0;
  std::uint64_t lost_queue_full = 0;
  std::uint64_t lost_flush = 0;
  std::uint64_t lost_bytes = 0;
};

// Moves what the counters gained since `last` into the request counter under the family
// "execution_capture" (labels "-", "-", "-", "managed", the region, "writer"), each non-zero
// value under its name; nothing when no record was queued or lost. `last` becomes the current
// totals.
void report_capture_counters_once(const CaptureCounters& counters, CaptureCounterReport& last,
                                  telemetry::ApiCounter& counter, const std::string& region);

// A bounded queue with many senders and one receiver. Pushing never waits; the receiver is woken
// through the hook it sets while it waits.
class CaptureQueue {
 public:
  static constexpr std::size_t kCapacity = 4096;
  explicit CaptureQueue(std::size_t capacity = kCapacity) : capacity_(capacity) {}

  // False when the queue is full or closed (the record is then given back untouched).
  bool try_push(ExecutionRecord& record);
  // Moves up to `limit` records into `out`; true when the queue is closed and now empty.
  bool take(std::deque<ExecutionRecord>& out, std::size_t limit);
  // Closed queues take nothing more; the receiver drains what they hold.
  void close();
  bool closed() const;
  std::size_t size() const;

  // The receiver says it is about to wait: `wake` runs (once) on the next push or close. Returns
  // false, and installs nothing, when records are already waiting or the queue is closed.
  bool arm_wake(std::function<void()> wake);

 private:
  std::function<void()> disarm_locked();
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<ExecutionRecord> records_;
  bool closed_ = false;
  std::function<void()> wake_;
};

// A token bucket in thousandths of a capture (one capture costs 1000).
struct CaptureBucket {
  CaptureBucket(std::int64_t capacity, std::int64_t refill_per_second, std::uint64_t now_ms)
      : tokens(capacity), capacity(capacity), refill_per_second(refill_per_second),
        last_refill_ms(now_ms) {}
  std::atomic<std::int64_t> tokens;
  std::atomic<std::int64_t> capacity;
  std::atomic<std::int64_t> refill_per_second;
  std::atomic<std::uint64_t> last_refill_ms;

  void refill(std::uint64_t now_ms);
  bool take_one();
  // tokens / capacity, held within 0 and 1.
  double fill_level() const;
};

inline constexpr std::int64_t kCaptureCost = 1000;
// The least share of one organization: a record with an input and an answer at the 1 MiB
// payload limit, and 64 records.
inline constexpr std::uint64_t kShareFloorBytes = 2u << 20;
inline constexpr std::uint64_t kShareFloorRecords = 64;
inline constexpr std::int64_t kGlobalCapacity = 400'000;
inline constexpr std::int64_t kGlobalRefill = 200'000;
inline constexpr std::int64_t kOrgCapacity = 40'000;
inline constexpr std::int64_t kOrgRefill = 20'000;

struct CaptureWindowState {
  std::uint64_t started_at_ms = 0;
  std::uint64_t runs = 0;
  bool closed = false;
};

// The process's capture runtime: queue, budget, counters and the decision's state.
class CaptureRuntime {
 public:
  CaptureRuntime(std::uint64_t max_inflight_bytes, std::uint64_t now_ms,
                 std::size_t queue_capacity = CaptureQueue::kCapacity);

  CaptureQueue& queue() { return queue_; }
  std::atomic<std::uint64_t>& inflight_bytes() { return inflight_; }
  std::uint64_t max_inflight_bytes() const { return max_inflight_; }

  // One organization's records hold at most a quarter of the in-flight budget and a quarter of
  // the queue (never less than kShareFloorBytes and kShareFloorRecords), so that no
  // organization's captures, however many and large, refuse another's. Taken before a record is
  // queued; false when the owner's share has no room.
  bool take_share(const Owner& owner, std::uint64_t bytes);
  void give_back_share(const Owner& owner, std::uint64_t bytes);
  std::uint64_t share_held(const Owner& owner) const { return org_bytes_.held(owner); }
  // The writer took these records from the queue: their bytes leave the budget and their
  // organizations' shares.
  void release(const std::deque<ExecutionRecord>& records);
  CaptureCounters& counters() { return counters_; }
  CaptureBucket& global_bucket() { return global_; }
  std::atomic<std::uint64_t>& decision_counter() { return decisions_; }

  // Under the buckets' shared lock: refills the organization's bucket and takes one capture;
  // false when the organization has no bucket or it holds less than one capture.
  bool take_org_capture(std::string_view org, std::uint64_t now_ms);
  // The shape of buckets made from now on (benchmarks give organizations room to spare).
  void set_org_bucket_shape(std::int64_t capacity, std::int64_t refill_per_second) {
    org_capacity_ = capacity;
    org_refill_ = refill_per_second;
  }
  // Makes a full bucket for each key that has none; drops the buckets of keys not listed when
  // `only_these` is set.
  void ensure_org_buckets(const std::vector<std::string>& keys, bool only_these,
                          std::uint64_t now_ms = unix_ms_now());

  // The window step of the decision: false when the run is not let through.
  bool pass_window(const std::string& key, const config::CaptureWindow& window,
                   std::uint64_t now_ms);

  // The writer's end: it says it ended (after draining a closed queue, or when it could not
  // start), and shut-down waits for that.
  void writer_ended();
  // Closes the queue and waits up to `bound` for the writer to flush what it holds; true when
  // it ended in time.
  bool close_and_drain(std::chrono::milliseconds bound);

 private:
  CaptureQueue queue_;
  std::atomic<std::uint64_t> inflight_{0};
  const std::uint64_t max_inflight_;
  core::OwnerBound org_bytes_;
  core::OwnerBound org_records_;
  CaptureCounters counters_;
  CaptureBucket global_;
  std::atomic<std::uint64_t> decisions_{0};

  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  std::int64_t org_capacity_ = kOrgCapacity;
  std::int64_t org_refill_ = kOrgRefill;
  std::shared_mutex orgs_mutex_;
  std::unordered_map<std::string, std::unique_ptr<CaptureBucket>, TextHash, std::equal_to<>>
      orgs_;
  std::mutex windows_mutex_;
  std::unordered_map<std::string, CaptureWindowState> windows_;

  std::mutex writer_mutex_;
  std::condition_variable writer_cv_;
  bool writer_running_ = true;
};

// The owner a record counts for: its organization (the record's `org_uuid`).
Owner capture_owner(std::string_view org_uuid);

// Offers a record: its organization's share, the budget by compare-and-swap, then the queue
// without waiting. False: refused (and counted); the record is dropped.
bool offer_execution_record(CaptureRuntime& runtime, ExecutionRecord record);

// The process's runtime; null while capture is off.
CaptureRuntime* capture_runtime();
// Fills the slot once; false (and nothing changes) when it was filled.
bool set_capture_runtime(std::unique_ptr<CaptureRuntime> runtime);

// The settings of the installation.
inline constexpr std::string_view kDefaultExecutionsUrl = "http://127.0.0.1:9481";
inline constexpr std::uint64_t kDefaultMaxInflightBytes = 33'554'432;
// The URL setting: none when capture is switched off by a blank value.
std::optional<std::string> executions_url_setting();
std::uint64_t max_inflight_setting();

// Creates the runtime, fills the slot and spawns the writer on the current executor (once per
// process); logs the outcome. Capture is off when the URL is blank. With a request counter, a
// task reports the capture counters into it every 60 seconds for the life of the process.
void install_capture_runtime(const boost::asio::any_io_executor& executor,
                             std::shared_ptr<telemetry::ApiCounter> counter = nullptr,
                             std::string region = "unknown");

// Ctrl-C / SIGTERM: closes the capture queue and lets the writer flush for up to `bound`.
void drain_capture_on_shutdown(std::chrono::milliseconds bound);

}  // namespace corvane::managed_mode
