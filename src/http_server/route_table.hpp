#pragma once
// The interfaces that answer each path and method, built once per set of loaded configurations so
// that finding the interface of a request costs the same with one configuration or a thousand.

#include <cstdint>
#include <functional>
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

// The interface of each path and method by the rule of loading::route_claims: the configurations
// in order of name, so that two configurations claiming one route always resolve the same way; in
// each, an interface named by the key decides alone (its method must match), else the first
// interface in name order whose route without leading "/" is the key and whose method (GET when
// unset) is the request's.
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
//
// With `build_elsewhere`, a request that finds the generation moved and no table built for it
// (the maker of the change did not `refresh`, or has not yet) has it built there (off the lanes
// that serve requests: a large configuration takes a while) and keeps, until it is in, the table
// built last, as if it had come a moment earlier. Only the first table is built by the request
// that needs it. The tables let go are released there too.
class RouteCache {
 public:
  // Runs a job off the lanes.
  using Elsewhere = std::function<void(std::function<void()>)>;

  RouteCache(ConfigSnapshot configs, ConfigGeneration generation, Elsewhere build_elsewhere = {});

  std::shared_ptr<const RouteTable> table() const;
  // The table of the current generation, kept in `slot` (a connection's, kept between its
  // requests) until the generation moves: a request borrows the table, and what it matches,
  // from the slot, so nothing of it is copied per request.
  const RouteTable& held_table(std::shared_ptr<const void>& slot) const;
  // Builds the current generation's table here and now, unless it is built already: called by
  // whoever changed the configurations, so that the change is served from the moment it is made.
  void refresh() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace corvane::http_server
