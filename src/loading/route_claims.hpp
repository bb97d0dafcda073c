#pragma once
// Which interface answers each HTTP path and method of a set of configurations: one rule for the
// server's route table and for the report, at load, of the interfaces that lose a route to
// another.
//
// The rule: the configurations in order of name (a stable order, so that configurations with
// one name keep the order they were given in); in each, every interface answers at its own name
// with its method (GET when unset), and at its `route` (without leading "/") unless that names
// an interface of the same configuration, which then decides the path alone, whatever the
// methods. Among the routes of one configuration the smallest interface name comes first. The
// first claim of a path and method answers it.

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/types/integration_config.hpp"
#include "loading/shown_texts.hpp"

namespace corvane::loading {

struct RouteClaim {
  std::string_view key;     // the path without its first "/"
  std::string_view method;  // GET when the interface sets none
  std::size_t config = 0;   // the configuration's position in the list given
  const std::string* interface_name = nullptr;
  const std::shared_ptr<const config::Interface>* interface = nullptr;
  // The claim of the interface's own name, not of its `route`.
  bool named = false;
  // A route whose path names another interface of its configuration: it never answers.
  bool blocked = false;
};

// The text a path and method are looked up under: the key, a NUL, the method.
std::string route_slot(std::string_view key, std::string_view method);

// Every claim, in the order that decides between them. The views point into the configurations,
// which must outlive the claims.
std::vector<RouteClaim> route_claims(
    std::span<const std::shared_ptr<const config::IntegrationConfig>> configs);

// A claim that never answers: the path and method, the interface that answers there instead and
// the one that loses it, each with its configuration's position.
struct RouteClash {
  std::string route;  // with its leading "/"
  std::string method;
  std::size_t served_config = 0;
  std::string served_interface;
  std::size_t lost_config = 0;
  std::string lost_interface;
  bool blocked = false;  // lost to the interface its own configuration names after the path
};

std::vector<RouteClash> route_clashes(
    std::span<const std::shared_ptr<const config::IntegrationConfig>> configs);

// The warning of one clash, naming both interfaces, their files (`files` by configuration
// position) and which one answers.
std::string route_clash_text(const RouteClash& clash, std::span<const std::string> files);

// The clashes of the process's loaded configurations (the registry's lookup) reported as they
// appear: each one that was not there at the last report is logged as a warning, target
// corvane_configs, with the fields `route`, `method`, `serves` and `unreached`. The server reports at start and after every change of the configurations.
class RouteClashReport {
 public:
  void report();

 private:
  ShownTexts shown_;
};

}  // namespace corvane::loading
