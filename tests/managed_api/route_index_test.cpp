#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "managed_api/config_lookup.hpp"

namespace corvane::managed_api {
namespace {

struct Declared {
  std::string name;
  std::optional<std::string> route;
  std::optional<std::string> method;
};

std::shared_ptr<const config::IntegrationConfig> config_of(std::string name, std::string id,
                                                           const std::vector<Declared>& declared) {
  config::IntegrationConfig config;
  config.name = std::move(name);
  config.cx_uuid = std::move(id);
  for (const auto& one : declared) {
    auto interface = std::make_shared<config::Interface>();
    interface->route = one.route;
    interface->method = one.method;
    config.interfaces[one.name] = std::move(interface);
  }
  return std::make_shared<const config::IntegrationConfig>(std::move(config));
}

// The list's index answers as the rule does: the configurations by name then id, in each an
// interface named by the route alone, else the smallest name whose route it is, "GET" for an
// interface without a method.
TEST(ManagedRouteIndex, FindsWhatTheRuleFinds) {
  // Given out of order: "alpha" comes first, then "beta" of the smaller id.
  const CachedConfigs list = cached_configs({
      config_of("gamma", "3", {{"shared", std::nullopt, "POST"}, {"z", "/late", std::nullopt}}),
      config_of("beta", "2", {{"b", "/orders", "POST"}, {"a", "/orders", "POST"}}),
      config_of("beta", "1", {{"c", "/orders", "PUT"}, {"shared", std::nullopt, "PUT"}}),
      config_of("alpha", "0",
                {{"orders", std::nullopt, "DELETE"},
                 {"x", "/orders", "GET"},
                 {"y", "shared", std::nullopt},
                 {"w", "/late", "POST"}}),
  });
  struct Case {
    const char* route;
    const char* method;
    std::optional<std::string> config;  // its id
    std::string interface;
  };
  const Case cases[] = {
      // "alpha" names "orders": it decides alone there; "/orders" is another route.
      {"orders", "DELETE", "0", "orders"},
      {"orders", "GET", std::nullopt, ""},
      {"/orders", "GET", "0", "x"},
      // "beta" 1 before "beta" 2; in "beta" 2 the smaller name.
      {"/orders", "PUT", "1", "c"},
      {"/orders", "POST", "2", "a"},
      // "alpha" routes "shared" without naming it, so a later configuration's name does not
      // decide alone there, and its own method is GET.
      {"shared", "GET", "0", "y"},
      {"shared", "PUT", "1", "shared"},
      {"shared", "POST", "3", "shared"},
      {"/late", "POST", "0", "w"},
      {"/late", "GET", "3", "z"},
      {"/none", "GET", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.route);
    const CachedConfigs::Served* served = match_route(list, c.route, c.method);
    ASSERT_EQ(served != nullptr, c.config.has_value());
    if (!served) continue;
    EXPECT_EQ(list.configs[served->config]->cx_uuid, c.config);
    EXPECT_EQ(served->interface_name, c.interface);
  }
  EXPECT_EQ(list.marked, std::vector<bool>(4, false));
}

}  // namespace
}  // namespace corvane::managed_api
