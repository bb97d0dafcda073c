/*
 * Stores state as rows of cx_state, one per organization, namespace and key, and runs each state
 * operation as SQL on the pool it is given. init_state_table builds a pool, creates the table and
 * shares the pool through a mutex-guarded cell; the other functions expect the table to exist. A
 * row whose expires_at is at or before the current second counts as absent although it stays in
 * the table, and absence is written as version 0. Plain sets overwrite, conditional sets and
 * advances compare versions, and id sets grow inside a two-statement transaction.
 */
#include "state/pg_state.hpp"

#include <limits>
#include <mutex>

#include <boost/json/parse.hpp>

#include "config/types/action.hpp"
#include "core/json_write.hpp"
#include "state/state_record.hpp"

namespace corvane::state {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using postgres::PgPool;

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS cx_state (org_uuid text not null,namespace text not null,key "
    "text not null,value text not null,version bigint not null default 1,expires_at "
    "bigint,updated_at bigint not null,primary key (org_uuid, namespace, key))";
// An expired row is filtered out here, not deleted. The bound is strict: a row with expires_at 100
// is readable at second 99 and gone at second 100, and the write statements use the matching test.
constexpr const char* kRead =
    "SELECT value, version FROM cx_state WHERE org_uuid=$1::text AND namespace=$2::text AND "
    "key=$3::text AND (expires_at IS NULL OR expires_at > $4::int8)";
// Overwrites whatever is there, in one statement. A live row at version 3 becomes version 4, while
// an expired one restarts at 1, as if the key had just been created.
constexpr const char* kUpsert =
    "INSERT INTO cx_state (org_uuid,namespace,key,value,version,expires_at,updated_at) VALUES "
    "($1::text,$2::text,$3::text,$4::text,1,$5::int8,$6::int8) ON CONFLICT "
    "(org_uuid,namespace,key) DO UPDATE SET value=EXCLUDED.value, version=CASE WHEN "
    "cx_state.expires_at IS NOT NULL AND cx_state.expires_at <= $6::int8 THEN 1 ELSE "
    "cx_state.version + 1 END, expires_at=EXCLUDED.expires_at, updated_at=EXCLUDED.updated_at "
    "RETURNING version";
// The CASE in the WHERE clause gives an expired row version 0. A row at version 7 that has expired
// therefore rejects an expected 7 and accepts an expected 0, and then restarts at version 1. No
// returned row means the comparison failed or the key has no row.
constexpr const char* kCasUpdate =
    "UPDATE cx_state SET value=$4::text, version=CASE WHEN expires_at IS NOT NULL AND "
    "expires_at <= $6::int8 THEN 1 ELSE version + 1 END, expires_at=$5::int8, "
    "updated_at=$6::int8 WHERE org_uuid=$1::text AND namespace=$2::text AND key=$3::text AND "
    "(CASE WHEN expires_at IS NOT NULL AND expires_at <= $6::int8 THEN 0 ELSE version END) = "
    "$7::int8 RETURNING version";
// DO NOTHING returns no row when the key already exists, which is how the caller learns that
// another writer created it first.
constexpr const char* kInsertAbsent =
    "INSERT INTO cx_state (org_uuid,namespace,key,value,version,expires_at,updated_at) VALUES "
    "($1::text,$2::text,$3::text,$4::text,1,$5::int8,$6::int8) ON CONFLICT "
    "(org_uuid,namespace,key) DO NOTHING RETURNING version";
// RETURNING gives one row for a deleted record and none for a missing key, so the caller can tell
// the two apart. Expiry is not looked at.
constexpr const char* kDelete =
    "DELETE FROM cx_state WHERE org_uuid=$1::text AND namespace=$2::text AND key=$3::text "
    "RETURNING 1 AS d";

// `seen` adds ids to a key's set under the row's lock, so concurrent writers queue in the database
// instead of racing on a version. The first statement creates the row (version 0, no ids, seen
// by nobody before the commit) or locks it; the second, whose snapshot is taken once it holds the
// lock, appends the ids the set lacks, keeps the newest kMaxSeenIds, and answers the positions of
// the new ids. Elements are compared by their JSON text, which is what this store writes.
constexpr const char* kSeenLock =
    "INSERT INTO cx_state (org_uuid,namespace,key,value,version,expires_at,updated_at) VALUES "
    "($1::text,$2::text,$3::text,'[]',0,NULL,$4::int8) ON CONFLICT (org_uuid,namespace,key) DO "
    "UPDATE SET updated_at=cx_state.updated_at";
// With a limit of 2, held ids a, b and asked ids b, c, c, fresh is c at position 2, the lower of
// its two places. merged orders a, b, c, kept drops a, and the answer is [2]. A row that is
// expired, at version 0 or not bracketed like an array starts from an empty set. Without fresh
// ids, or with a body over $8 bytes, written updates nothing, so value, version and expiry stay
// and the version comes back null.
constexpr const char* kSeenAdd =
    "WITH cur AS (SELECT CASE WHEN live AND left(value, 1) = '[' AND right(value, 1) = ']' THEN "
    "value::json ELSE '[]'::json END AS items, live FROM (SELECT value, version > 0 AND "
    "(expires_at IS NULL OR expires_at > $4::int8) AS live FROM cx_state WHERE "
    "org_uuid=$1::text AND namespace=$2::text AND key=$3::text) AS r), "
    "held AS (SELECT e.item::text AS id, e.n FROM cur, json_array_elements(cur.items) WITH "
    "ORDINALITY AS e(item, n)), "
    "asked AS (SELECT e.item::text AS id, e.n FROM json_array_elements(($6::text)::json) WITH "
    "ORDINALITY AS e(item, n)), "
    "fresh AS (SELECT id, min(n) AS n FROM asked WHERE id NOT IN (SELECT id FROM held) GROUP BY "
    "id), "
    "merged AS (SELECT id, row_number() OVER (ORDER BY part, n) AS pos, count(*) OVER () AS total "
    "FROM (SELECT id, 0 AS part, n FROM held UNION ALL SELECT id, 1, n FROM fresh) AS u), "
    "kept AS (SELECT '[' || coalesce(string_agg(id, ',' ORDER BY pos), '') || ']' AS body FROM "
    "merged WHERE pos > total - $7::int8), "
    "written AS (UPDATE cx_state SET value=kept.body, version=CASE WHEN cur.live THEN "
    "cx_state.version + 1 ELSE 1 END, expires_at=$5::int8, updated_at=$4::int8 FROM kept, cur "
    "WHERE org_uuid=$1::text AND namespace=$2::text AND key=$3::text AND EXISTS (SELECT 1 FROM "
    "fresh) AND octet_length(kept.body) <= $8::int8 RETURNING cx_state.version) "
    "SELECT (SELECT coalesce(json_agg(n ORDER BY n), '[]'::json) FROM fresh)::text AS fresh, "
    "(SELECT octet_length(body) FROM kept)::int8 AS bytes, (SELECT version FROM written) AS "
    "version";

// Bounds the read, compute and compare-and-set rounds of one advance, so that a heavily contended
// key ends in an error instead of an endless loop.
constexpr int kAttempts = 5;

// The columns are signed bigint. Without the cap, a value above the largest int64 would turn
// negative in the cast, and such an expiry would read as long past.
bj::value clamp(std::uint64_t v) {
  return static_cast<std::int64_t>(
      std::min<std::uint64_t>(v, std::numeric_limits<std::int64_t>::max()));
}

// No expiry becomes SQL NULL, which the statements treat as a record that stays live.
bj::value expiry_param(std::optional<std::uint64_t> e) {
  return e ? clamp(*e) : bj::value(nullptr);
}

// Gives nothing for a missing column, a null or a number of another JSON kind. Each caller chooses
// its own fallback.
std::optional<std::int64_t> int_version(const bj::object& row) {
  auto it = row.find("version");
  if (it == row.end()) return std::nullopt;
  if (it->value().is_int64()) return it->value().get_int64();
  return std::nullopt;
}

// The column holds JSON as text. Text that does not parse is handed back as a plain string, so a
// row with such content can still be read; a missing or non-text column gives null.
bj::value parse_stored(const bj::object& row) {
  auto it = row.find("value");
  if (it == row.end() || !it->value().is_string()) return nullptr;
  boost::system::error_code ec;
  auto v = bj::parse(it->value().get_string(), ec);
  if (ec) return it->value();
  return v;
}

// The parameters bind by position, so their order must follow $1, $2 and so on in the statement.
asio::awaitable<std::expected<bj::array, std::string>> query(const PgPool& pool, const char* sql,
                                                            std::vector<bj::value> params) {
  auto running = postgres::pg_query_json(pool, sql, std::move(params));
  co_return co_await std::move(running);
}

// Fills $1 to $3, which mean organization, namespace and key in each keyed statement here. Callers
// append from $4 onwards.
std::vector<bj::value> key_params(const StateKey& k) {
  return {bj::value(k.org_id), bj::value(k.namespace_), bj::value(k.key)};
}

// The mutex guards the pool member alone. Callers get a copy of the pool and use it without the
// lock.
struct StateCell {
  std::mutex mutex;
  std::optional<PgPool> pool;
};

StateCell& cell() {
  // A function-local static is built on first use, and C++ makes that construction happen once
  // even with concurrent callers.
  static StateCell c;
  return c;
}

// The set a key that holds none gets from `ids`: each once, in order, the newest kept.
bj::value first_set(const std::vector<std::string>& ids) {
  bj::array set;
  for (const auto& id : ids) insert_seen_id(set, bj::value(id));
  return set;
}

// The was-new flags from the answer of kSeenAdd: the 1-based positions of the new ids, the size
// of the set it made and the version it wrote (null when it wrote nothing).
std::expected<std::vector<bool>, std::string> seen_flags(const bj::array& rows, std::size_t count) {
  // The final SELECT of kSeenAdd has no FROM clause, so it gives exactly one row even when no id
  // was new. Another count means the answer is not the one this function reads.
  if (rows.size() != 1 || !rows.front().is_object()) {
    return std::unexpected("state seen failed: the statement answered " +
                           std::to_string(rows.size()) + " rows");
  }
  const auto& row = rows.front().get_object();
  const auto* fresh = row.if_contains("fresh");
  boost::system::error_code ec;
  // The statement casts the positions to text, so they arrive as a string holding a JSON array. A
  // missing column leaves positions null, which the next test rejects.
  bj::value positions = fresh && fresh->is_string() ? bj::parse(fresh->get_string(), ec) : nullptr;
  if (ec || !positions.is_array()) return std::unexpected("state seen failed: unreadable answer");
  std::vector<bool> flags(count, false);
  for (const auto& p : positions.get_array()) {
    // Checked before use as an index: a position below 1 or above count would write outside the
    // flags.
    if (!p.is_int64() || p.get_int64() < 1 || static_cast<std::size_t>(p.get_int64()) > count) {
      return std::unexpected("state seen failed: unreadable answer");
    }
    // For ids a, b, a with b already held, the positions are [1] and the flags become true, false,
    // false. The repeated a stays false because the statement reports its first place.
    flags[static_cast<std::size_t>(p.get_int64()) - 1] = true;
  }
  const auto* version = row.if_contains("version");
  // New ids with a null version mean that the size limit stopped the update. A null version with
  // no new ids is the ordinary case of nothing to write.
  if (!positions.get_array().empty() && (!version || version->is_null())) {
    const auto* bytes = row.if_contains("bytes");
    const std::int64_t size = bytes && bytes->is_int64() ? bytes->get_int64() : 0;
    return std::unexpected("state value too large: " + std::to_string(size) + " bytes (max " +
                           std::to_string(kMaxValueBytes) + ")");
  }
  return flags;
}

}  // namespace

asio::awaitable<std::expected<PgPool, std::string>> init_state_table(std::string url) {
  {
    // The inner scope releases the mutex before the first co_await. Held across a suspension, it
    // could block other callers for the whole connection time, or be unlocked on a different
    // thread.
    std::lock_guard lock(cell().mutex);
    // A pool left by a runtime that has stopped (tests run several) is built again.
    if (cell().pool && cell().pool->usable()) co_return *cell().pool;
  }
  // Concurrent first callers may both build; the first to store wins and the other pool is
  // dropped, which keeps the lock off the network round trips.
  // The node's own store, which the egress policy never checks.
  auto building = postgres::pg_pool_from_url(std::move(url), core::Reach::Node);
  auto pool = co_await std::move(building);
  if (!pool) co_return std::unexpected("state pg pool init failed: " + pool.error());
  // Several nodes (or tests) may start at once.
  auto creating = postgres::pg_schema_statement(*pool, kCreateTable);
  auto created = co_await std::move(creating);
  // A failure here leaves the cell unchanged, so a later call starts again from the beginning.
  if (!created) co_return std::unexpected("state pg schema init failed: " + created.error());
  std::lock_guard lock(cell().mutex);
  // Tested again because another caller may have stored a pool while this one was connecting.
  // Returning the cell's pool, not the local one, makes the callers share it.
  if (!cell().pool || !cell().pool->usable()) cell().pool = *pool;
  co_return *cell().pool;
}

asio::awaitable<std::expected<std::optional<StoredState>, std::string>> pg_state_get(
    const PgPool& pool, StateKey key) {
  auto params = key_params(key);
  params.push_back(clamp(unix_now()));
  auto reading = query(pool, kRead, std::move(params));
  auto rows = co_await std::move(reading);
  if (!rows) co_return std::unexpected("state get failed: " + rows.error());
  // A missing or expired record is an empty optional inside a successful result; the error side is
  // kept for failed queries.
  if (rows->empty()) co_return std::optional<StoredState>{};
  const auto& row = rows->at(0).as_object();
  co_return std::optional<StoredState>(StoredState{parse_stored(row), int_version(row).value_or(0)});
}

asio::awaitable<std::expected<CasOutcome, std::string>> pg_state_cas_write(
    const PgPool& pool, StateKey key, bj::value value, std::optional<std::uint64_t> expires_at,
    std::int64_t expected_version) {
  // One clock reading serves both statements, so the update and the insert agree on what has
  // expired.
  const std::uint64_t now = unix_now();
  auto params = key_params(key);
  params.push_back(bj::value(::corvane::json::to_text(value)));
  params.push_back(expiry_param(expires_at));
  params.push_back(clamp(now));
  // Copied before the expected version is added, because kInsertAbsent takes six parameters and
  // kCasUpdate takes seven.
  auto insert_params = params;
  params.push_back(expected_version);
  auto updating = query(pool, kCasUpdate, std::move(params));
  auto updated = co_await std::move(updating);
  if (!updated) co_return std::unexpected("state cas update failed: " + updated.error());
  if (!updated->empty()) {
    auto v = int_version(updated->at(0).as_object());
    if (v) co_return CasOutcome(CasWritten{*v});
    co_return CasOutcome(CasConflict{});
  }
  // A nonzero expectation needs a live row at that version. Inserting here would recreate a record
  // that was deleted after the caller read it.
  if (expected_version != 0) co_return CasOutcome(CasConflict{});
  // Reached with an expected version of 0 when the update matched nothing: either the key has no
  // row, which the insert fills, or a live one exists, which the insert leaves alone and reports
  // as a conflict.
  auto inserting = query(pool, kInsertAbsent, std::move(insert_params));
  auto inserted = co_await std::move(inserting);
  if (!inserted) co_return std::unexpected("state cas insert failed: " + inserted.error());
  if (!inserted->empty()) {
    if (auto v = int_version(inserted->at(0).as_object())) co_return CasOutcome(CasWritten{*v});
  }
  co_return CasOutcome(CasConflict{});
}

asio::awaitable<std::expected<std::vector<bool>, std::string>> state_seen_many(
    const PgPool& pool, StateKey key, std::optional<std::string> ttl,
    std::vector<std::string> ids) {
  // Answered without a transaction, so an empty call creates no row.
  if (ids.empty()) co_return std::vector<bool>{};
  const std::uint64_t now = unix_now();
  auto expiry = ttl_expiry(ttl, now);
  if (!expiry) co_return std::unexpected(expiry.error());
  // A key without a live set is given exactly these ids: a set too large fails here, before the
  // row the statements would create.
  if (auto ok = check_value_size(first_set(ids)); !ok) co_return std::unexpected(ok.error());
  bj::array asked;
  for (auto& id : ids) asked.emplace_back(std::move(id));
  auto lock_params = key_params(key);
  lock_params.push_back(clamp(now));
  // Both statements share $1 to $4, the key and the current second. The additions below are $5 to
  // $8 in order: expiry, asked ids, set limit and byte limit.
  auto add_params = lock_params;
  add_params.push_back(expiry_param(*expiry));
  add_params.push_back(bj::value(::corvane::json::to_text(asked)));
  add_params.push_back(static_cast<std::int64_t>(kMaxSeenIds));
  add_params.push_back(static_cast<std::int64_t>(kMaxValueBytes));
  std::vector<postgres::PgStatementCall> statements;
  // The lock must come first. Run alone, kSeenAdd could compute its set from a value that a
  // concurrent writer is about to replace, and those ids would be lost.
  statements.push_back({kSeenLock, std::move(lock_params)});
  statements.push_back({kSeenAdd, std::move(add_params)});
  auto adding = postgres::pg_transaction(pool, std::move(statements));
  auto rows = co_await std::move(adding);
  if (!rows) co_return std::unexpected("state seen failed: " + rows.error().message);
  co_return seen_flags(*rows, asked.size());
}

asio::awaitable<std::expected<std::string, std::string>> pg_state_read_text(const PgPool& pool,
                                                                            StateKey key) {
  // The key is copied into the read because the not-found text below still needs it.
  auto reading = pg_state_get(pool, key);
  auto got = co_await std::move(reading);
  if (!got) co_return std::unexpected(got.error());
  if (!*got) co_return std::unexpected("state key not found: " + key.namespace_ + "." + key.key);
  co_return value_text((*got)->value);
}

asio::awaitable<std::expected<bj::object, std::string>> pg_state_op(
    std::string default_namespace, std::string org_id, const PgPool& pool,
    const config::StateAction& action) {
  // The index is the operation's position in the variant: 0 get, 1 set, 2 advance, 3 delete, 4
  // seen. Reordering the alternatives would change what every branch below runs.
  const std::size_t op = action.index();
  auto key_of = [&](const std::string& k, const std::optional<std::string>& ns) {
    return StateKey{org_id, ns ? *ns : default_namespace, k};
  };
  if (op == 0) {  // get
    const auto& get = std::get<0>(action);
    auto reading = pg_state_get(pool, key_of(get.key, get.namespace_));
    auto got = co_await std::move(reading);
    if (!got) co_return std::unexpected(got.error());
    // Version 0 and a false found flag mark the value as the caller's default or null. The same 0,
    // passed as expected_version in a set, means that the key must not be live yet.
    if (!*got) co_return get_output(get.default_ ? *get.default_ : bj::value(nullptr), 0, false);
    co_return get_output((*got)->value, (*got)->version, true);
  }
  if (op == 3) {  // delete
    const auto& del = std::get<3>(action);
    auto deleting = query(pool, kDelete, key_params(key_of(del.key, del.namespace_)));
    auto rows = co_await std::move(deleting);
    if (!rows) co_return std::unexpected("state delete failed: " + rows.error());
    co_return delete_output(!rows->empty());
  }
  if (op == 4) {  // seen
    const auto& seen = std::get<4>(action);
    auto adding = state_seen_many(pool, key_of(seen.key, seen.namespace_), seen.ttl, {seen.id});
    auto flags = co_await std::move(adding);
    if (!flags) co_return std::unexpected(flags.error());
    // One id was passed in, so a successful answer holds one flag and front() is defined.
    co_return seen_output(flags->front());
  }
  const auto& set = op == 1 ? std::get<1>(action) : std::get<2>(action);
  const StateKey key = key_of(set.key, set.namespace_);
  if (op == 1) {  // set
    // Size and ttl are checked before any statement runs, so a bad request leaves the stored
    // record untouched.
    if (auto ok = check_value_size(set.value); !ok) co_return std::unexpected(ok.error());
    const std::uint64_t now = unix_now();
    auto expiry = ttl_expiry(set.ttl, now);
    if (!expiry) co_return std::unexpected(expiry.error());
    // Without an expected version the last writer wins. With one, the write goes through
    // compare-and-set, and a mismatch is returned to the caller without a retry.
    if (!set.expected_version) {
      auto params = key_params(key);
      params.push_back(bj::value(::corvane::json::to_text(set.value)));
      params.push_back(expiry_param(*expiry));
      params.push_back(clamp(now));
      auto upserting = query(pool, kUpsert, std::move(params));
      auto rows = co_await std::move(upserting);
      if (!rows) co_return std::unexpected("state set failed: " + rows.error());
      std::int64_t version = 1;
      if (!rows->empty()) version = int_version(rows->at(0).as_object()).value_or(1);
      co_return set_output(version);
    }
    auto writing = pg_state_cas_write(pool, key, set.value, *expiry, *set.expected_version);
    auto written = co_await std::move(writing);
    if (!written) co_return std::unexpected(written.error());
    if (auto* w = std::get_if<CasWritten>(&*written)) co_return set_output(w->version);
    co_return std::unexpected("state cas conflict: expected version " +
                              std::to_string(*set.expected_version) + " did not match");
  }
  // advance
  auto expiry = ttl_expiry(set.ttl, unix_now());
  // Worked out once before the loop, so retries do not push the expiry further out.
  if (!expiry) co_return std::unexpected(expiry.error());
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto reading = pg_state_get(pool, key);
    auto got = co_await std::move(reading);
    if (!got) co_return std::unexpected(got.error());
    // Computed again from a fresh read in each round. If two calls read version 3 and one writes
    // version 4, the other conflicts, reads version 4 and compares against that value. The write
    // happens even when the stored value is kept, so a successful advance raises the version of a
    // live record.
    bj::value candidate = *got ? advance_max((*got)->value, set.value) : set.value;
    const std::int64_t expected = *got ? (*got)->version : 0;
    // Inside the loop because the candidate can be a different value in each round.
    if (auto ok = check_value_size(candidate); !ok) co_return std::unexpected(ok.error());
    auto writing = pg_state_cas_write(pool, key, candidate, *expiry, expected);
    auto written = co_await std::move(writing);
    if (!written) co_return std::unexpected(written.error());
    if (auto* w = std::get_if<CasWritten>(&*written)) {
      co_return advance_output(w->version, candidate);
    }
  }
  co_return std::unexpected("state advance failed after repeated CAS conflicts");
}

}  // namespace corvane::state
