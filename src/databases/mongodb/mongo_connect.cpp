#include "databases/mongodb/mongo_connect.hpp"

#include "config/types/database.hpp"
#include "config/types/document_operation.hpp"

namespace corvane::databases {

// The document driver is not part of this build yet: its entries fail to connect, so no
// MongoDB connection ever reaches an operation.
boost::asio::awaitable<std::expected<MongoClient, std::string>> connect_mongodb(config::Database,
                                                                                RunMode) {
  co_return std::unexpected(std::string("mongodb connections are not available in this build"));
}

boost::asio::awaitable<std::expected<boost::json::value, std::string>> execute_document_operation(
    const MongoClient&, const config::DocumentOperation&) {
  co_return std::unexpected(std::string("mongodb connections are not available in this build"));
}

}  // namespace corvane::databases
