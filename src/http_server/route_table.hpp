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

#include "http_server/client_address.hpp"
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

// HEAD is answered wherever GET is, with the same head and no body (RFC 9110 section 9.1): the
// method whose interfaces also take a request of `method` when none takes that method itself,
// "GET" for "HEAD"; none for any other method.
std::optional<std::string_view> fallback_method(std::string_view method);

// The interface of each path and method by the rule of loading::route_claims: the configurations
// in order of name, so that two configurations claiming one route always resolve the same way; in
// each, an interface named by the key decides alone (its method must match), else the first
// interface in name order whose route without leading "/" is the key and whose method (GET when
// unset) is the request's.
class RouteTable {
 public:
  explicit RouteTable(std::vector<std::shared_ptr<const config::IntegrationConfig>> configs);

  // The interface answering `route_key` (the path without its first "/") and `method`, or else
  // its fallback_method, held by the table; none when no interface answers.
  const RouteMatch* find(std::string_view route_key, std::string_view method) const;

  // Every proxy the configurations' network policies trust (`trusted_proxies` of a
  // configuration or of an interface; entries that are no address or block left out): the
  // connection cap tells their clients apart by the forwarded address.
  const TrustedProxies& trusted_proxies() const { return trusted_proxies_; }

 private:
  const RouteMatch* find_exact(std::string_view route_key, std::string_view method) const;

  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
      return std::hash<std::string_view>{}(text);
    }
  };
  // Keyed by the route key, a NUL, and the method.
  std::unordered_map<std::string, RouteMatch, Hash, std::equal_to<>> routes_;
  TrustedProxies trusted_proxies_;
};

// The route table of the current configurations: rebuilt when their generation moves, shared by
// the requests in between. Without a generation every lookup builds a table of its own.
//
// No request is answered from a table older than the generation it finds: the maker of a change
// builds the new table at once (`refresh`), and a request that comes before that table is in
// builds it itself. With `elsewhere`, the tables let go are released there (off the lanes that
// serve requests: freeing a large table and the configurations only it holds takes a while).
// One generation's table of one cache, as a connection's slot keeps it.
struct BuiltRoutes {
  std::uint64_t cache = 0;
  std::uint64_t generation = 0;
  std::shared_ptr<const RouteTable> table;
};

class RouteCache {
 public:
  // Runs a job off the lanes.
  using Elsewhere = std::function<void(std::function<void()>)>;

  RouteCache(ConfigSnapshot configs, ConfigGeneration generation, Elsewhere elsewhere = {});

  std::shared_ptr<const RouteTable> table() const;
  // The table of the current generation, kept in `slot` (a connection's, kept between its
  // requests) until the generation moves: a request borrows the table, and what it matches,
  // from the slot, so nothing of it is copied per request. A slot whose table is older than the
  // generation takes the current one, whatever the connection last used.
  const RouteTable& held_table(RouteSlot& slot) const;
  // Builds the current generation's table here and now, unless it is built already: called by
  // whoever changed the configurations, so that the change is served from the moment it is made.
  void refresh() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace corvane::http_server
