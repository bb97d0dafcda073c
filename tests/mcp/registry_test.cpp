// The server registry over sets of configurations and the resolution of a requested server.

#include <gtest/gtest.h>

#include "mcp/servers.hpp"
#include "mcp_support.hpp"

namespace corvane::mcp {
namespace {

using testing::config_from_yaml;

std::shared_ptr<const config::IntegrationConfig> declaring(std::string_view name,
                                                           std::string_view servers) {
  return config_from_yaml(std::string("name: ") + std::string(name) +
                          "\ninterfaces: {}\nmcp_servers:\n" + std::string(servers));
}

TEST(McpServerRegistry, FirstDeclarationInNameAndIdOrderWins) {
  // Arrival order does not matter: b arrives first, a's declaration of x is kept, and b's default
  // flag goes with the ignored duplicate.
  auto& logs = testing::LogLines::get();
  logs.clear();
  auto b = declaring("b", "  x: {title: from b, default: true}\n");
  auto a = declaring("a", "  x: {title: from a}\n");
  auto registry = build_mcp_servers(ConfigList{b, a});
  EXPECT_EQ(logs.events("mcp: server id 'x' declared by more than one config; keeping the "
                        "declaration from 'a' and ignoring the one from 'b'")
                .size(),
            1u);
  ASSERT_EQ(registry.servers.size(), 1u);
  EXPECT_EQ(registry.servers.at("x").config, "a");
  EXPECT_EQ(registry.servers.at("x").title, "from a");
  EXPECT_FALSE(registry.default_id);

  // Two defaults in one configuration: the smaller id is met first.
  auto both = declaring("a", "  s2: {default: true}\n  s1: {default: true, instructions: i}\n");
  auto two = build_mcp_servers(ConfigList{both});
  EXPECT_EQ(two.default_id, "s1");
  EXPECT_EQ(logs.events("mcp: more than one server marked default; keeping 's1' and ignoring "
                        "'s2' declared by config 'a'")
                .size(),
            1u);
  EXPECT_TRUE(two.servers.at("s2").default_);

  // Equal configuration names keep their arrival order.
  auto first = declaring("same", "  x: {title: first}\n");
  auto second = declaring("same", "  x: {title: second}\n");
  EXPECT_EQ(build_mcp_servers(ConfigList{first, second}).servers.at("x").title, "first");
  EXPECT_EQ(build_mcp_servers(ConfigList{second, first}).servers.at("x").title, "second");

  // Configurations without a block (or with an empty one) give an empty registry.
  auto plain = config_from_yaml("name: plain\ninterfaces: {}\n");
  auto empty = config_from_yaml("name: empty\ninterfaces: {}\nmcp_servers: {}\n");
  auto none = build_mcp_servers(ConfigList{plain, empty});
  EXPECT_TRUE(none.servers.empty());
  EXPECT_FALSE(none.default_id);
}

TEST(McpServerRegistry, Resolution) {
  auto config = declaring("a", "  main: {default: true, title: Main}\n  other: {}\n");
  auto registry = build_mcp_servers(ConfigList{config});

  auto by_default = resolve_mcp_server(registry, std::nullopt);
  ASSERT_TRUE(by_default);
  EXPECT_EQ(by_default->id, "main");
  ASSERT_NE(by_default->entry, nullptr);
  EXPECT_EQ(by_default->entry->title, "Main");

  auto named = resolve_mcp_server(registry, "other");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->id, "other");
  EXPECT_FALSE(resolve_mcp_server(registry, "nosuch"));

  McpServerRegistry empty;
  auto nothing = resolve_mcp_server(empty, std::nullopt);
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(nothing->id);
  EXPECT_EQ(nothing->entry, nullptr);
  EXPECT_FALSE(resolve_mcp_server(empty, "main"));
}

}  // namespace
}  // namespace corvane::mcp
