/*
 * Builds the table of functions a model may call and carries out the remote calls behind the MCP
 * ones. discover_agent_tools fills the descriptors, which present the functions to the model, and
 * the table from function name to target; both gain one entry per tool under the same name. An MCP
 * target keeps what call_mcp_tool needs, the server's position and the tool's own name. Remote
 * traffic goes through mcp_call, which wraps a request in JSON-RPC, and then post_json, which
 * sends it with a cap on the reply size. A failure during discovery ends it, while a failed tool
 * call becomes an ordinary value.
 */
#include "agent/tools.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "core/env_settings.hpp"
#include "core/json_paths.hpp"
#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "core/unicode_text.hpp"
#include "http_client/http_action.hpp"
#include "plan/interface_schema.hpp"

namespace corvane::agent {

namespace {

namespace bj = boost::json;

}  // namespace

std::size_t max_reply_bytes() {
  return static_cast<std::size_t>(env::env_usize("CORVANE__AGENT_MAX_REPLY_BYTES", 4 << 20));
}

std::string shorten_for_message(std::string_view text) {
  std::size_t pos = 0, chars = 0;
  // Steps by whole UTF-8 sequences so that the cut does not split a character; a byte that does
  // not decode counts as one. Text of exactly 300 characters reaches its end and returns without
  // the ellipsis.
  while (pos < text.size() && chars < 300) {
    const auto cp = text::decode_utf8_at(text, pos);
    pos += cp ? cp->length : 1;
    ++chars;
  }
  if (pos >= text.size()) return std::string(text);
  return std::string(text.substr(0, pos)) + "\u2026";
}

std::string tool_function_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t pos = 0; pos < name.size();) {
    const auto cp = text::decode_utf8_at(name, pos);
    const std::size_t length = cp ? cp->length : 1;
    const char c = name[pos];
    // Multi-byte characters are never kept, so a two-byte "é" yields a single underscore, as does
    // an undecodable byte. "get.user" and "get user" both become "get_user"; discovery rejects
    // such a clash.
    const bool keep = length == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                      (c >= '0' && c <= '9') || c == '-');
    out.push_back(keep ? c : '_');
    pos += length;
  }
  return out;
}

boost::asio::awaitable<std::expected<bj::value, std::string>> post_json(
    std::string url, const std::optional<config::NameMap<std::string>>& headers, bj::value body,
    std::chrono::seconds timeout) {
  config::HttpRequest request;
  request.url = std::move(url);
  request.method = "POST";
  config::NameMap<std::string> sent{{"content-type", "application/json"},
                                    {"accept", "application/json"}};
  if (headers) {
    // Configured headers are written after the defaults, so an entry under the same name replaces
    // content-type or accept.
    for (const auto& [name, value] : *headers) sent[name] = value;
  }
  request.headers = std::move(sent);
  request.body = std::move(body);
  request.timeout = std::to_string(timeout.count()) + "s";
  // Accepting any status lets the body of an error reply reach the caller, so mcp_call can read a
  // JSON-RPC error sent with a 400 or 500. The status itself is not passed on.
  request.expect_status = config::StatusExpectation(config::StatusMatcher(std::string("any")));
  http_client::HttpCall call;
  call.max_body_bytes = max_reply_bytes();
  auto op = http_client::send_http_request(std::move(request), std::move(call));
  auto outcome = co_await std::move(op);
  if (!outcome) co_return std::unexpected(std::move(outcome.error().message));
  if (const bj::value* body_member = corvane::json::object_member(*outcome, "body")) co_return *body_member;
  co_return std::unexpected("response had no body: " +
                            shorten_for_message(json::to_text(*outcome)));
}

boost::asio::awaitable<std::expected<bj::value, std::string>> mcp_call(
    const config::AgentMcpServer& server, std::string method, bj::value params,
    std::chrono::seconds timeout) {
  bj::object request;
  request["jsonrpc"] = "2.0";
  // A fixed id is enough because each POST carries one request and is answered by its own
  // response; the id in the reply is not compared.
  request["id"] = 1;
  request["method"] = method;
  request["params"] = std::move(params);
  auto op = post_json(server.url, server.headers, bj::value(std::move(request)), timeout);
  auto reply = co_await std::move(op);
  if (!reply) {
    co_return std::unexpected(
        fmt::format("agent: MCP {} to {} failed: {}", method, server.url, reply.error()));
  }
  const auto* object = reply->if_object();
  const auto neither = [&method] {
    return std::unexpected(fmt::format("agent: MCP {} returned neither result nor error", method));
  };
  if (object == nullptr) co_return neither();
  // The error member is looked at first, so a reply holding both error and result fails. Code
  // -32601 with message "Method not found" ends the text with "Method not found (-32601)"; without
  // a string message it says "unknown error".
  if (const bj::value* error = object->if_contains("error")) {
    std::string message = "unknown error";
    std::string code = "null";
    if (const auto* e = error->if_object()) {
      if (const bj::value* m = e->if_contains("message"); m && m->is_string()) {
        message = std::string(m->get_string());
      }
      if (const bj::value* c = e->if_contains("code")) code = json::to_text(*c);
    }
    co_return std::unexpected(
        fmt::format("MCP {} refused by {}: {} ({})", method, server.url, message, code));
  }
  if (const bj::value* result = object->if_contains("result")) co_return *result;
  co_return neither();
}

boost::asio::awaitable<std::expected<AgentTools, std::string>> discover_agent_tools(
    const config::AgentAction& settings, const config::IntegrationConfig& config,
    std::chrono::seconds timeout) {
  AgentTools tools;
  // Enters one tool in both collections, or in neither when the name is taken. The check uses the
  // rewritten name and spans interfaces and servers alike, so an interface can clash with a remote
  // tool.
  auto enter = [&tools](std::string function, ToolTarget target, std::string description,
                        bj::value parameters) -> std::expected<void, std::string> {
    if (tools.table.contains(function)) {
      return std::unexpected("agent: two tools are both called '" + function + "'");
    }
    bj::object fn;
    fn["name"] = function;
    fn["description"] = std::move(description);
    fn["parameters"] = std::move(parameters);
    bj::object descriptor;
    descriptor["type"] = "function";
    descriptor["function"] = std::move(fn);
    tools.descriptors.emplace_back(std::move(descriptor));
    // The name may be moved only here, after the descriptor above has taken its copy.
    tools.table.emplace(std::move(function), std::move(target));
    return {};
  };

  if (settings.tools) {
    for (const auto& name : *settings.tools) {
      auto found = config.interfaces.find(name);
      if (found == config.interfaces.end() || !found->second) {
        co_return std::unexpected("agent tool '" + name + "' is not an interface in this config");
      }
      const config::Interface& interface = *found->second;
      std::string description = interface.description ? *interface.description
                                : interface.summary   ? *interface.summary
                                                      : "Run the " + name + " interface";
      auto entered = enter(tool_function_name(name), InterfaceTarget{name}, std::move(description),
                           plan::accepted_schema(interface));
      if (!entered) co_return std::unexpected(std::move(entered.error()));
    }
  }
  if (settings.mcp) {
    const auto& servers = *settings.mcp;
    // Each server is initialised before its tools are listed, as MCP requires, and servers are
    // asked one after another. The position p goes into the target, so the table is valid only
    // while the mcp list keeps its order.
    for (std::size_t p = 0; p < servers.size(); ++p) {
      const auto& server = servers[p];
      bj::object identity;
      identity["protocolVersion"] = "2025-06-18";
      identity["capabilities"] = bj::object();
      identity["clientInfo"] = bj::object{{"name", "corvane-agent"}, {"version", "1"}};
      auto init_op = mcp_call(server, "initialize", bj::value(std::move(identity)), timeout);
      auto initialized = co_await std::move(init_op);
      if (!initialized) co_return std::unexpected(std::move(initialized.error()));
      auto list_op = mcp_call(server, "tools/list", bj::object(), timeout);
      auto listed = co_await std::move(list_op);
      if (!listed) co_return std::unexpected(std::move(listed.error()));
      const bj::value* list = corvane::json::object_member(*listed, "tools");
      if (list == nullptr || !list->is_array()) {
        co_return std::unexpected("agent: MCP server " + server.url + " returned no tools list");
      }
      for (const auto& element : list->get_array()) {
        const bj::value* name = corvane::json::object_member(element, "name");
        if (name == nullptr || !name->is_string()) continue;
        const std::string tool(name->get_string());
        // The filter compares the server's own spelling, not the rewritten one: "get.user" must be
        // listed as such. An unset filter admits every named tool, an empty one none.
        if (server.only &&
            std::find(server.only->begin(), server.only->end(), tool) == server.only->end()) {
          continue;
        }
        const bj::value* description = corvane::json::object_member(element, "description");
        const bj::value* schema = corvane::json::object_member(element, "inputSchema");
        // The target stores the original name because tools/call needs it and the rewritten one
        // cannot be turned back.
        auto entered = enter(tool_function_name(tool), McpTarget{p, tool},
                             description != nullptr && description->is_string()
                                 ? std::string(description->get_string())
                                 : std::string(),
                             schema != nullptr ? *schema : bj::value(bj::object{{"type", "object"}}));
        if (!entered) co_return std::unexpected(std::move(entered.error()));
      }
    }
  }
  co_return tools;
}

boost::asio::awaitable<bj::value> call_mcp_tool(const config::AgentMcpServer& server,
                                                const std::string& tool, bj::value arguments,
                                                std::chrono::seconds timeout) {
  bj::object params;
  params["name"] = tool;
  params["arguments"] = std::move(arguments);
  auto op = mcp_call(server, "tools/call", bj::value(std::move(params)), timeout);
  auto result = co_await std::move(op);
  // A transport or protocol failure takes the same shape as a tool's own error, so callers have
  // one form to handle.
  if (!result) co_return bj::object{{"error", std::move(result.error())}};
  std::string text;
  bool first = true;
  if (const bj::value* content = corvane::json::object_member(*result, "content"); content && content->is_array()) {
    for (const auto& part : content->get_array()) {
      const bj::value* t = corvane::json::object_member(part, "text");
      if (t == nullptr || !t->is_string()) continue;
      if (!first) text += "\n";
      text += t->get_string();
      first = false;
    }
  }
  bj::value value;
  // Text that parses as JSON is handed on as that value: the text 12 becomes a number and {"a":1}
  // an object. Other text stays a string.
  if (auto parsed = json::read_json(text)) {
    value = std::move(*parsed);
  } else {
    value = bj::value(text);
  }
  const bj::value* is_error = corvane::json::object_member(*result, "isError");
  // The tool's own failure is wrapped after parsing, so a structured error body stays structured
  // under "error". Only a boolean true counts; a string "true" does not.
  if (is_error != nullptr && is_error->is_bool() && is_error->get_bool()) {
    co_return bj::object{{"error", std::move(value)}};
  }
  co_return value;
}

}  // namespace corvane::agent
