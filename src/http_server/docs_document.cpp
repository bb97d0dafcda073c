#include "http_server/docs_document.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <unordered_map>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "core/unicode_text.hpp"
#include "http_server/docs_fields.hpp"
#include "http_server/http_types.hpp"
#include "loading/route_claims.hpp"
#include "plan/interface_schema.hpp"

namespace corvane::http_server {
namespace {

constexpr std::string_view kHeaders = "a|headers";
constexpr std::string_view kParams = "a|params";
constexpr std::string_view kBody = "a|body";

// Interfaces reached only by a message or a socket, or whose output is not HTTP, have no route.
bool is_documented(const config::Interface& interface) {
  if (interface.output) return *interface.output == config::InterfaceOutput::Http;
  if (interface.method) return true;
  return !interface.mqtt && !interface.ws;
}

// The methods an OpenAPI 3.0 path item can hold; an interface answering any other method (a
// custom one such as PURGE, or CONNECT) cannot be described and is left out.
bool is_openapi_method(std::string_view key) {
  for (std::string_view known :
       {"get", "put", "post", "delete", "options", "head", "patch", "trace"}) {
    if (key == known) return true;
  }
  return false;
}

std::string_view without_leading_slashes(std::string_view route) {
  while (route.starts_with('/')) route.remove_prefix(1);
  return route;
}

// The names of a route's `{name}` and `:name` segments, in order; empty names are no parameter.
std::vector<std::string> path_parameter_names(std::string_view route) {
  std::vector<std::string> names;
  for (;;) {
    auto slash = route.find('/');
    std::string_view segment = route.substr(0, slash);
    std::string_view name;
    if (segment.size() >= 2 && segment.front() == '{' && segment.back() == '}') {
      name = segment.substr(1, segment.size() - 2);
    } else if (segment.starts_with(':')) {
      name = segment.substr(1);
    }
    if (!name.empty()) names.emplace_back(name);
    if (slash == std::string_view::npos) break;
    route.remove_prefix(slash + 1);
  }
  return names;
}

boost::json::object string_schema() { return {{"type", "string"}}; }

// OpenAPI 3.0 has no "null" type: a null in an example stands for a value that may be null.
void nullable_for_null_types(boost::json::value& schema) {
  if (!schema.is_object()) return;
  auto& object = schema.get_object();
  if (auto* type = object.if_contains("type"); type && type->is_string() && *type == "null") {
    object.erase("type");
    object["nullable"] = true;
  }
  if (auto* items = object.if_contains("items")) nullable_for_null_types(*items);
  if (auto* properties = object.if_contains("properties"); properties && properties->is_object()) {
    for (auto& member : properties->get_object()) nullable_for_null_types(member.value());
  }
}

// A field's schema in OpenAPI 3.0's form, where an exclusive bound is a flag beside `minimum` or
// `maximum` rather than the bound itself.
boost::json::value openapi_field_schema(const config::Test& test) {
  boost::json::value schema = plan::field_rule_schema(test);
  auto& object = schema.as_object();
  for (auto [exclusive, inclusive] : {std::pair{"exclusiveMinimum", "minimum"},
                                      std::pair{"exclusiveMaximum", "maximum"}}) {
    auto* bound = object.if_contains(exclusive);
    if (!bound || !bound->is_number()) continue;
    object[inclusive] = *bound;
    object[exclusive] = true;
  }
  return schema;
}

boost::json::value output_schema(const config::Interface& interface) {
  auto schema = plan::interface_output_schema(interface);
  if (!schema) return boost::json::object{{"type", "object"}};
  // A schema written in `produces` is the author's and goes out as written.
  if (!(interface.produces && interface.produces->schema)) nullable_for_null_types(*schema);
  return std::move(*schema);
}

const boost::json::value* result_example(const config::Interface& interface) {
  if (interface.produces && interface.produces->example) return &*interface.produces->example;
  if (interface.response_example) return &*interface.response_example;
  return nullptr;
}

const boost::json::value* request_example(const config::Interface& interface) {
  if (interface.accepts && interface.accepts->example) return &*interface.accepts->example;
  if (interface.request_example) return &*interface.request_example;
  return nullptr;
}

// A parameter with a default is never absent when it is checked: only the checks that refuse
// the default's kind of emptiness make it required.
bool param_is_required(const config::Param& param) {
  if (!param.validate) return false;
  if (param.default_value) {
    return param.validate->is_not_null.value_or(false) ||
           param.validate->is_not_empty.value_or(false);
  }
  return field_is_required(*param.validate);
}

boost::json::object field_parameter(const FieldEntry& field, std::string_view location) {
  return {{"name", field.name},
          {"in", location},
          {"required", field_is_required(*field.test)},
          {"description", describe_field_rules(*field.test)},
          {"schema", openapi_field_schema(*field.test)}};
}

// Path, header and query parameters. A name is listed once per location, the first time it
// comes (OpenAPI allows no repeated parameter), and required when any of its checks requires it.
boost::json::array parameters(const config::Interface& interface, std::string_view route) {
  boost::json::array out;
  std::map<std::pair<std::string, std::string_view>, std::size_t> seen;
  auto add = [&](std::string_view location, const std::string& name, boost::json::object param) {
    auto [at, first] = seen.try_emplace({name, location}, out.size());
    if (first) {
      out.emplace_back(std::move(param));
    } else if (param.at("required").as_bool()) {
      out[at->second].as_object()["required"] = true;
    }
  };
  for (const auto& name : path_parameter_names(route)) {
    add("path", name,
        {{"name", name}, {"in", "path"}, {"required", true}, {"schema", string_schema()}});
  }
  for (const auto& field : marker_action_fields(interface, kHeaders)) {
    add("header", field.name, field_parameter(field, "header"));
  }
  if (interface.params) {
    std::vector<std::string> names;
    names.reserve(interface.params->size());
    for (const auto& entry : *interface.params) names.push_back(entry.first);
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      const config::Param& param = interface.params->at(name);
      boost::json::object schema = string_schema();
      if (param.default_value) schema["default"] = *param.default_value;
      add("query", name,
          {{"name", name},
           {"in", "query"},
           {"required", param_is_required(param)},
           {"description", param.error_message.value_or("")},
           {"schema", std::move(schema)}});
    }
  } else {
    for (const auto& field : marker_action_fields(interface, kParams)) {
      add("query", field.name, field_parameter(field, "query"));
    }
  }
  return out;
}

boost::json::object media_of_success(const config::Interface& interface) {
  boost::json::object media{{"schema", output_schema(interface)}};
  if (const auto* example = result_example(interface)) media["example"] = *example;
  return media;
}

// The codes the interface's own settings answer with beside the two the document always gives:
// an action's own success and error responses, a failing assertion block or test, a parameter
// refused. A code already listed keeps its entry.
void add_declared_responses(const config::Interface& interface, const boost::json::object& media,
                            boost::json::object& out) {
  auto add = [&](std::optional<std::uint16_t> code, bool success) {
    if (!code || *code < 100 || *code > 599) return;
    const std::string key = std::to_string(*code);
    if (out.contains(key)) return;
    boost::json::object entry{{"description", success ? "Success" : "Error"}};
    if (success) entry["content"] = boost::json::object{{"application/json", media}};
    out[key] = std::move(entry);
  };
  for (const auto& action : interface.actions) {
    if (action.response_on_success) add(action.response_on_success->http_code, true);
    if (action.response_on_error) add(action.response_on_error->http_code, false);
    if (!action.assert_) continue;
    add(action.assert_->http_code_on_error, false);
    if (!action.assert_->tests) continue;
    for (const auto& test : *action.assert_->tests) add(test.http_code_on_error, false);
  }
  if (interface.params) {
    for (const auto& [name, param] : *interface.params) {
      if (param.validate) add(param.validate->http_code_on_error, false);
    }
  }
}

boost::json::object responses(const config::Interface& interface) {
  const boost::json::object media = media_of_success(interface);
  boost::json::object out;
  out["200"] = boost::json::object{{"description", "Success"},
                                   {"content", boost::json::object{{"application/json", media}}}};
  std::string code = "400";
  std::string_view text = "Bad Request";
  if (interface.response) {
    text = "Error";
    if (auto configured = interface.response->http_code_on_error) {
      // Only 1XX to 5XX can key a response; any other code is the operation's default answer.
      code = *configured >= 100 && *configured <= 599 ? std::to_string(*configured) : "default";
    }
  }
  out[code] = boost::json::object{{"description", text}};
  add_declared_responses(interface, media, out);
  return out;
}

std::string operation_description(const config::Interface& interface,
                                  const std::vector<FieldEntry>& body_fields) {
  std::vector<std::string> parts;
  if (interface.description && !interface.description->empty()) {
    parts.push_back(*interface.description);
  }
  if (interface.notes && !interface.notes->empty()) parts.push_back(*interface.notes);
  if (!body_fields.empty()) {
    std::string section = "**Body fields:**";
    for (const auto& field : body_fields) {
      section += "\n\n";
      section += body_field_bullet(field.name, *field.test);
    }
    parts.push_back(std::move(section));
  }
  std::string text;
  for (const auto& part : parts) {
    if (!text.empty()) text += "\n\n";
    text += part;
  }
  return text;
}

bool has_body_checker(const config::Interface& interface) {
  return std::any_of(interface.actions.begin(), interface.actions.end(), [](const auto& action) {
    return action.input && input_matches_marker(*action.input, kBody);
  });
}

boost::json::object request_body(const config::Interface& interface,
                                 const std::vector<FieldEntry>& body_fields) {
  boost::json::object schema{{"type", "object"}};
  if (!body_fields.empty()) {
    boost::json::object properties;
    boost::json::array required;
    std::set<std::string_view> required_names;
    for (const auto& field : body_fields) {
      boost::json::value property = openapi_field_schema(*field.test);
      if (auto text = describe_field_rules(*field.test); !text.empty() && property.is_object()) {
        property.get_object()["description"] = std::move(text);
      }
      // A repeated name: the later assertion's schema, at the first one's place.
      properties[field.name] = std::move(property);
      if (field_is_required(*field.test) && required_names.insert(field.name).second) {
        required.emplace_back(field.name);
      }
    }
    schema["properties"] = std::move(properties);
    if (!required.empty()) schema["required"] = std::move(required);
  }
  boost::json::object media;
  if (interface.accepts && interface.accepts->schema) {
    media["schema"] = *interface.accepts->schema;
  } else {
    media["schema"] = std::move(schema);
  }
  if (const auto* example = request_example(interface)) media["example"] = *example;
  return {{"required", !body_fields.empty()},
          {"content", boost::json::object{{"application/json", std::move(media)}}}};
}

boost::json::object operation(const config::Interface& interface, std::string_view route,
                              std::string_view method_key) {
  auto body_fields = marker_action_fields(interface, kBody);
  boost::json::array tags;
  if (interface.tags) {
    for (const auto& tag : *interface.tags) tags.emplace_back(tag);
  }
  boost::json::object out;
  out["tags"] = std::move(tags);
  out["summary"] = interface.summary.value_or("");
  out["description"] = operation_description(interface, body_fields);
  out["parameters"] = parameters(interface, route);
  out["responses"] = responses(interface);
  if (method_key == "post" || method_key == "put" || method_key == "patch" ||
      has_body_checker(interface)) {
    out["requestBody"] = request_body(interface, body_fields);
  }
  return out;
}

// The interface that answers each path and method, by the route table's own rule, keyed by the
// slot of loading::route_slot.
std::unordered_map<std::string, const config::Interface*> answering_interfaces(
    std::span<const std::shared_ptr<const config::IntegrationConfig>> configurations) {
  std::unordered_map<std::string, const config::Interface*> answering;
  for (const auto& claim : loading::route_claims(configurations)) {
    if (claim.blocked) continue;
    answering.try_emplace(loading::route_slot(claim.key, claim.method), claim.interface->get());
  }
  return answering;
}

}  // namespace

boost::json::object build_openapi_document(
    std::span<const std::shared_ptr<const config::IntegrationConfig>> configurations,
    std::string_view server_url, std::string_view title, std::string_view description,
    const std::function<bool(const config::IntegrationConfig&)>& documented) {
  // Of two interfaces claiming one path and method, the page shows the one a request reaches.
  const auto answering = answering_interfaces(configurations);
  boost::json::object paths;
  for (const auto& config : configurations) {
    if (!config || (documented && !documented(*config))) continue;
    // The interface table keeps no order of its own: name order keeps the document stable.
    std::vector<const config::InterfaceMap::value_type*> entries;
    entries.reserve(config->interfaces.size());
    for (const auto& entry : config->interfaces) {
      if (entry.second) entries.push_back(&entry);
    }
    std::sort(entries.begin(), entries.end(),
              [](const auto* a, const auto* b) { return a->first < b->first; });
    for (const auto* entry : entries) {
      const config::Interface& interface = *entry->second;
      if (!is_documented(interface)) continue;
      std::string_view route =
          interface.route ? std::string_view(*interface.route) : std::string_view(entry->first);
      const std::string_view method = interface.method ? std::string_view(*interface.method) : "GET";
      const auto answered = answering.find(loading::route_slot(without_leading_slashes(route), method));
      if (answered == answering.end() || answered->second != &interface) continue;
      std::string method_key = text::ascii_lower(method);
      if (!is_openapi_method(method_key)) continue;
      std::string path_key = "/" + std::string(without_leading_slashes(route));
      // A path keeps its first place; an operation already there under the same method key (a
      // method written in other letter case) is replaced in place.
      boost::json::value& item = paths[path_key];
      if (!item.is_object()) item.emplace_object();
      item.get_object()[method_key] = operation(interface, route, method_key);
    }
  }
  boost::json::object document;
  document["openapi"] = "3.0.3";
  document["info"] =
      boost::json::object{{"title", title}, {"description", description}, {"version", "1.0.0"}};
  document["servers"] = boost::json::array{boost::json::object{{"url", server_url}}};
  document["paths"] = std::move(paths);
  return document;
}

}  // namespace corvane::http_server
