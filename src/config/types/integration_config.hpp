#pragma once
// One configuration: what one YAML configuration file holds, and what the managed control plane
// stores as one configuration document.

#include <memory>
#include <optional>
#include <string>

#include "config/model/record.hpp"
#include "config/reading/error.hpp"
#include "config/types/global_config.hpp"
#include "config/types/interface.hpp"
#include "config/types/mcp_server.hpp"
#include "config/types/network_policy.hpp"
#include "config/types/on_error.hpp"

namespace corvane::config {

// Interfaces are shared read-only between the configuration and the runs that use them.
using InterfaceMap = NameMap<std::shared_ptr<const Interface>>;

#define INTEGRATION_CONFIG_FIELDS(F)                                                               \
  F(std::optional<std::string>, cx_uuid, .schema_hidden())                                         \
  F(std::optional<std::string>, cx_org_uuid, .omit_when_absent().schema_hidden())                  \
  F(bool, metrics_enabled, .default_value(false).schema_hidden())                                  \
  F(std::optional<bool>, expose_metrics, .omit_when_absent())                                      \
  F(std::optional<std::string>, version, .omit_when_absent())                                      \
  F(std::optional<std::string>, description, .omit_when_absent())                                  \
  F(std::string, name, )                                                                           \
  F(std::optional<bool>, docs, .omit_when_absent())                                                \
  F(InterfaceMap, interfaces, )                                                                    \
  F(std::optional<GlobalConfig>, global, )                                                         \
  F(std::optional<NetworkPolicy>, network, .omit_when_absent())                                    \
  F(std::optional<NameMap<McpServer>>, mcp_servers, .omit_when_absent())                           \
  F(std::optional<OnError>, on_error, .omit_when_absent())
struct IntegrationConfig {
  CORVANE_RECORD_FIELDS(INTEGRATION_CONFIG_FIELDS)
};

// The JSON Schema (draft 2020-12) of a configuration file: `IntegrationConfig`'s own schema with
// `title`, `$schema` and the `$defs` of every type it reaches. Built afresh on each call; the same
// document every time. With SchemaKeys::Readers its records also list every key the readers take
// (second spellings, and `cx_uuid`, `cx_org_uuid`, `metrics_enabled`, `websockets` of `global`),
// for checking a text that the readers will read.
boost::json::value integration_config_schema(SchemaKeys keys = SchemaKeys::Published);
// The same document as two-space indented JSON text ending in a newline (the form kept in
// docs/corvane.schema.json).
std::string integration_config_schema_text();

// A configuration read from YAML text node by node; a failure carries the path of the failing
// value beside its message ("Error in {file} at path '{path}': {message}"), and the place of the
// value the message quotes, if it quotes one (without_value drops it).
struct ConfigReadError {
  std::string message;
  std::string path;
  std::optional<QuotedValue> value;
  ReadError::Kind kind = ReadError::Kind::Other;
};
std::expected<IntegrationConfig, ConfigReadError> read_integration_config_yaml_with_path(
    std::string_view text, std::size_t max_depth = 128, std::size_t alias_budget = 0);

// A configuration read from its parsed YAML value (merge keys applied, tags ignored).
std::expected<IntegrationConfig, std::string> read_integration_config_yaml(std::string_view text);

// A configuration held as a JSON value; the second form keeps the reader's error whole.
std::expected<IntegrationConfig, std::string> deserialize_integration_config_from_value(
    const boost::json::value& value);
std::expected<IntegrationConfig, ReadError> read_integration_config_from_value(
    const boost::json::value& value);

// A whole configuration as YAML text that reads back into an equal configuration, or the
// writer's error. Every value goes out exactly as held, passwords and keys included, so the text
// must never be logged.
std::expected<std::string, std::string> serialize_integration_config_to_yaml(
    const IntegrationConfig& config);

// Appends the configuration as one compact JSON object to `out` (the form the configuration cache
// keeps). It holds the secrets as the YAML text does and must never be logged either.
void serialize_integration_config_to_json(const IntegrationConfig& config, std::string& out);

}  // namespace corvane::config
