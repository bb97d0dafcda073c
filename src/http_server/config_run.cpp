#include "http_server/config_run.hpp"

#include <algorithm>

#include <boost/json.hpp>

#include "config/reading/json_value_deserializer.hpp"
#include "config/types/integration_config.hpp"
#include "config/types/run_tenancy.hpp"
#include "core/base64.hpp"
#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "core/unicode_text.hpp"
#include "http_server/caller_watch.hpp"
#include "http_server/media_type.hpp"
#include "http_server/responses.hpp"

namespace corvane::http_server {

CORVANE_RECORD_INFO(RunPayload, RUN_PAYLOAD_FIELDS, .skip_unknown())

namespace {

// The JSON body limit of this endpoint.
constexpr std::size_t kJsonBodyLimit = 2'097'152;

HttpResponse plain(unsigned status, std::string text) {
  return {status, {{"content-type", "text/plain; charset=utf-8"}}, std::move(text)};
}

bool is_json_media_type(std::string_view content_type) {
  auto media = parse_media_type(content_type);
  if (!media || media->type != "application") return false;
  return media->subtype == "json" || media->subtype.ends_with("+json");
}

}  // namespace

std::expected<RunPayload, std::string> read_run_payload(const boost::json::value& value) {
  config::JsonValueDeserializer d(value);
  RunPayload out;
  if (auto st = config::read_value(d, out); !st) {
    return std::unexpected(std::move(st.error().message));
  }
  return out;
}

std::expected<void, std::string> truncate_interface_actions(config::IntegrationConfig& config,
                                                            const std::string& interface_name,
                                                            const std::string& target,
                                                            bool inclusive) {
  auto it = config.interfaces.find(interface_name);
  if (it == config.interfaces.end() || !it->second) {
    return std::unexpected("interface '" + interface_name + "' is not in this configuration");
  }
  const auto& actions = it->second->actions;
  // An action list the file left empty and one it left out are the same list here: either way
  // there is nothing a target could name.
  if (actions.empty()) return std::unexpected("interface '" + interface_name + "' has no actions");
  std::size_t found = actions.size();
  for (std::size_t i = 0; i < actions.size(); ++i) {
    if (actions[i].name && *actions[i].name == target) {
      found = i;
      break;
    }
  }
  if (found == actions.size()) {
    return std::unexpected("'" + target + "' is not an action of interface '" + interface_name +
                           "'");
  }
  std::size_t end = found + (inclusive ? 1 : 0);
  if (end == 0) {
    return std::unexpected("'" + target + "' is the first action, so there is nothing before it to run");
  }
  auto copy = std::make_shared<config::Interface>(*it->second);
  copy->actions.resize(end);
  if (copy->shared_actions.size() > end) copy->shared_actions.resize(end);
  // A plan compiled for the whole list no longer describes the copy.
  copy->compiled.reset();
  it->second = std::move(copy);
  return {};
}

InputData config_run_input(const std::optional<boost::json::value>& input) {
  InputData out;
  if (!input || !input->is_object()) return out;
  const auto& object = input->get_object();
  if (auto it = object.find("body"); it != object.end()) out.body = it->value();
  if (auto it = object.find("params"); it != object.end()) out.params = it->value();
  if (auto it = object.find("headers"); it != object.end()) out.headers = it->value();
  if (auto it = object.find("method"); it != object.end() && it->value().is_string()) {
    out.method = std::string(it->value().get_string());
  }
  return out;
}

std::expected<std::optional<boost::json::value>, HttpResponse> read_json_request_body(
    const HttpRequest& request, std::size_t limit) {
  auto content_type = find_header(request.headers, "content-type");
  if (!content_type) return std::optional<boost::json::value>();
  if (!is_json_media_type(*content_type)) {
    return std::unexpected(plain(415, "Expected request with `Content-Type: application/json`"));
  }
  if (request.body.size() > limit) {
    return std::unexpected(plain(413, "Failed to buffer the request body: length limit exceeded"));
  }
  auto value = json::read_json(request.body);
  if (!value) {
    return std::unexpected(
        plain(400, "Failed to parse the request body as JSON: " + value.error().text()));
  }
  return std::optional<boost::json::value>(std::move(*value));
}

std::expected<std::optional<boost::json::value>, HttpResponse> read_config_run_body(
    const HttpRequest& request) {
  return read_json_request_body(request, kJsonBodyLimit);
}

HttpResponse forbidden_response() {
  return {403, product_headers(), R"({"msg":"forbidden","success":"false"})"};
}

HttpResponse invalid_input_response(std::optional<std::string_view> text) {
  boost::json::object body;
  body["success"] = false;
  body["msg"] = text.value_or("invalid");
  return {400, product_headers(), json::to_text(body)};
}

boost::asio::awaitable<HttpResponse> handle_config_run(const ConfigRunContext& context,
                                                       HeaderList headers,
                                                       std::optional<boost::json::value> body,
                                                       std::optional<IpInfo> client,
                                                       CallerWatch* caller) {
  if (!context.verify_token) co_return forbidden_response();
  auto verify = context.verify_token(headers);
  auto orgs = co_await std::move(verify);
  if (!orgs) co_return forbidden_response();
  if (!body) co_return invalid_input_response(std::nullopt);

  auto payload = read_run_payload(*body);
  if (!payload) co_return invalid_input_response("invalid body: " + payload.error());
  auto organization = parse_uuid(payload->organization_uuid);
  if (!organization || std::find(orgs->begin(), orgs->end(), *organization) == orgs->end()) {
    co_return forbidden_response();
  }

  std::string text;
  if (payload->yaml) {
    text = *payload->yaml;
  } else if (payload->b64) {
    auto decoded = base64::decode(*payload->b64, base64::standard);
    if (!decoded || !text::is_valid_utf8(*decoded)) {
      co_return invalid_input_response("'b64' is not valid base64 UTF-8");
    }
    text = std::move(*decoded);
  } else {
    co_return invalid_input_response("either 'b64' or 'yaml' must be provided");
  }

  auto parsed = config::read_integration_config_yaml_with_path(text);
  if (!parsed) co_return invalid_input_response("configuration did not parse: " + parsed.error().message);
  auto config = std::make_shared<config::IntegrationConfig>(std::move(*parsed));
  if (!config->interfaces.contains(payload->interface)) {
    co_return invalid_input_response("interface '" + payload->interface +
                                     "' is not in this configuration");
  }
  if (payload->target) {
    bool inclusive = payload->mode != "exclusive";
    if (auto cut = truncate_interface_actions(*config, payload->interface, *payload->target,
                                              inclusive);
        !cut) {
      co_return invalid_input_response(cut.error());
    }
  }

  config::RunTenancy tenancy{*organization, std::nullopt};
  if (config->cx_uuid && context.owns_configuration) {
    if (auto named = parse_uuid(*config->cx_uuid)) {
      auto check = context.owns_configuration(*organization, *named);
      auto owned = co_await std::move(check);
      if (!owned) co_return std::move(owned.error());
      if (*owned) tenancy.configuration = *named;
    }
  }
  config::bind_tenancy(*config, tenancy);

  RunRequest run;
  run.config = std::move(config);
  run.interface_name = payload->interface;
  run.input = config_run_input(payload->input);
  run.input.ip = std::move(client);
  run.organization = to_string(*organization);
  run.environment = payload->environment.value_or("production");
  if (!context.run) co_return not_available_response("the interface runner");
  auto op = unless_caller_leaves(caller, context.run(std::move(run)));
  auto result = co_await std::move(op);
  if (!result) co_return caller_left_response();
  if (!*result) co_return std::move(result->error());

  boost::json::object reply;
  reply["success"] = true;
  reply["result"] = std::move(**result);
  co_return HttpResponse{200, product_headers(), json::to_text(reply)};
}

}  // namespace corvane::http_server
