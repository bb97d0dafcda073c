#pragma once
// One named database connection of the global block.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "config/model/record.hpp"

namespace corvane::config {

// The reader of the connection parts that are trimmed: null gives none, a text is kept without
// its leading and trailing Unicode white space (a blank text becomes the empty text, not none).
Status read_trimmed_string(Deserializer& d, std::optional<std::string>& out);

// Reading checks shape only; whether the connection can be opened is the connector's to say. The
// pool durations keep whatever was written: a count of seconds or a duration text.
#define DATABASE_FIELDS(F)                                                                         \
  F(std::optional<std::string>, driver, .omit_when_absent()                                        \
    .doc("Connector: postgres, mysql, mssql, sqlite, mongodb"))                                    \
  F(std::optional<std::string>, conn_string, .none_when_short().omit_when_absent()                 \
    .reader(read_trimmed_string)                                                                   \
    .doc("Complete connection string"))                                                            \
  F(std::optional<std::string>, user, .none_when_short().reader(read_trimmed_string)               \
    .doc("User name"))                                                                             \
  F(std::optional<std::string>, pass, .doc("Password of the user"))                                \
  F(std::optional<std::string>, host, .none_when_short().reader(read_trimmed_string)               \
    .doc("Server host, or SQLite file path"))                                                      \
  F(std::optional<std::uint16_t>, port, .doc("TCP port"))                                          \
  F(std::optional<std::string>, dbname, .none_when_short().reader(read_trimmed_string)             \
    .doc("Database name"))                                                                         \
  F(std::optional<std::string>, params, .none_when_short().reader(read_trimmed_string)             \
    .doc("Extra connection options"))                                                              \
  F(std::optional<std::string>, auth_source, .doc("MongoDB authentication database"))              \
  F(std::optional<std::uint64_t>, max_open_conns, .doc("Largest number of pooled connections"))    \
  F(std::optional<std::uint64_t>, max_idle_conns, .doc("Connections kept open at least (MySQL)"))  \
  F(std::optional<boost::json::value>, conn_max_lifetime, .doc("Greatest age of a connection"))    \
  F(std::optional<boost::json::value>, timeout, .doc("Longest wait for a pooled connection"))      \
  F(std::optional<std::string>, synchronous, .omit_when_absent().doc("SQLite synchronous mode"))
struct Database {
  CORVANE_RECORD_FIELDS(DATABASE_FIELDS)
  bool operator==(const Database&) const = default;
};

}  // namespace corvane::config
