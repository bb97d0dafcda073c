/*
 * Builds the configuration schemas that validation shows and checks by, and turns a configuration
 * into lists of messages. The schemas and the validator are built on first call and kept; the
 * validator is compiled from the readers' schema after its nullable pairs are collapsed. The
 * schema check takes text through YAML and JSON to the validator, while the route and server
 * checks work on the configuration already read. An empty list from the schema check also covers
 * text that could not be parsed, so callers need the reader's own error beside it.
 */
#include "validation/config_checks.hpp"

#include <algorithm>
#include <mutex>

#include <boost/json.hpp>

#include "config/yaml/to_json.hpp"
#include "config/yaml/tree.hpp"
#include "core/unicode_text.hpp"

namespace corvane::validation {

namespace bj = boost::json;

namespace {

// Accepts {"type":"null"} and {"type":["null"]}. A type list such as ["string","null"] allows more
// than null and does not count.
bool is_null_schema(const bj::value& v) {
  if (!v.is_object()) return false;
  const auto* type = v.get_object().if_contains("type");
  if (!type) return false;
  if (type->is_string()) return type->get_string() == "null";
  return type->is_array() && type->get_array().size() == 1 && type->get_array()[0].is_string() &&
         type->get_array()[0].get_string() == "null";
}

bj::value build_schema(config::SchemaKeys keys) {
  bj::value schema = config::integration_config_schema(keys);
  collapse_nullable_any_of(schema);
  return schema;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // An empty `from` is found at every position, and the loop would not end.
  if (from.empty()) return;
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    // Moves past the inserted text, so a match formed by the replacement itself is not seen in the
    // same pass.
    at += to.size();
  }
}

}  // namespace

void collapse_nullable_any_of(bj::value& value) {
  if (value.is_array()) {
    for (auto& e : value.get_array()) collapse_nullable_any_of(e);
    return;
  }
  if (!value.is_object()) return;
  auto& object = value.get_object();
  if (auto it = object.find("anyOf"); it != object.end() && it->value().is_array() &&
                                      it->value().get_array().size() == 2) {
    const auto& pair = it->value().get_array();
    std::optional<bj::value> chosen;
    if (is_null_schema(pair[0])) {
      // Copies the entry, because erasing "anyOf" below destroys the array that `pair` refers to.
      chosen = pair[1];
    } else if (is_null_schema(pair[1])) {
      chosen = pair[0];
    }
    if (chosen) {
      // The object's last member takes the place of "anyOf" (boost::json's erase does exactly
      // that), then the chosen entry's members replace or extend.
      object.erase(it);
      if (chosen->is_object()) {
        // A member of the chosen entry wins over one already there.
        // {"title":"a","anyOf":[{"type":"string"},{"type":"null"}]} becomes
        // {"title":"a","type":"string"}.
        for (auto& m : chosen->get_object()) object[m.key()] = m.value();
      }
    }
  }
  // Descends after the merge, so pairs nested inside the members just brought in are collapsed as
  // well.
  for (auto& m : object) collapse_nullable_any_of(m.value());
}

const bj::value& config_schema_json() {
  static const bj::value schema = build_schema(config::SchemaKeys::Published);
  return schema;
}

const bj::value& config_reader_schema_json() {
  static const bj::value schema = build_schema(config::SchemaKeys::Readers);
  return schema;
}

const SchemaValidator* config_schema_validator() {
  static const std::optional<SchemaValidator> validator = []() -> std::optional<SchemaValidator> {
    auto compiled = SchemaValidator::compile(config_reader_schema_json());
    if (!compiled) return std::nullopt;
    return std::move(*compiled);
  }();
  // Points into the static above, so callers may keep the pointer.
  return validator ? &*validator : nullptr;
}

std::optional<bj::value> yaml_document_json(std::string_view text) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return std::nullopt;
  auto parsed = yaml::parse(text);
  if (!parsed) return std::nullopt;
  return yaml::to_json(*parsed);
}

std::vector<std::string> check_config_schema(std::string_view text) {
  auto value = yaml_document_json(text);
  if (!value) return {};
  const auto* validator = config_schema_validator();
  if (!validator) return {};
  return violation_findings(validator->validate(*value), config_schema_findings_limit);
}

std::vector<std::string> check_reserved_mcp_routes(const config::InterfaceMap& interfaces) {
  std::vector<std::string> messages;
  for (const auto& [name, interface] : interfaces) {
    // An interface without a route, or a null one, is reached under its name, so the name is
    // tested in place of the route.
    const std::string& route = interface && interface->route ? *interface->route : name;
    std::string_view rest(route);
    while (rest.starts_with('/')) rest.remove_prefix(1);
    // Only the first segment counts, in any case of letters: "/MCP/tools" yields "MCP" and is
    // reported, "mcp-tools" is not.
    const std::string_view segment = rest.substr(0, rest.find('/'));
    if (text::equals_ascii_nocase(segment, "mcp")) {
      messages.push_back("interface '" + name + "': route '" + route +
                         "' is reserved for the MCP endpoint \xE2\x80\x94 choose a different route "
                         "or interface name");
    }
  }
  return messages;
}

std::vector<std::string> check_mcp_servers(const config::IntegrationConfig& config) {
  std::vector<std::string> messages;
  // Without a declaration of servers nothing is checked, the interfaces' references included,
  // since those may join a server declared elsewhere.
  if (!config.mcp_servers) return messages;
  std::vector<std::string> defaults;
  for (const auto& [id, server] : *config.mcp_servers) {
    const bool usable = !id.empty() && id.size() <= 64 &&
                        std::all_of(id.begin(), id.end(), [](char c) {
                          return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
                        });
    if (!usable) {
      messages.push_back("mcp_servers: server id '" + id +
                         "' is invalid \xE2\x80\x94 use 1-64 characters of a-z, 0-9 or '-'");
    }
    if (server.default_) defaults.push_back(id);
  }
  if (defaults.size() > 1) {
    // Sorted so that the message does not depend on the order in which the map is walked.
    std::sort(defaults.begin(), defaults.end());
    std::string joined;
    for (const auto& id : defaults) {
      if (!joined.empty()) joined += ", ";
      joined += id;
    }
    messages.push_back("mcp_servers: only one server may set 'default: true', found " + joined);
  }
  for (const auto& [name, interface] : config.interfaces) {
    if (!interface || !interface->mcp || !interface->mcp->server) continue;
    if (!config.mcp_servers->contains(*interface->mcp->server)) {
      messages.push_back("interface '" + name + "': mcp.server '" + *interface->mcp->server +
                         "' is not declared in this config's mcp_servers \xE2\x80\x94 declare it "
                         "here, or remove mcp_servers to join one declared elsewhere");
    }
  }
  return messages;
}

std::string clean_unknown_field_message(config::ReadError::Kind kind, std::string message) {
  if (kind != config::ReadError::Kind::UnknownField) return message;
  // The name goes together with its separator where one follows: "`a`, `version`, `b`" becomes
  // "`a`, `b`". At the end of a list only the name goes, and the ", " left behind is cut by the
  // last loop.
  for (std::string_view name : {"cx_uuid", "cx_org_uuid", "metrics_enabled", "version"}) {
    const std::string quoted = "`" + std::string(name) + "`";
    replace_all(message, quoted + ", ", "");
    replace_all(message, quoted, "");
  }
  // Two passes, because one leaves a pair behind in a longer run: ", , ," becomes ", ," and then
  // ",".
  for (int pass = 0; pass < 2; ++pass) replace_all(message, ", ,", ",");
  while (message.ends_with(", ")) message.resize(message.size() - 2);
  return message;
}

}  // namespace corvane::validation
