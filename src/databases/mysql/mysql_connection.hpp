#pragma once
// One MySQL session over MariaDB Connector/C's non-blocking interface: each call starts the
// connector's operation and, while it waits for the network, the coroutine waits for the socket
// (or the connector's time-out) on the runtime. Internal to the MySQL driver.

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "databases/mysql/mysql_url.hpp"
#include "databases/row_sink.hpp"

namespace corvane::databases {

class MysqlConnection {
 public:
  static boost::asio::awaitable<std::expected<std::unique_ptr<MysqlConnection>, std::string>>
  connect(boost::asio::any_io_executor executor, MysqlOptions options);
  ~MysqlConnection();
  MysqlConnection(const MysqlConnection&) = delete;
  MysqlConnection& operator=(const MysqlConnection&) = delete;

  // Prepares (once per text on this connection), binds and executes; every row of the first
  // result set goes to the sink. The arguments must outlive the operation.
  boost::asio::awaitable<std::expected<void, std::string>> query(
      const std::string& sql, const std::vector<boost::json::value>& params, RowSink& sink);

  // Runs a text without parameters and drops its results ("SELECT 1").
  boost::asio::awaitable<std::expected<void, std::string>> simple(std::string sql);

  // False once the session failed, or the server closed it while it was idle.
  bool usable();

 private:
  struct Impl;
  boost::asio::awaitable<std::expected<void, std::string>> run_query(
      const std::string& sql, const std::vector<boost::json::value>& params, RowSink& sink);
  boost::asio::awaitable<std::expected<void, std::string>> run_simple(const std::string& sql);
  explicit MysqlConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::databases
