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
  F(std::optional<std::string>, driver, .omit_when_absent())                                       \
  F(std::optional<std::string>, conn_string, .none_when_short().omit_when_absent()                 \
    .reader(read_trimmed_string))                                                                  \
  F(std::optional<std::string>, user, .none_when_short().reader(read_trimmed_string)               \
    .schema_default("null"))                                                                       \
  F(std::optional<std::string>, pass, )                                                            \
  F(std::optional<std::string>, host, .none_when_short().reader(read_trimmed_string)               \
    .schema_default("null"))                                                                       \
  F(std::optional<std::uint16_t>, port, )                                                          \
  F(std::optional<std::string>, dbname, .none_when_short().reader(read_trimmed_string)             \
    .schema_default("null"))                                                                       \
  F(std::optional<std::string>, params, .none_when_short().reader(read_trimmed_string)             \
    .schema_default("null"))                                                                       \
  F(std::optional<std::string>, auth_source, )                                                     \
  F(std::optional<std::uint64_t>, max_open_conns, )                                                \
  F(std::optional<std::uint64_t>, max_idle_conns, )                                                \
  F(std::optional<boost::json::value>, conn_max_lifetime, )                                        \
  F(std::optional<boost::json::value>, timeout, )                                                  \
  F(std::optional<std::string>, synchronous, .omit_when_absent())
struct Database {
  CORVANE_RECORD_FIELDS(DATABASE_FIELDS)
  bool operator==(const Database&) const = default;
};

}  // namespace corvane::config
