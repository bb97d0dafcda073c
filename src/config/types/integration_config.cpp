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

CORVANE_RECORD_INFO(IntegrationConfig, INTEGRATION_CONFIG_FIELDS)

boost::json::value integration_config_schema() { return root_schema<IntegrationConfig>(); }

std::string integration_config_schema_text() { return json::to_pretty_text(integration_config_schema()) + "\n"; }

std::expected<IntegrationConfig, ConfigReadError> read_integration_config_yaml_with_path(
    std::string_view text, std::size_t max_depth, std::size_t alias_budget) {
  auto doc = yaml::read_events(text);
  if (!doc) return std::unexpected(ConfigReadError{doc.error().text(), doc.error().path_text()});
  yaml::Cursor cursor(*doc, yaml::Limits{max_depth, alias_budget});
  YamlEventsDeserializer d(cursor);
  IntegrationConfig out;
  auto st = read_tracked(d, out, [](Deserializer& td, IntegrationConfig& c) { return read_value(td, c); });
  if (!st) return std::unexpected(ConfigReadError{st.error().message, st.error().path.value_or(".")});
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

std::expected<IntegrationConfig, std::string> deserialize_integration_config_from_value(
    const boost::json::value& value) {
  JsonValueDeserializer d(value);
  IntegrationConfig out;
  if (auto st = read_value(d, out); !st) return std::unexpected(std::move(st.error().message));
  return out;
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
