#pragma once
// Opening a MongoDB connection entry and running a document operation on it.

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "core/run_mode.hpp"
#include "databases/mongodb/mongo_client.hpp"

namespace corvane::config {
struct Database;
struct DocumentOperation;
}  // namespace corvane::config

namespace corvane::databases {

boost::asio::awaitable<std::expected<MongoClient, std::string>> connect_mongodb(config::Database db,
                                                                                RunMode mode);

boost::asio::awaitable<std::expected<boost::json::value, std::string>> execute_document_operation(
    const MongoClient& client, const config::DocumentOperation& operation);

}  // namespace corvane::databases
