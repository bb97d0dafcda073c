#pragma once
// The enriched payload of an MQTT publish as the ingest workers read it: who sent it, the
// organization, the protocol, the published payload as JSON, the topic as written, when it was
// enriched and the proxy's version tag. Read from JSON text given as an object or as an array
// of the seven values in this order.

#include <expected>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "config/model/record.hpp"

namespace corvane::records {

#define ENRICHED_MQTT_PAYLOAD_FIELDS(F)                                                           \
  F(std::string, client_id, .doc("Client identifier of the publishing connection"))                \
  F(std::string, org_uuid, .doc("Organization of the connection"))                                 \
  F(std::string, protocol, .doc("Protocol of the connection"))                                     \
  F(boost::json::value, payload, .doc("The published payload as JSON"))                            \
  F(std::string, topic, .doc("The topic as the client published it"))                              \
  F(std::string, enriched_at, .doc("When the payload was enriched"))                               \
  F(std::string, proxy_version, .doc("Version tag of the proxy"))
struct EnrichedMqttPayload {
  CORVANE_RECORD_FIELDS(ENRICHED_MQTT_PAYLOAD_FIELDS)
  bool operator==(const EnrichedMqttPayload&) const = default;
};

// The JSON reader's error on any text that is not such an object or array.
std::expected<EnrichedMqttPayload, std::string> read_enriched_mqtt_payload(std::string_view text);

}  // namespace corvane::records
