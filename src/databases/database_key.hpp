#pragma once
// The identity of a configured connection: an entry's name and the settings that say where it
// connects. Two entries with equal keys share one connection; the pool limits, the driver and
// the other settings are not part of the identity.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace corvane::config {
struct Database;
}

namespace corvane::databases {

struct DatabaseKey {
  std::string name;
  std::optional<std::string> conn_string;
  std::optional<std::string> user;
  std::optional<std::string> pass;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::optional<std::string> dbname;
  std::optional<std::string> params;

  bool operator==(const DatabaseKey&) const = default;
};

DatabaseKey database_key(std::string name, const config::Database& db);

struct DatabaseKeyHash {
  std::size_t operator()(const DatabaseKey& key) const noexcept;
};

}  // namespace corvane::databases
