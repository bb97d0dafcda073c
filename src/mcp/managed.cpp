#include "mcp/managed.hpp"

#include <chrono>
#include <map>

#include <fmt/format.h>
#include <boost/json/object.hpp>

#include "config/types/integration_config.hpp"
#include "mcp/dispatch.hpp"
#include "mcp/http.hpp"
#include "mcp/protocol.hpp"
#include "mcp/tools.hpp"

namespace corvane::mcp {
namespace {

using http_server::InterfaceReply;

ToolTarget target_of(const std::string& interface_name, const config::Interface& interface) {
  ToolTarget target{interface.route ? *interface.route : interface_name, "GET"};
  if (interface.method) {
    target.method = *interface.method;
    for (char& c : target.method) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return target;
}

struct ManagedDispatch {
  const ManagedMcpContext& context;
  std::string organization;
  std::string environment;
  std::shared_ptr<telemetry::ApiCounter> counter;
  std::optional<std::string> token;
  std::optional<http_server::IpInfo> client;

  telemetry::ApiCounterLabels labels(std::string configuration) const {
    return {organization, std::move(configuration), environment, "managed", context.region, "mcp"};
  }

  boost::asio::awaitable<InterfaceReply> run(ManagedConfigMatch match,
                                             http_server::InputData input) const {
    if (token) input.headers = boost::json::object{{"corvane-jwt", *token}};
    input.ip = client;
    http_server::RunRequest run;
    run.config = std::move(match.config);
    run.interface_name = std::move(match.interface_name);
    run.input = std::move(input);
    run.organization = organization;
    run.environment = environment;
    run.api_counter = counter;
    if (!context.runner) co_return InterfaceReply{};
    auto op = context.runner(std::move(run));
    co_return co_await std::move(op);
  }

  // The loaded list with its registry and the selected server, or the error reply.
  struct Loaded {
    ConfigList configs;
    std::shared_ptr<McpServerRegistry> registry;
    std::optional<std::string> selected;
  };
  boost::asio::awaitable<std::expected<Loaded, JsonRpcResponse>> load(
      const boost::json::value& id, const std::optional<std::string>& server) const {
    auto op = context.source->load_environment_configs(organization, environment);
    auto loaded = co_await std::move(op);
    if (!loaded) {
      co_return std::unexpected(mcp_error_reply(
          id, kInternalError, fmt::format("failed to load configs: {}", loaded.error())));
    }
    Loaded out{std::move(*loaded), nullptr, std::nullopt};
    out.registry = std::make_shared<McpServerRegistry>(build_mcp_servers(out.configs));
    auto selection = resolve_mcp_server(*out.registry, server);
    if (!selection) co_return std::unexpected(unknown_server_error(id, *server));
    out.selected = selection->id;
    co_return out;
  }

  boost::asio::awaitable<JsonRpcResponse> tools_list(
      boost::json::value id, const std::optional<std::string>& server) const {
    auto op = load(id, server);
    auto loaded = co_await std::move(op);
    if (!loaded) co_return std::move(loaded.error());
    const ConfigList& configs = loaded->configs;

    AuthorizerTable authorizers = authorizer_table(configs);
    // Each distinct authorizer's target: the first configuration holding an interface of that
    // name decides (the interface need not be a tool).
    std::map<std::string, ToolTarget, std::less<>> targets;
    for (const auto& [interface, authorizer] : authorizers) {
      if (!authorizer || targets.contains(*authorizer)) continue;
      for (const auto& config : configs) {
        if (!config) continue;
        auto found = config->interfaces.find(*authorizer);
        if (found == config->interfaces.end() || !found->second) continue;
        targets.emplace(*authorizer, target_of(found->first, *found->second));
        break;
      }
    }
    std::set<std::string, std::less<>> allowed;
    for (const auto& [name, target] : targets) {
      if (!token) continue;
      auto lookup = context.source->find_managed_config(organization, environment, target.route,
                                                        target.method);
      auto match = co_await std::move(lookup);
      if (!match) continue;
      auto op_run = run(std::move(*match), http_server::InputData{});
      InterfaceReply reply = co_await std::move(op_run);
      if (reply.http_code && is_success_status(*reply.http_code)) allowed.insert(name);
    }
    if (!allowed.empty()) {
      telemetry::record_api_counter(*counter, "config_run", "count", labels("tools_list"));
    }
    auto tools = build_tool_descriptors(configs, *loaded->registry, loaded->selected);
    keep_authorized(tools, authorizers, allowed);
    co_return mcp_tools_list_result(std::move(id), tools);
  }

  boost::asio::awaitable<JsonRpcResponse> tools_call(
      boost::json::value id, const std::optional<boost::json::value>& params,
      const std::optional<std::string>& server) const {
    auto call = read_tool_call(params);
    if (!call) co_return mcp_error_reply(std::move(id), kInvalidParams, "missing tool name");

    auto op = load(id, server);
    auto loaded = co_await std::move(op);
    if (!loaded) co_return std::move(loaded.error());
    auto target = find_mcp_tool(loaded->configs, *loaded->registry, loaded->selected, call->name);
    if (!target) {
      co_return mcp_tool_error_result(std::move(id),
                                      fmt::format("no MCP tool '{}' found", call->name));
    }
    auto start = std::chrono::system_clock::now();
    auto lookup = context.source->find_managed_config(organization, environment, target->route,
                                                      target->method);
    auto match = co_await std::move(lookup);
    if (!match) {
      co_return mcp_error_reply(std::move(id), kInternalError,
                                fmt::format("config resolve failed: {}", match.error()));
    }
    auto sample_labels = labels(match->config && match->config->cx_uuid ? *match->config->cx_uuid
                                                                        : std::string("unknown"));
    telemetry::record_api_counter(*counter, "config_run", "count", sample_labels);
    bool lists_schema = false;
    if (match->config) {
      auto found = match->config->interfaces.find(match->interface_name);
      if (found != match->config->interfaces.end() && found->second) {
        lists_schema = listed_output_schema(*found->second).has_value();
      }
    }
    http_server::InputData input;
    input.method = target->method;
    input.path = target->route;
    input.body = call->arguments;
    input.params = std::move(call->arguments);
    auto op_run = run(std::move(*match), std::move(input));
    InterfaceReply reply = co_await std::move(op_run);
    co_return finish_tool_call(*counter, sample_labels, start, std::move(id), reply, lists_schema);
  }
};

}  // namespace

std::optional<ToolTarget> find_mcp_tool(const ConfigList& configs,
                                        const McpServerRegistry& registry,
                                        const std::optional<std::string>& server,
                                        std::string_view name) {
  auto found = find_tool(configs, name, [&](const ToolRef& ref) {
    return joins_selected(tool_home(*ref.tool, registry), server);
  });
  if (!found) return std::nullopt;
  return target_of(*found->interface_name, *found->interface);
}

boost::asio::awaitable<http_server::HttpResponse> handle_managed_mcp(
    const ManagedMcpContext& context, std::optional<boost::json::value> body,
    std::string organization, std::string environment, const http_server::HeaderList& headers,
    std::shared_ptr<telemetry::ApiCounter> counter, std::optional<std::string> server,
    std::optional<http_server::IpInfo> client) {
  auto credential = caller_credential(headers);
  if (auto refused = body ? batch_refusal(*body) : std::nullopt) {
    co_return json_rpc_reply(mcp_error_reply(nullptr, refused->code, refused->message));
  }
  auto request = read_json_rpc_request(body ? *body : boost::json::value());
  if (!request) co_return json_rpc_reply(mcp_error_reply(nullptr, kParseError, request.error()));
  if (!request->id) co_return accepted_reply();
  boost::json::value id = std::move(*request->id);
  if (!counter) counter = std::make_shared<telemetry::ApiCounter>();
  ManagedDispatch dispatch{context,
                           std::move(organization),
                           std::move(environment),
                           std::move(counter),
                           extract_caller_token(credential),
                           std::move(client)};

  const std::string& method = request->method;
  if (method == "ping") co_return json_rpc_reply(mcp_empty_result(std::move(id)));
  if (method == "initialize") {
    const McpServerEntry* entry = nullptr;
    auto registry =
        context.source->cached_registry(dispatch.organization + ":" + dispatch.environment);
    if (registry) {
      if (auto selection = resolve_mcp_server(*registry, server)) entry = selection->entry;
    }
    co_return json_rpc_reply(mcp_initialize_result(std::move(id), request->params, entry));
  }
  if (method == "tools/list") {
    auto op = dispatch.tools_list(std::move(id), server);
    co_return json_rpc_reply(co_await std::move(op));
  }
  if (method == "tools/call") {
    auto op = dispatch.tools_call(std::move(id), request->params, server);
    co_return json_rpc_reply(co_await std::move(op));
  }
  co_return json_rpc_reply(
      mcp_error_reply(std::move(id), kMethodNotFound, fmt::format("method not found: {}", method)));
}

}  // namespace corvane::mcp
