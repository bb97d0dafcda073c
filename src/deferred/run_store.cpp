/*
 * Keeps suspended runs in PostgreSQL through one process-wide pool pointer, which each operation
 * reads first and without which it fails before any query. A run is parked with a due time, leased
 * by a claim that pushes that time forward, and stays stored until it is deleted, so a lease that
 * runs out makes it claimable again. A callback finds its row by organisation and token digest and
 * makes it due early. For a run that waits on a callback, the due time is therefore also the wait
 * limit.
 */
#include "deferred/run_store.hpp"

#include <atomic>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "core/hmac.hpp"
#include "core/json_write.hpp"
#include "core/log.hpp"
#include "http_server/http_types.hpp"

// GCC 12 pairs the coroutine frames' sized delete with Asio's recycling allocator and warns
// wrongly about a mismatch; the frames are allocated and freed by the same awaitable hooks.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace corvane::deferred {

namespace {

constexpr std::string_view kTarget = "corvane_core::deferred";

// The slot: set once, then read without a lock for the rest of the process.
std::atomic<const postgres::PgPool*> installed_pool{nullptr};

// The acquire load pairs with the release half of the exchange in `install_run_store`, so a thread
// that sees the pointer also sees the fully built pool.
const postgres::PgPool* store_pool() { return installed_pool.load(std::memory_order_acquire); }

std::unexpected<std::string> no_store() { return std::unexpected(std::string(kNoRunStore)); }

// JSONB parameters travel as their JSON text, so every value (a string, null) arrives as itself.
boost::json::value jsonb_param(const boost::json::value& value) {
  // The string a travels as "a" with its quotes, and null as the text null, which becomes a JSONB
  // null and not an SQL NULL. `kResumeByToken` relies on that difference.
  return boost::json::value(json::to_text(value));
}

// A stored run outlives its request, in a table anyone with the database reads: the caller's
// credentials are left out of its headers, so that a row never holds them in the clear.
void drop_credential_headers(boost::json::value& input) {
  auto* object = input.if_object();
  auto* headers = object ? object->if_contains("headers") : nullptr;
  auto* members = headers ? headers->if_object() : nullptr;
  // An input that is no object, or whose `headers` is missing or no object, is left as it is.
  if (!members) return;
  for (auto it = members->begin(); it != members->end();) {
    // `stable_erase` keeps the order of the remaining headers and returns the position after the
    // erased one, so the iterator advances by itself only when nothing was erased. Two credential
    // headers in a row are thus both examined.
    it = http_server::is_credential_header(it->key()) ? members->stable_erase(it) : std::next(it);
  }
}

// Holds no pool of its own: each call looks at the slot anew, so a runner that got this object
// before the installation can park once a pool is there.
class SlotRunStore final : public runners::DeferredRunStore {
 public:
  bool available() const override { return run_store_installed(); }
  boost::asio::awaitable<std::expected<void, std::string>> park(
      DeferredRun run, std::uint64_t resume_in_secs, std::optional<std::string> token,
      std::int64_t ceiling) override {
    auto op = park_deferred_run(std::move(run), resume_in_secs, std::move(token), ceiling);
    co_return co_await std::move(op);
  }
};

}  // namespace

void install_run_store(postgres::PgPool pool) {
  auto* candidate = new postgres::PgPool(std::move(pool));
  const postgres::PgPool* expected = nullptr;
  // The exchange succeeds only while the slot is null. The winning pool is not freed here, since
  // the operations keep a raw pointer to it across their suspensions.
  if (!installed_pool.compare_exchange_strong(expected, candidate, std::memory_order_acq_rel)) {
    delete candidate;  // the first installation wins
  }
}

bool run_store_installed() { return store_pool() != nullptr; }

// The digest is unsalted, so equal tokens give equal digests. Parking and resuming depend on this
// to meet on the same `callback_token` value.
std::string callback_token_digest(std::string_view token) { return crypto::sha256_hex(token); }

std::shared_ptr<runners::DeferredRunStore> installed_run_store() {
  static const auto store = std::make_shared<SlotRunStore>();
  return store;
}

boost::asio::awaitable<std::expected<void, std::string>> ensure_deferred_runs_table() {
  const auto* pool = store_pool();
  if (!pool) co_return no_store();
  // The order matters: the table comes before its indexes, and the old token index is dropped
  // before the new one is created, because IF NOT EXISTS would otherwise find the name taken and
  // keep the old one. The first failure ends the loop, and a later call starts again from the top.
  for (std::string_view statement : kEnsureStatements) {
    auto op = postgres::pg_schema_statement(*pool, statement);
    if (auto done = co_await std::move(op); !done) co_return std::unexpected(done.error());
  }
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<std::expected<void, std::string>> attach_run_store(postgres::PgPool pool) {
  // Must come first, as the next step takes its pool from the slot. If another pool was installed
  // earlier, the table is ensured through that one.
  install_run_store(std::move(pool));
  auto op = ensure_deferred_runs_table();
  co_return co_await std::move(op);
}

boost::asio::awaitable<std::expected<void, std::string>> park_deferred_run(
    DeferredRun run, std::uint64_t resume_in_secs, std::optional<std::string> token,
    std::int64_t ceiling) {
  const auto* pool = store_pool();
  if (!pool) co_return no_store();
  std::optional<std::string> digest;
  if (token) digest = callback_token_digest(*token);
  // The digest replaces the token, and the credential headers go, before the run is serialised
  // below; done later, the payload would still carry them.
  run.callback_token = digest;
  run.resume_in_secs = resume_in_secs;
  drop_credential_headers(run.input);
  const std::string org = run.org_uuid;
  // The order follows $1 to $9 of `kParkInsert`. With a ceiling of 3, an organisation holding 2
  // rows gets its insert (2 < 3), and one holding 3 does not. Claimed runs count too until their
  // rows are deleted.
  std::vector<boost::json::value> insert = {
      boost::json::value(run.run_uuid),
      boost::json::value(run.org_uuid),
      boost::json::value(run.environment),
      boost::json::value(run.config_name),
      boost::json::value(run.interface_name),
      boost::json::value(resume_in_secs),
      jsonb_param(records::serialize_deferred_run(run)),
      digest ? boost::json::value(*digest) : boost::json::value(),
      boost::json::value(ceiling)};
  std::vector<postgres::PgStatementCall> statements;
  // The lock is a statement of its own ahead of the insert. Under PostgreSQL's default isolation
  // each statement sees what was committed before it began, so the count then includes the row of
  // a park that held the lock before.
  statements.push_back({std::string(kParkLock), {boost::json::value(org)}});
  statements.push_back({std::string(kParkInsert), std::move(insert)});
  auto op = postgres::pg_transaction(*pool, std::move(statements));
  auto rows = co_await std::move(op);
  if (!rows) {
    // The one unique key the insert can break is the organisation's callback token.
    if (rows.error().is("23505")) {
      co_return std::unexpected(
          std::string("another run in this organisation is already waiting on that callback "
                      "token"));
    }
    co_return std::unexpected(std::move(rows.error().message));
  }
  if (rows->empty()) {
    co_return std::unexpected(fmt::format(
        "this organisation already has {} runs suspended, which is its limit. They resume on "
        "their own as they come due; raise the limit if this is normal for your workload.",
        ceiling));
  }
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<std::expected<std::vector<ClaimedRun>, std::string>>
claim_due_deferred_runs(std::int64_t limit, std::int64_t lease_secs) {
  const auto* pool = store_pool();
  if (!pool) co_return no_store();
  // The lease is the due time itself: a claim at 12:00:00 with `lease_secs` 60 makes the row due
  // again at 12:01:00. A run that is neither deleted nor extended by then can be claimed a second
  // time.
  auto op = postgres::pg_query_json(*pool, std::string(kClaim),
                                    {boost::json::value(limit), boost::json::value(lease_secs)});
  auto rows = co_await std::move(op);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  std::vector<ClaimedRun> claimed;
  claimed.reserve(rows->size());
  for (auto& row : *rows) {
    auto* columns = row.if_object();
    if (!columns) continue;
    const auto* uuid = columns->if_contains("run_uuid");
    std::string run_uuid = uuid && uuid->is_string() ? std::string(uuid->get_string()) : "";
    const auto* payload = columns->if_contains("payload");
    auto run = records::deserialize_deferred_run_from_value(payload ? *payload
                                                                    : boost::json::value());
    if (!run) {
      CORVANE_ERROR(kTarget, "discarding an unreadable deferred run", {"run_uuid", run_uuid},
                    {"error", run.error()});
      // Left in place, the row would come due after each lease and fail to read again.
      auto removing = delete_deferred_run(run_uuid);
      (void)co_await std::move(removing);  // a failure leaves the row to the next claim
      continue;
    }
    ClaimedRun out{std::move(*run), std::nullopt};
    // Without a body the field stays empty, which `apply_callback_outcome` later turns into the
    // time-out error for a run that waits on a callback.
    if (auto* body = columns->if_contains("callback_body"); body && !body->is_null()) {
      out.callback_body = std::move(*body);
    }
    claimed.push_back(std::move(out));
  }
  co_return claimed;
}

boost::asio::awaitable<std::expected<bool, std::string>> resume_deferred_run_by_token(
    std::string org_uuid, std::string token, boost::json::value body) {
  const auto* pool = store_pool();
  if (!pool) co_return no_store();
  // The update matches only while `callback_body` is SQL NULL, so the first answer wins and a
  // second finds no row. Even a body of JSON null closes the row to further answers, since
  // `jsonb_param` stores it as a JSONB null.
  auto op = postgres::pg_query_json(
      *pool, std::string(kResumeByToken),
      {boost::json::value(std::move(org_uuid)),
       boost::json::value(callback_token_digest(token)), jsonb_param(body)});
  auto rows = co_await std::move(op);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  co_return !rows->empty();
}

boost::asio::awaitable<std::expected<void, std::string>> delete_deferred_run(
    std::string run_uuid) {
  const auto* pool = store_pool();
  if (!pool) co_return no_store();
  // Deleting the row also frees its place under the organisation's ceiling and lets its callback
  // token be waited on again.
  auto op = postgres::pg_execute(*pool, std::string(kDelete),
                                 {boost::json::value(std::move(run_uuid))});
  if (auto done = co_await std::move(op); !done) co_return std::unexpected(done.error());
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<std::expected<void, std::string>> extend_deferred_run_leases(
    std::vector<std::string> run_uuids, std::int64_t lease_secs) {
  const auto* pool = store_pool();
  if (!pool) co_return no_store();
  // Nothing to extend, so no statement is sent; the check for a store still comes first.
  if (run_uuids.empty()) co_return std::expected<void, std::string>{};
  boost::json::array uuids;
  uuids.reserve(run_uuids.size());
  for (auto& uuid : run_uuids) uuids.emplace_back(std::move(uuid));
  // The uuids travel as one JSON array, such as ["a","b"], which the statement unpacks into rows,
  // so its text stays the same for any number of runs.
  auto op = postgres::pg_execute(*pool, std::string(kExtendLeases),
                                 {jsonb_param(uuids), boost::json::value(lease_secs)});
  if (auto done = co_await std::move(op); !done) co_return std::unexpected(done.error());
  co_return std::expected<void, std::string>{};
}

}  // namespace corvane::deferred
