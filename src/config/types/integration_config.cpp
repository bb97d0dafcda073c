#include "config/types/integration_config.hpp"

#include "config/reading/json_value_deserializer.hpp"
#include "config/reading/path_tracking.hpp"
#include "config/reading/yaml_events_deserializer.hpp"
#include "config/reading/yaml_value_deserializer.hpp"
#include "config/writing/text.hpp"
#include "config/yaml/tree.hpp"
#include "core/json_write.hpp"
#include "core/unicode_text.hpp"

namespace corvane::config {

namespace {

constexpr std::string_view kIntegrationConfigDoc = R"md(Integration configuration: the structure of an API configuration, with its
interfaces, their actions and the global settings they share.

## Example
```yaml
name: orders-api               # Required
version: "0.1.0"               # Optional
description: Order intake     # Optional
global:                        # Optional: shared by every interface
  variables:
    base_url: https://api.example.com
  secrets:
    api_key:
      kind: local
  databases:
    main:
      driver: postgres          # postgres, mysql, mssql, sqlite or mongodb
      conn_string: postgres://app@db.example.com:5432/orders
interfaces:                    # Required
  CreateOrder:                  # served as the route /CreateOrder (no route of its own)
    method: POST
    actions:
      - name: Store
        input: a|body|
```)md";

constexpr std::pair<std::string_view, std::string_view> kIntegrationConfigFieldDocs[] = {
    {"expose_metrics", R"md(Expose this config's metrics on a Prometheus-format `/metrics` endpoint (self-hosted
modes only). Interface-level and action-level metrics are then emitted with the
labels `config` and `interface`.)md"},
    {"version", R"md(Version of the configuration (e.g. "0.1.0").)md"},
    {"description", "Human-readable description of what the configuration does."},
    {"name", "Name of the configuration."},
    {"docs", R"md(Turn the generated API documentation of this config's HTTP interfaces on or off.
`true`: the interfaces are documented (in `/docs.json` and on `/documentation`); `false`:
they are left out, while their routes are served all the same. Absent, the run mode decides:
`corvane server` leaves the config out (a directory documents only the files that ask), while
a managed node documents it (an environment's configs are documented unless they say no).)md"},
    {"interfaces", R"md(The interface definitions. Keys are interface names, which are also used as routes;
each value is an interface's configuration with its actions and settings.)md"},
    {"global", R"md(Settings shared by all interfaces: variables, secrets, databases, templates and HTTP
defaults.)md"},
    {"network", R"md(The config-wide network access-control policy (IP, geo, ASN and rate-limit rules).
It applies to every interface as a baseline; each interface inherits it and can
tighten it through its own `network` block, unless that block sets `inherit: false`.)md"},
    {"mcp_servers", R"md(MCP server identities declared by this config, keyed by server id.

The id doubles as the server's route segment (`/<org>/<env>/mcp/<id>`), so it is
restricted to `[a-z0-9-]{1,64}`. Declaring a server is independent of contributing
tools to it: interfaces in any config of the same organisation and environment join a
server through their `mcp.server` setting, and the one entry marked `default` adopts
every tool that names no server. A config that declares nothing behaves exactly as
before: its tools join the default server, which falls back to the built-in identity
when no config declares one.)md"},
    {"on_error", R"md(Run an interface whenever a run of this config fails.

The engine already knows every failure (it decides the status code and records the
run), so this turns a failure into an alert, a ticket or a dead-letter write with no
second system polling for it.

## Example
```yaml
on_error:
  interface: NotifyOps
  status: [500, 502, 503]
  max_per_minute: 6
```)md"},
};

}  // namespace

CORVANE_RECORD_INFO(IntegrationConfig,
                    INTEGRATION_CONFIG_FIELDS, .doc(kIntegrationConfigDoc).docs(kIntegrationConfigFieldDocs))

boost::json::value integration_config_schema(SchemaKeys keys) {
  return root_schema<IntegrationConfig>(keys);
}

std::string integration_config_schema_text() { return json::to_pretty_text(integration_config_schema()) + "\n"; }

std::expected<IntegrationConfig, ConfigReadError> read_integration_config_yaml_with_path(
    std::string_view text, std::size_t max_depth, std::size_t alias_budget) {
  auto doc = yaml::read_events(text, max_depth);
  if (!doc) return std::unexpected(ConfigReadError{doc.error().text(), doc.error().path_text()});
  yaml::Cursor cursor(*doc, yaml::Limits{max_depth, alias_budget});
  YamlEventsDeserializer d(cursor);
  IntegrationConfig out;
  auto st = read_tracked(d, out, [](Deserializer& td, IntegrationConfig& c) { return read_value(td, c); });
  if (!st) {
    return std::unexpected(ConfigReadError{st.error().message, st.error().path.value_or("."),
                                           st.error().value, st.error().kind});
  }
  return out;
}

std::expected<IntegrationConfig, std::string> read_integration_config_yaml(std::string_view text) {
  auto tree = yaml::parse(text);
  if (!tree) return std::unexpected(tree.error().text());
  YamlValueDeserializer d(*tree);
  IntegrationConfig out;
  if (auto st = read_value(d, out); !st) return std::unexpected(std::move(st.error().message));
  return out;
}

std::expected<IntegrationConfig, ReadError> read_integration_config_from_value(
    const boost::json::value& value) {
  JsonValueDeserializer d(value);
  IntegrationConfig out;
  if (auto st = read_value(d, out); !st) return std::unexpected(std::move(st.error()));
  return out;
}

std::expected<IntegrationConfig, std::string> deserialize_integration_config_from_value(
    const boost::json::value& value) {
  auto read = read_integration_config_from_value(value);
  if (!read) return std::unexpected(std::move(read.error().message));
  return std::move(*read);
}

std::expected<std::string, std::string> serialize_integration_config_to_yaml(
    const IntegrationConfig& config) {
  auto text = to_yaml_text(config);
  if (!text) return text;
  // A text held in the configuration that is not UTF-8 would give a document no reader takes.
  if (!text::is_valid_utf8(*text)) return std::unexpected("the YAML text is not valid UTF-8");
  return text;
}

void serialize_integration_config_to_json(const IntegrationConfig& config, std::string& out) {
  out += to_json_text(config);
}

}  // namespace corvane::config
