#pragma once
// Opening a MongoDB connection entry and running a document operation on it.
//
// One libmongoc client pool serves a connection entry: its size and time limits come from the
// connection string alone. libmongoc blocks, so every step (the ping, each operation with its
// cursor) pops a client from the pool and runs on the blocking pool; an operation whose caller
// gave up finishes on its thread within the driver's time limits; its caller waits for that end
// within the grace to say what it did.

#include <chrono>
#include <expected>
#include <optional>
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

// A client for the entry's `conn_string` that has answered a ping on "admin". Failures:
// "Missing conn_string", "hosted variable not available yet" (an unresolved "a|cx_var" marker;
// nothing is attempted), the driver's text for a refused string, and "MongoDB connection failed: "
// followed by the driver's text when the ping fails. `user` and `pass` (with `auth_source`) give
// the credential when the string carries none. Passwords never appear in a failure text. With
// `connect_limit` the ping is given up when it passes, and the driver's connect and server
// selection time-outs, where the string sets none, are that limit.
boost::asio::awaitable<std::expected<MongoClient, std::string>> connect_mongodb(
    config::Database db, RunMode mode,
    std::optional<std::chrono::milliseconds> connect_limit = std::nullopt);

// One of find, findOne, findOneAndDelete, findOneAndReplace, aggregate, insertOne, insertMany,
// updateOne, updateMany, deleteOne and deleteMany, its result as one JSON value. The inputs come
// with their markers resolved (document_inputs.hpp). With `server_limit` the server ends the
// operation itself once it has run that long (maxTimeMS). A caller that stops waiting waits
// within the grace for the driver's end of it, and the call ends in core::StatementGivenUp.
boost::asio::awaitable<std::expected<boost::json::value, std::string>> execute_document_operation(
    MongoClient client, config::DocumentOperation operation,
    std::optional<std::chrono::milliseconds> server_limit = std::nullopt);

}  // namespace corvane::databases
