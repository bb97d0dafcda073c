/*
 * Routes each state call to the in-memory store or to PostgreSQL. The three public coroutines
 * follow one path: resolve the organization, select the backend from run mode and environment,
 * then run the memory operation directly or obtain a pool and await the PostgreSQL one. The two
 * that can write also pass check_state_write_backend before touching a store. The environment is
 * read on each call, and the state kept here is a single flag that limits a warning to once per
 * process.
 */
#include "state/state_dispatch.hpp"

#include <atomic>
#include <cstdlib>

#include "config/types/action.hpp"
#include "core/env_settings.hpp"
#include "core/log.hpp"
#include "core/organization_owner.hpp"
#include "core/unicode_text.hpp"
#include "postgres/pool_slots.hpp"
#include "state/memory_state.hpp"
#include "state/pg_state.hpp"
#include "state/state_record.hpp"

namespace corvane::state {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;

std::atomic<bool> memory_warned{false};

// Unset, blank and invalid UTF-8 values all count as not configured, so a variable holding just
// spaces does not select a database.
std::optional<std::string> trimmed_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !text::is_valid_utf8(v)) return std::nullopt;
  std::string t(text::trim_unicode_whitespace(v));
  if (t.empty()) return std::nullopt;
  return t;
}

// Set, advance and seen. Delete, index 3, is left out, so it is allowed on the memory backend even
// where durable state is required.
bool is_write(std::size_t op) { return op == 1 || op == 2 || op == 4; }

// The pool of a durable backend, or the text that says why there is none. The control plane's
// connections are taken in the share of the organization whose state it is.
asio::awaitable<std::expected<postgres::PgPool, std::string>> durable_pool(
    StateBackend backend, std::string organization, std::optional<Owner> owner) {
  if (backend == StateBackend::Managed) {
    // The managed pool is looked up, not built here, so it must be in place before the first
    // managed state call.
    const postgres::PgPool* core = postgres::control_plane_pool();
    if (core == nullptr) {
      co_return std::unexpected(
          "managed state backend requires the core database (POSTGRESDB_MAIN), which is not "
          "initialized");
    }
    // An owner decided by the caller takes precedence; otherwise the owner is derived from the
    // organization text.
    co_return core->for_owner(owner ? *owner : organization_owner(organization));
  }
  // The Postgres backend shares one pool for the whole process, so organization and owner play no
  // part from here on.
  auto url = state_database_url();
  if (!url) co_return std::unexpected("state Postgres backend selected but no database URL is set");
  auto initialising = init_state_table(*url);
  co_return co_await std::move(initialising);
}

std::expected<bj::object, std::string> memory_op(const config::StateAction& action,
                                                 const std::string& default_namespace,
                                                 const std::string& org_id) {
  // A single clock reading per operation, so expiry test and new expiry refer to the same second.
  const std::uint64_t now = unix_now();
  auto key_of = [&](const std::string& k, const std::optional<std::string>& ns) {
    return StateKey{org_id, ns ? *ns : default_namespace, k};
  };
  switch (action.index()) {
    case 0: {
      const auto& g = std::get<0>(action);
      auto stored = memory_state_read(key_of(g.key, g.namespace_), now);
      if (!stored) return get_output(g.default_ ? *g.default_ : bj::value(nullptr), 0, false);
      return get_output(stored->value, stored->version, true);
    }
    case 1:
    case 2: {
      const auto& s = action.index() == 1 ? std::get<1>(action) : std::get<2>(action);
      // Set and advance carry the same fields; the boolean, true for index 2, tells the store
      // which one is meant.
      return memory_state_write(key_of(s.key, s.namespace_), s, action.index() == 2, now);
    }
    case 3: {
      const auto& g = std::get<3>(action);
      return delete_output(memory_state_delete(key_of(g.key, g.namespace_)));
    }
    // Stands for index 4, seen. An alternative added to the variant would land here and make
    // std::get throw, so it needs its own case.
    default: {
      const auto& s = std::get<4>(action);
      return memory_state_seen(key_of(s.key, s.namespace_), s.id, s.ttl, now);
    }
  }
}

}  // namespace

bool require_durable_state() {
  // A cluster requires durability whatever the switch says, so the switch matters on a single node
  // alone.
  if (env::is_clustered()) return true;
  return env::switch_on_word(env::raw_value("CORVANE__REQUIRE_DURABLE_STATE"));
}

std::optional<std::string> state_database_url() {
  // The state-specific URL wins. The general durable URL counts only where durability is required,
  // so setting it alone leaves a single node on the memory backend.
  if (auto url = trimmed_env("CORVANE__STATE_DATABASE_URL")) return url;
  if (require_durable_state()) return env::durable_store_url();
  return std::nullopt;
}

StateBackend select_state_backend(RunMode run_mode) {
  // A managed process does not fall back to memory: without its own state URL it uses the core
  // database, and fails later if that pool is absent.
  if (is_managed_run_mode(run_mode)) {
    return trimmed_env("CORVANE__STATE_DATABASE_URL") ? StateBackend::Postgres
                                                      : StateBackend::Managed;
  }
  return state_database_url() ? StateBackend::Postgres : StateBackend::Memory;
}

std::expected<void, std::string> check_state_write_backend(std::size_t operation,
                                                           StateBackend backend) {
  // Reads and deletes pass on any backend, and a durable backend passes for any operation.
  if (backend != StateBackend::Memory || !is_write(operation)) return {};
  if (require_durable_state()) {
    // The cluster case has its own text because unsetting the switch, as the other message
    // suggests, would not lift the requirement there.
    if (env::is_clustered()) {
      return std::unexpected(
          "persistent state write requires a durable backend, but the active backend is "
          "in-memory (ephemeral, per-process). CORVANE__CLUSTERED is set, and a cluster cannot "
          "share per-process state \u2014 each node would keep its own cursors. Set "
          "CORVANE__DATABASE_URL to a shared Postgres connection. (Unsetting "
          "CORVANE__REQUIRE_DURABLE_STATE will not help here: the cluster declaration is what "
          "requires durability.)");
    }
    return std::unexpected(
        "persistent state write requires a durable backend, but the active backend is "
        "in-memory (ephemeral, single-node only). Set CORVANE__DATABASE_URL to a Postgres "
        "connection, or unset CORVANE__REQUIRE_DURABLE_STATE to permit ephemeral state.");
  }
  // exchange sets the flag and returns its old value in one atomic step, so when several threads
  // write at once, just one sees false and logs.
  if (!memory_warned.exchange(true)) {
    CORVANE_WARN("corvane_state",
                 "state is using the in-memory backend: writes are ephemeral (lost on restart) "
                 "and not shared across processes. Safe for single-node/dev only \u2014 for "
                 "durable, multi-node state set CORVANE__STATE_DATABASE_URL to a Postgres "
                 "connection, or set CORVANE__DATABASE_URL together with "
                 "CORVANE__REQUIRE_DURABLE_STATE=true (which also refuses in-memory writes).");
  }
  return {};
}

void warn_if_clustered_memory_state(RunMode run_mode) {
  if (env::is_clustered() && select_state_backend(run_mode) == StateBackend::Memory) {
    CORVANE_WARN("corvane_state",
                 "CORVANE__CLUSTERED is set but state has no durable backend, so it is "
                 "in-memory: per-process, lost on restart, and NOT shared between nodes. Every "
                 "node would keep its own cursors and dedupe sets \u2014 polling would "
                 "re-process the same records once per node. State WRITES will be rejected "
                 "until you point CORVANE__DATABASE_URL at a shared Postgres. Ignore this if "
                 "your configs do not use state.");
  }
}

asio::awaitable<std::expected<bj::object, std::string>> execute_state_action(
    const config::StateAction& action, std::string default_namespace, std::string org_id,
    const StateRouting& routing) {
  org_id = state_organization(org_id, routing.run_mode);
  const StateBackend backend = select_state_backend(routing.run_mode);
  // Checked before a pool is requested, so a refused write opens no connection and changes
  // nothing.
  if (auto ok = check_state_write_backend(action.index(), backend); !ok) {
    co_return std::unexpected(ok.error());
  }
  // The memory path finishes without suspending; the PostgreSQL path below can suspend while it
  // gets its pool and again while it runs.
  if (backend == StateBackend::Memory) co_return memory_op(action, default_namespace, org_id);
  auto getting = durable_pool(backend, org_id, routing.owner);
  auto pool = co_await std::move(getting);
  if (!pool) co_return std::unexpected(pool.error());
  auto running = pg_state_op(std::move(default_namespace), std::move(org_id), *pool, action);
  co_return co_await std::move(running);
}

asio::awaitable<std::expected<std::string, std::string>> read_state_for_template(
    std::string reference, std::string default_namespace, std::string org_id,
    const StateRouting& routing) {
  StateKey key{state_organization(org_id, routing.run_mode), std::move(default_namespace), reference};
  // Splits at the first dot, so "jobs.a.b" reads key "a.b" in namespace "jobs", while "cursor"
  // reads key "cursor" in the default namespace. A key containing a dot therefore needs its
  // namespace written out.
  if (auto dot = reference.find('.'); dot != std::string::npos) {
    key.namespace_ = reference.substr(0, dot);
    key.key = reference.substr(dot + 1);
  }
  const StateBackend backend = select_state_backend(routing.run_mode);
  if (backend == StateBackend::Memory) {
    // The original reference goes along so that a not-found error repeats what the template wrote.
    co_return memory_state_read_text(key, unix_now(), reference);
  }
  // The organization is read from key, which already holds the resolved one. The key itself is
  // moved away later, after the pool has been obtained.
  auto getting = durable_pool(backend, key.org_id, routing.owner);
  auto pool = co_await std::move(getting);
  if (!pool) co_return std::unexpected(pool.error());
  auto reading = pg_state_read_text(*pool, std::move(key));
  co_return co_await std::move(reading);
}

asio::awaitable<std::expected<std::vector<bool>, std::string>> seen_many(
    std::string org_id, std::string namespace_, std::string key, std::optional<std::string> ttl,
    std::vector<std::string> ids, const StateRouting& routing) {
  StateKey k{state_organization(org_id, routing.run_mode), std::move(namespace_), std::move(key)};
  const StateBackend backend = select_state_backend(routing.run_mode);
  // 4 is the index of seen in the action variant, so this step is refused under the same
  // conditions as a seen action.
  if (auto ok = check_state_write_backend(4, backend); !ok) co_return std::unexpected(ok.error());
  if (backend == StateBackend::Memory) co_return memory_seen_many(k, ttl, ids, unix_now());
  auto getting = durable_pool(backend, k.org_id, routing.owner);
  auto pool = co_await std::move(getting);
  if (!pool) co_return std::unexpected(pool.error());
  auto running = state_seen_many(*pool, std::move(k), std::move(ttl), std::move(ids));
  co_return co_await std::move(running);
}

}  // namespace corvane::state
