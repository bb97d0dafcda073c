#include "databases/mssql/mssql_driver.hpp"

#include "config/types/database.hpp"

namespace corvane::databases {

boost::asio::awaitable<std::expected<MssqlPool, std::string>> build_mssql_pool(config::Database,
                                                                              RunMode) {
  co_return std::unexpected(std::string("mssql connect failed: not built yet"));
}

boost::asio::awaitable<std::expected<RowSink, std::string>> run_mssql_statement(
    const MssqlPool&, std::string, std::vector<boost::json::value>, RowsForm) {
  co_return std::unexpected(std::string("pool get failed: not built yet"));
}

}  // namespace corvane::databases
