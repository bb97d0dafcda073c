#pragma once
// The configuration schema as validation uses it (built once per process, its nullable `anyOf`
// pairs collapsed) with its compiled validator, and the checks shared by the validation
// endpoints: schema findings of a configuration text, routes reserved for the MCP endpoint, the
// consistency of MCP server declarations, and the cleaning of the readers' unknown-field messages.

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "config/types/integration_config.hpp"
#include "validation/schema_validator.hpp"

namespace corvane::validation {

inline constexpr std::size_t config_schema_findings_limit = 30;

// The schema document of IntegrationConfig with its `anyOf` [T, null] pairs collapsed to T; built
// on first use, then shared read-only. config_schema_json is the published one (what the console
// is shown); config_reader_schema_json also takes every key the readers take, so that a check
// never reports a key that loads.
const boost::json::value& config_schema_json();
const boost::json::value& config_reader_schema_json();
// The validator of config_reader_schema_json; nullptr when it could not be compiled (not retried).
const SchemaValidator* config_schema_validator();

// Replaces every object's two-entry `anyOf` holding one null schema by the other entry's members.
void collapse_nullable_any_of(boost::json::value& value);

// Sorted, distinct findings (at most 30) of the text read as one YAML document; none when the
// text does not parse or is empty.
std::vector<std::string> check_config_schema(std::string_view text);

std::vector<std::string> check_reserved_mcp_routes(const config::InterfaceMap& interfaces);
std::vector<std::string> check_mcp_servers(const config::IntegrationConfig& config);

// The message of an unknown field without the internal names cx_uuid, cx_org_uuid,
// metrics_enabled and version; the message of any other kind of failure unchanged.
std::string clean_unknown_field_message(config::ReadError::Kind kind, std::string message);

// The text read as one YAML document into JSON, or nothing.
std::optional<boost::json::value> yaml_document_json(std::string_view text);

}  // namespace corvane::validation
