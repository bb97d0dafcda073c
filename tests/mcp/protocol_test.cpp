// The replies of the MCP endpoints and the tool descriptors of a server's listing.

#include <gtest/gtest.h>

#include "core/json_write.hpp"
#include "mcp/json_rpc.hpp"
#include "mcp/protocol.hpp"
#include "mcp/tools.hpp"
#include "mcp_support.hpp"

namespace corvane::mcp {
namespace {

using testing::config_from_yaml;
using testing::parse;

// Checks the reply builders and the tool listing as plain functions, with no server or runner.
// Replies are mostly compared as serialized text, so the order of keys and the absence of optional
// members are fixed along with the values. Listing tests go from YAML to configs, to a server
// registry, to the descriptors of one server, and one passes these on to the listing reply. The
// helper here dereferences the result, so it must be given a successful reply.
std::string result_text(const JsonRpcResponse& reply) { return json::to_text(*reply.result); }

TEST(InitializeResult, VersionEchoAndServerIdentity) {
  struct Case {
    std::optional<boost::json::value> params;
    const char* version;
  };
  // Absent params, params that are no object and a version that is no string all fall back to the
  // default. Whatever string the client sends is echoed, even an empty one; it is not compared
  // with a list of known versions.
  const Case cases[] = {
      {std::nullopt, "2025-06-18"},
      {parse("[1]"), "2025-06-18"},
      {parse(R"({"protocolVersion":20250618})"), "2025-06-18"},
      {parse(R"({"protocolVersion":"2024-11-05"})"), "2024-11-05"},
      {parse(R"({"protocolVersion":""})"), ""},
  };
  for (const auto& c : cases) {
    // A null server is allowed and means that no server identity is known.
    auto reply = mcp_initialize_result(1, c.params, nullptr);
    EXPECT_EQ(result_text(reply), std::string(R"({"protocolVersion":")") + c.version +
                                      R"(","capabilities":{"tools":{"listChanged":false}},)"
                                      R"("serverInfo":{"name":"corvane","version":"3.11.0"}})");
  }
  // An entry without title and instructions gives the same text as no entry at all: the members
  // are left out, not written as null.
  McpServerEntry plain{"c", std::nullopt, std::nullopt, false};
  EXPECT_EQ(result_text(mcp_initialize_result(1, std::nullopt, &plain)),
            R"({"protocolVersion":"2025-06-18","capabilities":{"tools":{"listChanged":false}},)"
            R"("serverInfo":{"name":"corvane","version":"3.11.0"}})");
  // The title goes inside serverInfo, but the instructions sit beside it at the top level of the
  // result.
  McpServerEntry full{"c", "Orders", "Use the order tools.", true};
  EXPECT_EQ(result_text(mcp_initialize_result(1, std::nullopt, &full)),
            R"({"protocolVersion":"2025-06-18","capabilities":{"tools":{"listChanged":false}},)"
            R"("serverInfo":{"name":"corvane","version":"3.11.0","title":"Orders"},)"
            R"("instructions":"Use the order tools."})");
}

TEST(ToolCallResult, BodyAsCompactTextAndStructuredContentForSchemaTools) {
  // "b" stands before "a" on purpose: the text must keep the body's own order, not a sorted one.
  auto body = parse(R"({"b":1,"a":"x"})");
  EXPECT_EQ(result_text(mcp_tool_output_result(1, body, false, false)),
            R"({"content":[{"type":"text","text":"{\"b\":1,\"a\":\"x\"}"}],"isError":false})");
  // The text is the body's JSON form, so a plain string keeps its quotes.
  EXPECT_EQ(result_text(mcp_tool_output_result(1, boost::json::value("hi"), true, false)),
            R"({"content":[{"type":"text","text":"\"hi\""}],"isError":true})");
  // A tool listing an output schema carries its object body as structuredContent, but not on an
  // error (the error body does not follow the schema) nor for a body that is no object.
  EXPECT_EQ(result_text(mcp_tool_output_result(1, body, false, true)),
            R"({"content":[{"type":"text","text":"{\"b\":1,\"a\":\"x\"}"}],"isError":false,)"
            R"("structuredContent":{"b":1,"a":"x"}})");
  EXPECT_FALSE(mcp_tool_output_result(1, body, true, true)
                   .result->as_object()
                   .contains("structuredContent"));
  EXPECT_FALSE(mcp_tool_output_result(1, parse("[1]"), false, true)
                   .result->as_object()
                   .contains("structuredContent"));
  // A string id is echoed as a string.
  auto unknown = mcp_tool_error_result("r", "no MCP tool 'x' found");
  EXPECT_EQ(json_rpc_text(unknown),
            R"({"jsonrpc":"2.0","id":"r","result":{"content":[{"type":"text",)"
            R"("text":"no MCP tool 'x' found"}],"isError":true}})");
}

// Covers the ways a tool can relate to a server: none named, a declared one, an undeclared one,
// disabled, and no mcp block. "zeta" is written before "alpha" so that file order and name order
// differ.
constexpr const char* kToolsConfig = R"(name: shop
mcp_servers:
  orders: {default: true}
  billing: {}
interfaces:
  zeta:
    summary: Zeta summary
    description: Zeta description
    mcp: {enabled: true}
    actions: []
  alpha:
    description: Alpha description
    produces:
      schema: {type: object, properties: {total: {type: number}}}
    mcp: {enabled: true, tool_name: sum, description: Adds up}
    actions: []
  listed_array:
    response_example: [{id: 1}]
    mcp: {enabled: true}
    actions: []
  bill:
    mcp: {enabled: true, server: billing}
    actions: []
  stray:
    mcp: {enabled: true, server: nowhere}
    actions: []
  hidden:
    mcp: {enabled: false}
    actions: []
  plain:
    actions: []
)";

std::vector<std::string> names_of(const std::vector<ToolDescriptor>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t.name);
  return out;
}

TEST(ToolDescriptors, MembershipOrderAndDescriptions) {
  ConfigList configs{config_from_yaml(kToolsConfig)};
  auto registry = build_mcp_servers(configs);
  auto& logs = testing::LogLines::get();
  // The captured log is shared, so earlier lines have to go before warnings are counted. The three
  // builds below account for the three expected.
  logs.clear();
  // Interfaces in name order; tools without a server join the default one.
  auto on_default = build_tool_descriptors(configs, registry, std::string("orders"));
  // The order follows the interface, not the tool name: "sum" comes first because its interface is
  // "alpha"; by tool name it would come after "listed_array".
  EXPECT_EQ(names_of(on_default), (std::vector<std::string>{"sum", "listed_array", "zeta"}));
  EXPECT_EQ(names_of(build_tool_descriptors(configs, registry, std::string("billing"))),
            std::vector<std::string>{"bill"});
  // Once servers are declared, asking without a server name gives nothing; it does not fall back
  // to the default.
  EXPECT_TRUE(build_tool_descriptors(configs, registry, std::nullopt).empty());
  // The undeclared server is warned about at each build.
  EXPECT_EQ(logs.events("mcp: interface 'stray' in config 'shop' names undeclared server "
                        "'nowhere'; omitting the tool from every server")
                .size(),
            3u);

  // The description in the mcp block wins over the interface's own. Without one, the summary is
  // preferred to the description, as "zeta" shows.
  EXPECT_EQ(on_default[0].description, "Adds up");
  EXPECT_EQ(on_default[0].interface, "alpha");
  EXPECT_EQ(on_default[2].description, "Zeta summary");
  // With no text to take, the description is an empty string, and the listing below still writes
  // it.
  EXPECT_EQ(on_default[1].description, "");
  // Only object schemas are listed: an array schema derived from an example is left out.
  EXPECT_TRUE(on_default[0].output_schema);
  EXPECT_FALSE(on_default[1].output_schema);
  // Each tool gets an object inputSchema although none is configured, while a missing output
  // schema drops its key altogether.
  EXPECT_EQ(json_rpc_text(mcp_tools_list_result(1, {on_default[0], on_default[1]})),
            R"({"jsonrpc":"2.0","id":1,"result":{"tools":[{"name":"sum","description":"Adds up",)"
            R"("inputSchema":{"type":"object"},"outputSchema":{"type":"object","properties":)"
            R"({"total":{"type":"number"}}}},{"name":"listed_array","description":"",)"
            R"("inputSchema":{"type":"object"}}]}})");
}

TEST(ToolDescriptors, WithoutDeclaredServersEveryServerlessToolIsOnTheBareRoute) {
  ConfigList configs{config_from_yaml(R"(name: bare
interfaces:
  one: {mcp: {enabled: true}, actions: []}
  two: {mcp: {enabled: true, server: x}, actions: []}
)")};
  auto registry = build_mcp_servers(configs);
  // With no servers declared, leaving out the name selects the bare route. "two" names the
  // undeclared server x and is omitted here as well.
  EXPECT_EQ(names_of(build_tool_descriptors(configs, registry, std::nullopt)),
            std::vector<std::string>{"one"});
}

}  // namespace
}  // namespace corvane::mcp
