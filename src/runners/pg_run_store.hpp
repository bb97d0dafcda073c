#pragma once
// The durable run store on PostgreSQL: suspended runs become rows of `cx_deferred_runs`, with the
// per-organisation cap checked inside the INSERT itself.

#include <memory>

#include "postgres/pg_pool.hpp"
#include "runners/run_context.hpp"

namespace corvane::runners {

class PgDeferredRunStore final : public DeferredRunStore {
 public:
  explicit PgDeferredRunStore(postgres::PgPool pool) : pool_(std::move(pool)) {}
  boost::asio::awaitable<std::expected<std::uint64_t, std::string>> insert(
      DeferredRunRow row) override;

 private:
  postgres::PgPool pool_;
};

// The statement: an INSERT fed by a SELECT whose guard counts the organisation's rows, so a
// burst of suspensions cannot all pass a count read beforehand.
inline constexpr std::string_view kDeferredRunInsert =
    "INSERT INTO cx_deferred_runs (run_uuid, org_uuid, environment, config_name, interface_name, "
    "resume_at, payload, callback_token) SELECT $1, $2, $3, $4, $5, now() + make_interval(secs => "
    "$6::double precision), $7::jsonb, $8 WHERE (SELECT count(*) FROM cx_deferred_runs WHERE "
    "org_uuid = $2) < $9 ON CONFLICT (run_uuid) DO NOTHING RETURNING run_uuid";

}  // namespace corvane::runners
