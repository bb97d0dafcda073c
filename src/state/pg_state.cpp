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
constexpr const char* kRead =
    "SELECT value, version FROM cx_state WHERE org_uuid=$1::text AND namespace=$2::text AND "
    "key=$3::text AND (expires_at IS NULL OR expires_at > $4::int8)";
constexpr const char* kUpsert =
    "INSERT INTO cx_state (org_uuid,namespace,key,value,version,expires_at,updated_at) VALUES "
    "($1::text,$2::text,$3::text,$4::text,1,$5::int8,$6::int8) ON CONFLICT "
    "(org_uuid,namespace,key) DO UPDATE SET value=EXCLUDED.value, version=CASE WHEN "
    "cx_state.expires_at IS NOT NULL AND cx_state.expires_at <= $6::int8 THEN 1 ELSE "
    "cx_state.version + 1 END, expires_at=EXCLUDED.expires_at, updated_at=EXCLUDED.updated_at "
    "RETURNING version";
constexpr const char* kCasUpdate =
    "UPDATE cx_state SET value=$4::text, version=CASE WHEN expires_at IS NOT NULL AND "
    "expires_at <= $6::int8 THEN 1 ELSE version + 1 END, expires_at=$5::int8, "
    "updated_at=$6::int8 WHERE org_uuid=$1::text AND namespace=$2::text AND key=$3::text AND "
    "(CASE WHEN expires_at IS NOT NULL AND expires_at <= $6::int8 THEN 0 ELSE version END) = "
    "$7::int8 RETURNING version";
constexpr const char* kInsertAbsent =
    "INSERT INTO cx_state (org_uuid,namespace,key,value,version,expires_at,updated_at) VALUES "
    "($1::text,$2::text,$3::text,$4::text,1,$5::int8,$6::int8) ON CONFLICT "
    "(org_uuid,namespace,key) DO NOTHING RETURNING version";
constexpr const char* kDelete =
    "DELETE FROM cx_state WHERE org_uuid=$1::text AND namespace=$2::text AND key=$3::text "
    "RETURNING 1 AS d";

constexpr int kAttempts = 5;

bj::value clamp(std::uint64_t v) {
  return static_cast<std::int64_t>(
      std::min<std::uint64_t>(v, std::numeric_limits<std::int64_t>::max()));
}

bj::value expiry_param(std::optional<std::uint64_t> e) {
  return e ? clamp(*e) : bj::value(nullptr);
}

std::optional<std::int64_t> int_version(const bj::object& row) {
  auto it = row.find("version");
  if (it == row.end()) return std::nullopt;
  if (it->value().is_int64()) return it->value().get_int64();
  return std::nullopt;
}

bj::value parse_stored(const bj::object& row) {
  auto it = row.find("value");
  if (it == row.end() || !it->value().is_string()) return nullptr;
  boost::system::error_code ec;
  auto v = bj::parse(it->value().get_string(), ec);
  if (ec) return it->value();
  return v;
}

asio::awaitable<std::expected<bj::array, std::string>> query(const PgPool& pool, const char* sql,
                                                            std::vector<bj::value> params) {
  auto running = postgres::pg_query_json(pool, sql, std::move(params));
  co_return co_await std::move(running);
}

std::vector<bj::value> key_params(const StateKey& k) {
  return {bj::value(k.org_id), bj::value(k.namespace_), bj::value(k.key)};
}

struct StateCell {
  std::mutex mutex;
  std::optional<PgPool> pool;
};

StateCell& cell() {
  static StateCell c;
  return c;
}

// Reads the dedupe set of a key: the stored array, else empty; and the version to expect.
struct SeenRead {
  bj::array set;
  std::int64_t version = 0;
};

asio::awaitable<std::expected<SeenRead, std::string>> read_set(const PgPool& pool,
                                                               const StateKey& key) {
  auto reading = pg_state_get(pool, key);
  auto got = co_await std::move(reading);
  if (!got) co_return std::unexpected(got.error());
  SeenRead r;
  if (*got) {
    r.version = (*got)->version;
    if ((*got)->value.is_array()) r.set = (*got)->value.get_array();
  }
  co_return r;
}

}  // namespace

asio::awaitable<std::expected<PgPool, std::string>> init_state_table(std::string url) {
  {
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
  if (!created) co_return std::unexpected("state pg schema init failed: " + created.error());
  std::lock_guard lock(cell().mutex);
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
  if (rows->empty()) co_return std::optional<StoredState>{};
  const auto& row = rows->at(0).as_object();
  co_return std::optional<StoredState>(StoredState{parse_stored(row), int_version(row).value_or(0)});
}

asio::awaitable<std::expected<CasOutcome, std::string>> pg_state_cas_write(
    const PgPool& pool, StateKey key, bj::value value, std::optional<std::uint64_t> expires_at,
    std::int64_t expected_version) {
  const std::uint64_t now = unix_now();
  auto params = key_params(key);
  params.push_back(bj::value(::corvane::json::to_text(value)));
  params.push_back(expiry_param(expires_at));
  params.push_back(clamp(now));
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
  if (expected_version != 0) co_return CasOutcome(CasConflict{});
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
  if (ids.empty()) co_return std::vector<bool>{};
  auto expiry = ttl_expiry(ttl, unix_now());
  if (!expiry) co_return std::unexpected(expiry.error());
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto reading = read_set(pool, key);
    auto read = co_await std::move(reading);
    if (!read) co_return std::unexpected(read.error());
    std::vector<bool> flags;
    bool any = false;
    for (const auto& id : ids) {
      flags.push_back(insert_seen_id(read->set, bj::value(id)));
      any = any || flags.back();
    }
    if (!any) co_return flags;
    bj::value stored(std::move(read->set));
    if (auto ok = check_value_size(stored); !ok) co_return std::unexpected(ok.error());
    auto writing = pg_state_cas_write(pool, key, std::move(stored), *expiry, read->version);
    auto written = co_await std::move(writing);
    if (!written) co_return std::unexpected(written.error());
    if (std::holds_alternative<CasWritten>(*written)) co_return flags;
  }
  co_return std::unexpected("state seen_many failed after repeated CAS conflicts");
}

asio::awaitable<std::expected<std::string, std::string>> pg_state_read_text(const PgPool& pool,
                                                                            StateKey key) {
  auto reading = pg_state_get(pool, key);
  auto got = co_await std::move(reading);
  if (!got) co_return std::unexpected(got.error());
  if (!*got) co_return std::unexpected("state key not found: " + key.namespace_ + "." + key.key);
  co_return value_text((*got)->value);
}

asio::awaitable<std::expected<bj::object, std::string>> pg_state_op(
    std::string default_namespace, std::string org_id, const PgPool& pool,
    const config::StateAction& action) {
  const std::size_t op = action.index();
  auto key_of = [&](const std::string& k, const std::optional<std::string>& ns) {
    return StateKey{org_id, ns ? *ns : default_namespace, k};
  };
  if (op == 0) {  // get
    const auto& get = std::get<0>(action);
    auto reading = pg_state_get(pool, key_of(get.key, get.namespace_));
    auto got = co_await std::move(reading);
    if (!got) co_return std::unexpected(got.error());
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
    auto expiry = ttl_expiry(seen.ttl, unix_now());
    if (!expiry) co_return std::unexpected(expiry.error());
    const StateKey key = key_of(seen.key, seen.namespace_);
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      auto reading = read_set(pool, key);
      auto read = co_await std::move(reading);
      if (!read) co_return std::unexpected(read.error());
      if (!insert_seen_id(read->set, bj::value(seen.id))) co_return seen_output(false);
      bj::value stored(std::move(read->set));
      if (auto ok = check_value_size(stored); !ok) co_return std::unexpected(ok.error());
      auto writing = pg_state_cas_write(pool, key, std::move(stored), *expiry, read->version);
      auto written = co_await std::move(writing);
      if (!written) co_return std::unexpected(written.error());
      if (std::holds_alternative<CasWritten>(*written)) co_return seen_output(true);
    }
    co_return std::unexpected("state seen failed after repeated CAS conflicts");
  }
  const auto& set = op == 1 ? std::get<1>(action) : std::get<2>(action);
  const StateKey key = key_of(set.key, set.namespace_);
  if (op == 1) {  // set
    if (auto ok = check_value_size(set.value); !ok) co_return std::unexpected(ok.error());
    const std::uint64_t now = unix_now();
    auto expiry = ttl_expiry(set.ttl, now);
    if (!expiry) co_return std::unexpected(expiry.error());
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
  if (!expiry) co_return std::unexpected(expiry.error());
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto reading = pg_state_get(pool, key);
    auto got = co_await std::move(reading);
    if (!got) co_return std::unexpected(got.error());
    bj::value candidate = *got ? advance_max((*got)->value, set.value) : set.value;
    const std::int64_t expected = *got ? (*got)->version : 0;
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
