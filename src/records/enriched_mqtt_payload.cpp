#include "records/enriched_mqtt_payload.hpp"

#include "config/reading/json_text_deserializer.hpp"

namespace corvane::records {

CORVANE_RECORD_INFO(EnrichedMqttPayload, ENRICHED_MQTT_PAYLOAD_FIELDS, .skip_unknown())

std::expected<EnrichedMqttPayload, std::string> read_enriched_mqtt_payload(std::string_view text) {
  EnrichedMqttPayload out;
  if (auto st = config::read_json_text(text, out); !st) {
    return std::unexpected(std::move(st.error().message));
  }
  return out;
}

}  // namespace corvane::records
