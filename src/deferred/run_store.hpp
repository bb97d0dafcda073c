#pragma once
// The durable run store: suspended runs as rows of the PostgreSQL table `cx_deferred_runs`, with
// the six operations every user goes through: install the store, create the table, park a run,
// claim due runs, record a callback, delete a run. One process-wide, set-once slot holds the
// pool; while it is empty every operation fails at once with "no durable run store is
// configured" and touches no database.
//
// A callback token is a credential: the table keeps only its SHA-256 digest (column and payload),
// one token may be waited on once per organisation, and the token never appears in a log line.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "postgres/pg_pool.hpp"
#include "records/deferred_run.hpp"
#include "runners/run_context.hpp"

namespace corvane::deferred {

using records::DeferredAction;
using records::DeferredRun;

inline constexpr std::string_view kNoRunStore = "no durable run store is configured";

// A claimed row: its payload read back, with the callback body (none when the column is NULL or
// JSON null).
struct ClaimedRun {
  DeferredRun run;
  std::optional<boost::json::value> callback_body;
};

// Puts the pool into the slot; the first installation wins, later ones are ignored.
void install_run_store(postgres::PgPool pool);
bool run_store_installed();

// Creates or completes the table and its indexes (an older layout gains the callback columns and
// the per-organisation token index); running it again changes nothing.
boost::asio::awaitable<std::expected<void, std::string>> ensure_deferred_runs_table();

// Stores the run due in `resume_in_secs`, waiting on `token` (given in the clear), while its
// organisation holds fewer than `ceiling` rows. Parks of one organisation are serialised by a
// transaction-scoped advisory lock, so concurrent parks cannot pass the ceiling together.
boost::asio::awaitable<std::expected<void, std::string>> park_deferred_run(
    DeferredRun run, std::uint64_t resume_in_secs, std::optional<std::string> token,
    std::int64_t ceiling);

// Leases up to `limit` due rows (earliest first, skipping rows another claimer holds) for
// `lease_secs`, counting the attempt. A row whose payload does not read is deleted and logged
// ("discarding an unreadable deferred run"); the others come back, in no particular order.
boost::asio::awaitable<std::expected<std::vector<ClaimedRun>, std::string>>
claim_due_deferred_runs(std::int64_t limit, std::int64_t lease_secs);

// Stores the body on the row of that organisation and token that has none yet and makes it due
// now: true when a waiting run took it.
boost::asio::awaitable<std::expected<bool, std::string>> resume_deferred_run_by_token(
    std::string org_uuid, std::string token, boost::json::value body);

// Removes the row; removing nothing is not an error.
boost::asio::awaitable<std::expected<void, std::string>> delete_deferred_run(std::string run_uuid);

// Moves the due time of those rows to `lease_secs` from now, in one statement: a resumer keeps
// the runs it has claimed and not finished yet leased this way, so that no other claim takes
// them while it works through its batch. Rows no longer stored are passed over.
boost::asio::awaitable<std::expected<void, std::string>> extend_deferred_run_leases(
    std::vector<std::string> run_uuids, std::int64_t lease_secs);

// The start-up step of both servers: installs the pool (the first one wins) and ensures the table.
boost::asio::awaitable<std::expected<void, std::string>> attach_run_store(postgres::PgPool pool);

// What the table keeps of a token: its SHA-256 digest in lower-case hexadecimal.
std::string callback_token_digest(std::string_view token);

// The runners' view of the slot (`RunServices::run_store`): available once a pool is installed.
std::shared_ptr<runners::DeferredRunStore> installed_run_store();

// The statements, in the order ensure runs them.
inline constexpr std::string_view kEnsureStatements[] = {
    "CREATE TABLE IF NOT EXISTS cx_deferred_runs (run_uuid TEXT PRIMARY KEY, org_uuid TEXT NOT "
    "NULL, environment TEXT NOT NULL, config_name TEXT NOT NULL, interface_name TEXT NOT NULL, "
    "resume_at TIMESTAMPTZ NOT NULL, attempts INT NOT NULL DEFAULT 0, payload JSONB NOT NULL, "
    "callback_token TEXT, callback_body JSONB, created_at TIMESTAMPTZ NOT NULL DEFAULT now())",
    "CREATE INDEX IF NOT EXISTS cx_deferred_runs_due ON cx_deferred_runs (resume_at)",
    "ALTER TABLE cx_deferred_runs ADD COLUMN IF NOT EXISTS callback_token TEXT",
    "ALTER TABLE cx_deferred_runs ADD COLUMN IF NOT EXISTS callback_body JSONB",
    // A token index spanning every organisation (an older layout) gives way to the per-organisation
    // one below.
    "DO $$ BEGIN IF EXISTS (SELECT 1 FROM pg_index WHERE indexrelid = "
    "to_regclass('cx_deferred_runs_callback') AND indnatts = 1) THEN DROP INDEX "
    "cx_deferred_runs_callback; END IF; END $$",
    "CREATE UNIQUE INDEX IF NOT EXISTS cx_deferred_runs_callback ON cx_deferred_runs (org_uuid, "
    "callback_token) WHERE callback_token IS NOT NULL",
};

// Parking: the organisation's advisory lock (held to the end of the transaction), then the insert
// whose guard counts the organisation's rows.
inline constexpr std::string_view kParkLock =
    "SELECT pg_advisory_xact_lock(hashtext('cx_deferred_runs'), hashtext($1::text))";
inline constexpr std::string_view kParkInsert =
    "INSERT INTO cx_deferred_runs (run_uuid, org_uuid, environment, config_name, interface_name, "
    "resume_at, payload, callback_token) SELECT $1, $2, $3, $4, $5, now() + make_interval(secs => "
    "$6::double precision), $7::jsonb, $8 WHERE (SELECT count(*) FROM cx_deferred_runs WHERE "
    "org_uuid = $2) < $9 ON CONFLICT (run_uuid) DO NOTHING RETURNING run_uuid";
inline constexpr std::string_view kClaim =
    "UPDATE cx_deferred_runs SET attempts = attempts + 1, resume_at = now() + make_interval(secs "
    "=> $2::double precision) WHERE run_uuid IN (SELECT run_uuid FROM cx_deferred_runs WHERE "
    "resume_at <= now() ORDER BY resume_at LIMIT $1 FOR UPDATE SKIP LOCKED) RETURNING run_uuid, "
    "payload, callback_body";
inline constexpr std::string_view kResumeByToken =
    "UPDATE cx_deferred_runs SET resume_at = now(), callback_body = $3::jsonb WHERE org_uuid = $1 "
    "AND callback_token = $2 AND callback_body IS NULL RETURNING run_uuid";
inline constexpr std::string_view kDelete = "DELETE FROM cx_deferred_runs WHERE run_uuid = $1";
// $1: the run uuids as a JSON array.
inline constexpr std::string_view kExtendLeases =
    "UPDATE cx_deferred_runs SET resume_at = now() + make_interval(secs => $2::double precision) "
    "WHERE run_uuid IN (SELECT jsonb_array_elements_text($1::jsonb))";

}  // namespace corvane::deferred
