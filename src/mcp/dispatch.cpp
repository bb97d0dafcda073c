/*
 * Turns one parsed JSON-RPC request into at most one reply. The entry coroutine snapshots the
 * configurations, resolves the addressed server and then branches on the method. Listing and
 * calling tools go through a per-request helper that carries the node, the counter and the caller,
 * and both start interface runs by the same route. A listing runs the authorizers first and builds
 * its descriptors from a second snapshot, whereas a call works on the first snapshot throughout.
 * Usage samples are recorded around a call's run, before and after it.
 */
#include "mcp/dispatch.hpp"

#include <algorithm>
#include <chrono>
#include <set>

#include <fmt/format.h>
#include <boost/json/object.hpp>

#include "config/types/integration_config.hpp"
#include "core/unicode_text.hpp"
#include "mcp/protocol.hpp"
#include "mcp/tools.hpp"

namespace corvane::mcp {
namespace {

using telemetry::ApiCounter;
using http_server::InterfaceReply;

// Lives in the frame of dispatch_mcp_request, which awaits each member coroutine to its end, so
// `this` and the reference parameters stay valid across suspensions. `node` is a reference too:
// the caller must keep the node alive until the request is finished. `counter` must not be null,
// because tools_call dereferences it.
struct Dispatch {
  const McpNode& node;
  std::shared_ptr<ApiCounter> counter;
  McpCaller caller;

  // Taking the configuration as a shared pointer by value keeps it alive for the run, even if it
  // is replaced in the registry meanwhile.
  boost::asio::awaitable<InterfaceReply> run(
      std::shared_ptr<const config::IntegrationConfig> config, std::string interface_name,
      boost::json::value arguments, const std::optional<std::string>& token) const {
    http_server::RunRequest run;
    run.config = std::move(config);
    // `interface_name` is copied here and moved on the next line; swapping the two would leave the
    // input with a moved-from path.
    run.input = mcp_run_input(interface_name, std::move(arguments), token, caller.client);
    run.interface_name = std::move(interface_name);
    run.organization = node.organization;
    run.environment = "production";
    run.api_counter = counter;
    if (!node.runner) co_return InterfaceReply{};
    auto op = node.runner(std::move(run));
    co_return co_await std::move(op);
  }

  // Authorizers are themselves interfaces, run with empty arguments and the caller's token; the
  // names that succeed decide which guarded tools stay in the list.
  boost::asio::awaitable<JsonRpcResponse> tools_list(
      boost::json::value id, const ConfigList& configs,
      const std::optional<std::string>& selected) const {
    auto token = extract_caller_token(caller.credential);
    AuthorizerTable authorizers = authorizer_table(configs);
    // A set, so an authorizer shared by three tools runs once rather than three times.
    std::set<std::string, std::less<>> names;
    for (const auto& [interface, authorizer] : authorizers) {
      if (authorizer) names.insert(*authorizer);
    }
    // One after the other, in name order; without a token nothing runs. An authorizer allows only
    // with an explicit 2xx status.
    std::set<std::string, std::less<>> allowed;
    for (const auto& name : names) {
      if (!token) break;
      // The configurations are sorted by name, so when several contain this interface the first by
      // name supplies the authorizer. If none does, the name is never added to `allowed`.
      auto holder = std::find_if(configs.begin(), configs.end(), [&](const auto& config) {
        return config->interfaces.contains(name);
      });
      if (holder == configs.end()) continue;
      auto op = run(*holder, name, boost::json::object(), token);
      InterfaceReply reply = co_await std::move(op);
      // A reply without a status doesn't count as success here, unlike in finish_tool_call, where
      // a missing status reads as 200.
      if (reply.http_code && is_success_status(*reply.http_code)) allowed.insert(name);
    }
    // The listing reflects the configurations loaded once the authorizers have run.
    auto fresh = loaded_configs_snapshot(node.configs);
    auto registry = build_mcp_servers(fresh);
    auto tools = build_tool_descriptors(fresh, registry, selected);
    keep_authorized(tools, authorizers, allowed);
    co_return mcp_tools_list_result(std::move(id), tools);
  }

  // Missing or malformed params are a protocol error, while an unknown tool name is reported as a
  // tool result marked as an error. Neither case records a sample, since counting begins once the
  // tool is found.
  boost::asio::awaitable<JsonRpcResponse> tools_call(
      boost::json::value id, const ConfigList& configs,
      const std::optional<boost::json::value>& params) const {
    auto call = read_tool_call(params);
    if (!call) co_return mcp_error_reply(std::move(id), kInvalidParams, "missing tool name");
    auto token = extract_caller_token(caller.credential);
    // Taken before the lookup, so the reported latency covers finding the tool as well as running
    // it.
    auto start = std::chrono::system_clock::now();

    // Any enabled tool of any configuration, whichever server the route names.
    auto found = find_tool(configs, call->name);
    if (!found) {
      co_return mcp_tool_error_result(std::move(id),
                                      fmt::format("no MCP tool '{}' found", call->name));
    }
    const auto& config = *found->config;
    telemetry::ApiCounterLabels labels;
    labels.organization = node.organization;
    labels.configuration = config->cx_uuid.value_or("unknown");
    labels.environment = "production";
    labels.mode = "unmanaged";
    labels.region = node.region;
    labels.origin = "mcp";
    // Counted before the run starts, so runs that end in an error are included. The same labels
    // are reused for the latency samples afterwards.
    telemetry::record_api_counter(*counter, "config_run", "count", labels);
    bool lists_schema = listed_output_schema(*found->interface).has_value();
    auto op = run(config, *found->interface_name, std::move(call->arguments), token);
    InterfaceReply reply = co_await std::move(op);
    co_return finish_tool_call(*counter, labels, start, std::move(id), reply, lists_schema);
  }
};

}  // namespace

// Array params are refused along with missing ones, because the name is looked up by key.
std::optional<ToolCall> read_tool_call(const std::optional<boost::json::value>& params) {
  if (!params || !params->is_object()) return std::nullopt;
  const auto& object = params->get_object();
  const boost::json::value* name = object.if_contains("name");
  if (!name || !name->is_string()) return std::nullopt;
  const boost::json::value* arguments = object.if_contains("arguments");
  return ToolCall{std::string(name->get_string()),
                  arguments ? *arguments : boost::json::value(boost::json::object())};
}

std::uint64_t elapsed_ms_since(std::chrono::system_clock::time_point start) {
  auto elapsed = std::chrono::system_clock::now() - start;
  // Without this check a negative duration would turn into a huge unsigned number. The conversion
  // below truncates, so 1,999 microseconds give 1.
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// Both latency samples use a single clock reading, so the bin and the total agree. The run's data
// goes into the result either way: status 204 or none gives a normal result, 404 an error result
// with the same data.
JsonRpcResponse finish_tool_call(telemetry::ApiCounter& counter,
                                 const telemetry::ApiCounterLabels& labels,
                                 std::chrono::system_clock::time_point start, boost::json::value id,
                                 const http_server::InterfaceReply& reply,
                                 bool lists_output_schema) {
  std::uint64_t ms = elapsed_ms_since(start);
  telemetry::record_api_counter(counter, "config_run", telemetry::latency_bin(ms), labels);
  telemetry::record_api_counter(counter, "config_run", "ms", labels, ms);
  bool is_error = !is_success_status(reply.http_code.value_or(200));
  return mcp_tool_output_result(std::move(id), reply.data, is_error, lists_output_schema);
}

ConfigList loaded_configs_snapshot(const http_server::ConfigSnapshot& configs) {
  if (!configs) return {};
  ConfigList list = configs();
  // Null entries must go before the sort, whose comparison dereferences both pointers.
  std::erase(list, nullptr);
  std::stable_sort(list.begin(), list.end(),
                   [](const auto& a, const auto& b) { return a->name < b->name; });
  return list;
}

// "  Bearer   abc " gives "abc", and "Bearer bearer x" gives "bearer x" because one prefix is
// removed. A lone "Bearer " loses its trailing space in the first trim, no longer matches the
// prefix and comes back as "Bearer". Other spellings such as "BEARER x" are kept whole.
std::optional<std::string> extract_caller_token(const std::optional<std::string>& credential) {
  if (!credential) return std::nullopt;
  std::string_view text = text::trim_unicode_whitespace(*credential);
  if (text.size() >= 7 && (text.starts_with("Bearer ") || text.starts_with("bearer "))) {
    text = text::trim_unicode_whitespace(text.substr(7));
  }
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

http_server::InputData mcp_run_input(std::string interface_name, boost::json::value arguments,
                                     const std::optional<std::string>& token,
                                     const std::optional<http_server::IpInfo>& client) {
  http_server::InputData input;
  input.method = "MCP";
  input.path = std::move(interface_name);
  // The arguments are needed twice: this copy has to precede the move into `params` below.
  input.body = arguments;
  input.params = std::move(arguments);
  if (token) input.headers = boost::json::object{{"corvane-jwt", *token}};
  input.ip = client;
  return input;
}

// The server is resolved before the method is examined, so an unknown server name is reported even
// for "ping" or a method that doesn't exist. Each method branch returns, so `id` is moved out just
// once.
boost::asio::awaitable<std::optional<JsonRpcResponse>> dispatch_mcp_request(
    const McpNode& node, JsonRpcRequest request, std::shared_ptr<telemetry::ApiCounter> counter,
    McpCaller caller, std::optional<std::string> server) {
  if (!request.id) co_return std::nullopt;
  boost::json::value id = std::move(*request.id);
  ConfigList configs = loaded_configs_snapshot(node.configs);
  McpServerRegistry registry = build_mcp_servers(configs);
  auto selected = resolve_mcp_server(registry, server);
  if (!selected) co_return unknown_server_error(std::move(id), *server);

  // A caller may pass no counter; a fresh one stands in, so the code below can dereference it
  // without checking.
  if (!counter) counter = std::make_shared<telemetry::ApiCounter>();
  Dispatch dispatch{node, std::move(counter), std::move(caller)};
  const std::string& method = request.method;
  if (method == "ping") co_return mcp_empty_result(std::move(id));
  if (method == "initialize") {
    co_return mcp_initialize_result(std::move(id), request.params, selected->entry);
  }
  if (method == "tools/list") {
    auto op = dispatch.tools_list(std::move(id), configs, selected->id);
    co_return co_await std::move(op);
  }
  if (method == "tools/call") {
    auto op = dispatch.tools_call(std::move(id), configs, request.params);
    co_return co_await std::move(op);
  }
  co_return mcp_error_reply(std::move(id), kMethodNotFound,
                            fmt::format("method not found: {}", method));
}

}  // namespace corvane::mcp
