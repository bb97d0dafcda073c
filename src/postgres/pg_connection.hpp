#pragma once
// One PostgreSQL session driven by libpq's asynchronous interface on the runtime: the socket is
// watched for readiness, so no thread ever blocks on the server. Internal to the pool.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "postgres/pg_conn_string.hpp"
#include "postgres/pg_error.hpp"
#include "postgres/pg_params.hpp"
#include "postgres/pg_to_json.hpp"

namespace corvane::postgres {

struct PgStatement {
  std::string name;
  std::vector<PgParamType> params;
  std::vector<std::pair<std::string, PgColumnType>> columns;
};

class PgConnection {
 public:
  static boost::asio::awaitable<std::expected<std::unique_ptr<PgConnection>, PgError>> connect(
      boost::asio::any_io_executor executor, const PgConfig& config);
  ~PgConnection();
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  // Runs a batch with the simple query protocol; rows are read and dropped. A session that
  // cancels what its caller gives up on (PgConfig::cancels_given_up) does so for a `statement`;
  // a check of the session itself is given up whole.
  boost::asio::awaitable<std::expected<void, PgError>> simple_query(std::string sql,
                                                                    bool statement = true);

  // Prepares through the statement cache keyed by text and given parameter types.
  boost::asio::awaitable<std::expected<const PgStatement*, PgError>> prepare(
      std::string sql, std::vector<std::uint32_t> types);

  // Runs a prepared statement; rows come back as JSON objects when `collect` is set. Parameters
  // from index `text_from` on go in text form, read by the server as the statement's types.
  // A statement its caller stops waiting for, on a session that cancels what its caller gives
  // up on, is cancelled in the server, and the call ends in core::StatementGivenUp (also
  // `execute_text` and `simple_query`); the session is never lent again.
  boost::asio::awaitable<std::expected<boost::json::array, PgError>> execute(
      const PgStatement& statement, const std::vector<boost::json::value>& params, bool collect,
      std::size_t text_from = SIZE_MAX);

  // Runs a prepared statement and writes its rows as one JSON text: "[]" without rows; a column
  // name met twice gives one member, at the first position, with the last value.
  boost::asio::awaitable<std::expected<std::string, PgError>> execute_text(
      const PgStatement& statement, const std::vector<boost::json::value>& params,
      std::size_t text_from = SIZE_MAX);

  // Whether the session is still usable; reads pending input without waiting.
  bool is_open();

  // Watches the connection's socket on `executor` (the lane about to use it) from now on, so that
  // its waits complete there instead of being handed over from the lane it was used on before.
  // Only between statements.
  void use_on(boost::asio::any_io_executor executor);
  // Whether its socket is watched on `executor` already.
  bool used_on(const boost::asio::any_io_executor& executor) const;

  std::chrono::steady_clock::time_point created() const { return created_; }

 private:
  struct Impl;
  // Hands the statement with its parameters to libpq; the caller sends it and reads the results.
  std::expected<void, PgError> send_prepared(
      const PgStatement& statement, const std::vector<boost::json::value>& params,
      std::size_t text_from);
  explicit PgConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::chrono::steady_clock::time_point created_;
};

}  // namespace corvane::postgres
