/*
 * Moves a fixed list of variables from the process environment into a private map, then answers
 * lookups by name from that map. The map has no lock, so the withholding must finish before
 * another thread calls `withheld`.
 */
#include "core/node_environment.hpp"

#include <array>
#include <cstdlib>
#include <fstream>
#include <map>

namespace corvane::core {

namespace {

// The list of node_environment.hpp, library by library.
constexpr std::array<std::string_view, 18> kNodeOnly = {
    "PGSERVICE",         "PGTZ",           "PGDATESTYLE",     "PGGEQO",
    "TDSDUMP",           "TDSDUMPCONFIG",  "TDSHOST",         "TDSPORT",
    "TDSVER",            "MYSQL_PWD",      "MYSQL_TCP_PORT",  "MYSQL_UNIX_PORT",
    "MARIADB_UNIX_PORT", "MYSQL_HOME",     "MARIADB_HOME",    "MARIADB_PLUGIN_DIR",
    "LIBMYSQL_PLUGINS",  "SSLKEYLOGFILE"};

// Written once at start-up, before threads; read afterwards.
std::map<std::string, std::string, std::less<>>& kept() {
  // Never deleted, so lookups made during static destruction still find it.
  static auto* values = new std::map<std::string, std::string, std::less<>>();
  return *values;
}

// The "Threads:" line of /proc/self/status; 0 when it cannot be read.
std::size_t thread_count() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // 8 is the length of "Threads:"; strtoull skips the whitespace after it, so "Threads:\t5"
    // gives 5.
    if (line.starts_with("Threads:")) return std::strtoull(line.c_str() + 8, nullptr, 10);
  }
  return 0;
}

}  // namespace

Withholding withhold_node_environment() {
  Withholding done;
  for (const auto name : kNodeOnly) {
    const std::string key(name);
    // A variable set to an empty string is not null, so it is withheld and counted too.
    if (const char* value = std::getenv(key.c_str())) {
      // Copied before unsetenv, as `value` points into the environment itself.
      kept()[key] = value;
      ::unsetenv(key.c_str());
      ++done.variables;
    }
  }
  done.threads = thread_count();
  return done;
}

std::optional<std::string> withheld(std::string_view name) {
  const auto& values = kept();
  if (auto it = values.find(name); it != values.end()) return it->second;
  return std::nullopt;
}

}  // namespace corvane::core
