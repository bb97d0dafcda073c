#pragma once
// The drivers a database entry may name, each with the builder that turns the entry into a
// verified pool. Names match exactly, letter case included.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/run_mode.hpp"
#include "databases/connection.hpp"

namespace corvane::config {
struct Database;
}

namespace corvane::databases {

// A builder's connect (the first connection and its check) fails when the limit passes first.
using PoolBuilder = boost::asio::awaitable<std::expected<DatabasePool, std::string>> (*)(
    config::Database, RunMode, std::optional<std::chrono::milliseconds> connect_limit);

struct DriverRow {
  std::string_view name;  // the canonical driver name
  PoolBuilder build;
};

// The row of "mssql", "sqlite", "mysql", "postgres" or "mongodb"; null for anything else.
const DriverRow* find_driver(std::string_view driver);

}  // namespace corvane::databases
