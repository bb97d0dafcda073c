#pragma once
// The interfaces that answer each path and method, built once per set of loaded configurations so
// that finding the interface of a request costs the same with one configuration or a thousand.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "http_server/run_input.hpp"

namespace corvane::config {
struct Interface;
}

namespace corvane::http_server {

struct RouteMatch {
  std::shared_ptr<const config::IntegrationConfig> config;
  std::string interface_name;
  std::shared_ptr<const config::Interface> interface;
};

// The configurations are visited in order of name so that two configurations claiming one route
// always resolve the same way; in each, an interface named by the key decides alone (its method
// must match), else the first interface in name order whose route without leading "/" is the key
// and whose method (GET when unset) is the request's.
class RouteTable {
 public:
  explicit RouteTable(std::vector<std::shared_ptr<const config::IntegrationConfig>> configs);

  // The interface answering `route_key` (the path without its first "/") and `method`, held by
  // the table; none when no interface answers.
  const RouteMatch* find(std::string_view route_key, std::string_view method) const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
      return std::hash<std::string_view>{}(text);
    }
  };
  // Keyed by the route key, a NUL, and the method.
  std::unordered_map<std::string, RouteMatch, Hash, std::equal_to<>> routes_;
};

// The route table of the current configurations: rebuilt when their generation moves, shared by
// the requests in between. Without a generation every lookup builds a table of its own.
class RouteCache {
 public:
  RouteCache(ConfigSnapshot configs, ConfigGeneration generation)
      : configs_(std::move(configs)), generation_(std::move(generation)), id_(next_id()) {}

  std::shared_ptr<const RouteTable> table() const;
  // The table of the current generation, kept in `slot` (a connection's, kept between its
  // requests) until the generation moves: a request borrows the table, and what it matches,
  // from the slot, so nothing of it is copied per request.
  const RouteTable& held_table(std::shared_ptr<const void>& slot) const;

 private:
  struct Built {
    std::uint64_t cache = 0;
    std::uint64_t generation = 0;
    std::shared_ptr<const RouteTable> table;
  };
  std::shared_ptr<const Built> current(std::uint64_t generation) const;
  static std::uint64_t next_id();

  ConfigSnapshot configs_;
  ConfigGeneration generation_;
  // Tells this cache apart in the threads' own copies (an address may be reused).
  std::uint64_t id_;
  mutable std::atomic<std::shared_ptr<const Built>> current_;
};

}  // namespace corvane::http_server
