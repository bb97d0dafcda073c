/*
 * Stores retained messages in the control-plane database and feeds them back into the local
 * broker. Each spawned write carries a WriteInFlight token that raises a process-wide count and
 * lowers it when the write's task ends. finish_retained_writes waits on the signal tied to that
 * count, so it covers spawned writes but not direct calls to persist_retained. The table has to
 * exist before replay or writes can succeed. Database failures are logged or returned as errors.
 */
#include "mqtt/retained.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json/value.hpp>

#include <mutex>
#include <utility>

#include "core/base64.hpp"
#include "core/log.hpp"
#include "core/timeout.hpp"
#include "mqtt/internal_publisher.hpp"
#include "mqtt/log_targets.hpp"
#include "postgres/pg_pool.hpp"
#include "postgres/pool_slots.hpp"
#include "realtime/connections.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace corvane::mqtt {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// The retained writes in flight; `idle` fires when the last one ends.
struct Writes {
  // Guards both count and idle, which must change together.
  std::mutex mutex;
  std::size_t count = 0;
  // Shared so that a waiter keeps the signal it took even after a later burst of writes has
  // replaced it.
  std::shared_ptr<realtime::CloseSignal> idle = std::make_shared<realtime::CloseSignal>();
};

Writes& writes() {
  static Writes w;
  return w;
}

// Counts one write from its spawn to the end of its task.
class WriteInFlight {
 public:
  WriteInFlight() {
    auto& w = writes();
    std::lock_guard lock(w.mutex);
    // Each rise from zero starts a new burst with its own signal, because the previous one has
    // already been fired. A second write (1 to 2) joins the signal of the first.
    if (w.count++ == 0) w.idle = std::make_shared<realtime::CloseSignal>();
  }
  // Moving hands over the duty to count down. Without clearing the source, one write would be
  // subtracted twice and the unsigned count could wrap below zero.
  WriteInFlight(WriteInFlight&& other) noexcept : counted_(std::exchange(other.counted_, false)) {}
  WriteInFlight& operator=(WriteInFlight&&) = delete;
  ~WriteInFlight() {
    if (!counted_) return;
    std::shared_ptr<realtime::CloseSignal> idle;
    {
      auto& w = writes();
      std::lock_guard lock(w.mutex);
      // The signal is taken under the lock, since a new write may replace w.idle as soon as the
      // lock is released, and fired after it, so that nothing woken by it runs into a held mutex.
      if (--w.count == 0) idle = w.idle;
    }
    if (idle) idle->fire();
  }

 private:
  bool counted_ = true;
};

constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS cx_mqtt_retained (organization_uuid uuid NOT NULL, topic text NOT "
    "NULL, payload_b64 text NOT NULL, qos smallint NOT NULL DEFAULT 0, updated_at timestamptz NOT "
    "NULL DEFAULT now(), PRIMARY KEY (organization_uuid, topic))";

// The conflict target relies on the table's primary key, so each organization and topic has one
// row and a newer message overwrites the older. The payload is kept as base64 because a text
// column cannot hold arbitrary bytes.
constexpr std::string_view kUpsert =
    "INSERT INTO cx_mqtt_retained (organization_uuid, topic, payload_b64, qos, updated_at)\n"
    "             VALUES ($1::uuid, $2, $3, $4::int2, now())\n"
    "             ON CONFLICT (organization_uuid, topic)\n"
    "             DO UPDATE SET payload_b64 = EXCLUDED.payload_b64, qos = EXCLUDED.qos, "
    "updated_at = now()";

// A missing or non-string member gives an empty string, which replay uses to skip rows without an
// organization or topic.
std::string string_member(const json::object& row, std::string_view name) {
  const auto* v = row.if_contains(name);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

}  // namespace

asio::awaitable<void> ensure_retained_table() {
  const auto* pool = postgres::control_plane_pool();
  if (pool == nullptr) co_return;
  auto creating = postgres::pg_schema_statement(*pool, kCreateTable);
  auto created = co_await std::move(creating);
  // A failure is logged and goes no further, so the caller carries on without knowing of it.
  if (!created) {
    CORVANE_WARN(kRetainedTarget, "mqtt retained: CREATE TABLE failed — PG durability disabled",
                 {"error", created.error()});
  }
}

asio::awaitable<void> replay_retained_messages() {
  const auto* pool = postgres::control_plane_pool();
  if (pool == nullptr) co_return;
  // The uuid is cast to text so that the organization arrives as a string member.
  auto loading = postgres::pg_query_json(
      *pool, "SELECT organization_uuid::text AS org, topic, payload_b64, qos FROM cx_mqtt_retained",
      {});
  auto rows = co_await std::move(loading);
  if (!rows) {
    CORVANE_WARN(kRetainedTarget, "mqtt retained: load-for-replay failed", {"error", rows.error()});
    co_return;
  }
  std::uint64_t count = 0;
  for (const auto& value : *rows) {
    if (!value.is_object()) continue;
    const auto& row = value.as_object();
    const std::string org = string_member(row, "org");
    const std::string topic = string_member(row, "topic");
    // Stays 0 when the column is missing, negative or not an integer; both integer kinds are
    // checked because a JSON number may be held as either.
    std::uint8_t qos = 0;
    if (const auto* q = row.if_contains("qos")) {
      if (q->is_int64() && q->as_int64() >= 0) qos = static_cast<std::uint8_t>(q->as_int64() & 0xFF);
      if (q->is_uint64()) qos = static_cast<std::uint8_t>(q->as_uint64() & 0xFF);
    }
    std::string payload;
    if (const auto* b = row.if_contains("payload_b64"); b != nullptr && b->is_string()) {
      if (auto decoded = base64::decode(b->as_string())) payload = std::move(*decoded);
    }
    if (org.empty() || topic.empty()) continue;
    publish_internal(org, {topic}, payload, qos, true);
    ++count;
  }
  if (count > 0) {
    CORVANE_INFO(kRetainedTarget, "mqtt retained: replayed persisted messages into local broker",
                 {"count", count});
  }
}

asio::awaitable<std::expected<void, std::string>> persist_retained(std::string organization,
                                                                   std::string topic,
                                                                   std::string payload,
                                                                   std::uint8_t qos) {
  const auto* pool = postgres::control_plane_pool();
  // Having no pool counts as success, so callers do not report an error where there is no database
  // to write to.
  if (pool == nullptr) co_return std::expected<void, std::string>{};
  std::expected<json::value, std::string> outcome;
  if (payload.empty()) {
    auto deleting = postgres::pg_execute(
        *pool, "DELETE FROM cx_mqtt_retained WHERE organization_uuid = $1::uuid AND topic = $2",
        {json::value(organization), json::value(topic)});
    outcome = co_await std::move(deleting);
  } else {
    auto upserting = postgres::pg_execute(
        *pool, std::string(kUpsert),
        {json::value(organization), json::value(topic), json::value(base64::encode(payload)),
         json::value(static_cast<std::int64_t>(qos))});
    outcome = co_await std::move(upserting);
  }
  if (!outcome) co_return std::unexpected(outcome.error());
  co_return std::expected<void, std::string>{};
}

void spawn_persist_retained(asio::any_io_executor executor, std::string organization, std::string topic, std::string payload,
                            std::uint8_t qos) {
  // Checked before a token exists, so nothing is counted or spawned without a database.
  if (postgres::control_plane_pool() == nullptr) return;
  // `write` is held until the write ends.
  auto task = []([[maybe_unused]] WriteInFlight write, std::string org, std::string topic,
                 std::string payload, std::uint8_t qos) -> asio::awaitable<void> {
    // topic is copied, not moved, because the warning after the await still names it.
    auto persisting = persist_retained(std::move(org), topic, std::move(payload), qos);
    auto outcome = co_await std::move(persisting);
    if (!outcome) {
      CORVANE_WARN(kRetainedTarget, "mqtt retained: persist failed", {"error", outcome.error()},
                   {"topic", topic});
    }
  };
  // The token is made here, before the task first runs, so a wait begun right after this function
  // returns already sees the write. The task gets its values as parameters, which live in the
  // coroutine's frame; captures would be lost with the local lambda.
  asio::co_spawn(executor, task(WriteInFlight(), std::move(organization), std::move(topic),
                                std::move(payload), qos),
                 asio::detached);
}

asio::awaitable<void> finish_retained_writes(std::chrono::milliseconds bound) {
  std::shared_ptr<realtime::CloseSignal> idle;
  {
    auto& w = writes();
    std::lock_guard lock(w.mutex);
    if (w.count == 0) co_return;
    // Belongs to the current burst: writes that join before the count reaches zero prolong the
    // wait, while those started afterwards use another signal and are not waited for.
    idle = w.idle;
  }
  auto waiting = core::with_timeout(idle->wait(), bound);
  // Running out of time is just logged; the remaining writes are not cancelled here.
  if (!co_await std::move(waiting)) {
    CORVANE_WARN(kRetainedTarget, "mqtt retained: writes still running at shutdown",
                 {"bound_ms", static_cast<std::uint64_t>(bound.count())});
  }
}

}  // namespace corvane::mqtt
