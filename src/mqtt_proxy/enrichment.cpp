/*
 * Splits interface topics into their three parts and turns a published message into a JSON record.
 * The record is made in two steps: build_enriched_payload copies the identity and topic into
 * strings the record owns and settles the payload's JSON form, then serialize_enriched_payload
 * writes it out as text. Topic parsing stands apart from both, and the functions share no state.
 */
#include "mqtt_proxy/enrichment.hpp"

#include <chrono>

#include <boost/json.hpp>

#include "core/base64.hpp"
#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "core/rfc3339.hpp"
#include "core/unicode_text.hpp"

namespace corvane::mqtt_proxy {

std::string TopicFormatError::text() const {
  if (kind == Kind::Empty) return "Empty " + part;
  return "Topic must be in format 'environment/interface_name/trigger_name'";
}

std::expected<InterfaceTopic, TopicFormatError> parse_interface_topic(std::string_view topic) {
  InterfaceTopic out;
  constexpr std::string_view kTracePrefix = "trace::";
  if (topic.starts_with(kTracePrefix)) {
    out.trace = true;
    topic.remove_prefix(kTracePrefix.size());
  }
  // Only the first two slashes split the topic: "trace::prod/orders/a/b" loses its prefix, then
  // first is 4 and second is 11, which leaves "a/b" as the trigger name. With fewer than two
  // slashes, second is npos.
  const auto first = topic.find('/');
  const auto second = first == std::string_view::npos ? first : topic.find('/', first + 1);
  if (second == std::string_view::npos) {
    return std::unexpected(TopicFormatError{TopicFormatError::Kind::InvalidFormat, {}});
  }
  out.environment = text::trim_unicode_whitespace(topic.substr(0, first));
  out.interface_name = text::trim_unicode_whitespace(topic.substr(first + 1, second - first - 1));
  out.trigger_name = text::trim_unicode_whitespace(topic.substr(second + 1));
  const auto empty = [](std::string part) {
    return std::unexpected(TopicFormatError{TopicFormatError::Kind::Empty, std::move(part)});
  };
  // Checked after trimming, so a part of white space alone counts as empty. The first empty part
  // is the one reported: "//" gives "Empty environment".
  if (out.environment.empty()) return empty("environment");
  if (out.interface_name.empty()) return empty("interface_name");
  if (out.trigger_name.empty()) return empty("trigger_name");
  return out;
}

boost::json::value payload_to_json_value(std::string_view payload) {
  // This must come first, since a JSON string can't carry arbitrary bytes: FF FE becomes "//4=".
  if (!text::is_valid_utf8(payload)) return boost::json::string(base64::encode(payload));
  // A payload of 42 stays a number here, while plain text such as hello falls through to the
  // string below.
  if (auto document = json::read_json(payload)) return std::move(*document);
  return boost::json::string(payload);
}

EnrichedMqttPayload build_enriched_payload(const ConnectionIdentity& identity,
                                           std::string_view topic, std::string_view payload,
                                           std::string_view proxy_version) {
  EnrichedMqttPayload record;
  record.client_id = identity.client_id;
  record.org_uuid = identity.organization_uuid;
  record.protocol = display(identity.protocol);
  record.payload = payload_to_json_value(payload);
  record.topic = topic;
  record.enriched_at = rfc3339::format_utc(std::chrono::system_clock::now(),
                                           rfc3339::Fraction::Auto, rfc3339::UtcMark::PlusZeros);
  record.proxy_version = proxy_version;
  return record;
}

std::expected<std::string, std::string> serialize_enriched_payload(
    const EnrichedMqttPayload& record) {
  std::string out;
  out.reserve(128);
  const auto member = [&out](std::string_view key, bool first) {
    if (!first) out += ',';
    json::append_quoted(out, key);
    out += ':';
  };
  out += '{';
  member("client_id", true);
  json::append_quoted(out, record.client_id);
  member("org_uuid", false);
  json::append_quoted(out, record.org_uuid);
  member("protocol", false);
  json::append_quoted(out, record.protocol);
  member("payload", false);
  // Already a JSON value, so it is written unquoted; quoting it would turn an object into a
  // string.
  json::append_text(out, record.payload);
  member("topic", false);
  json::append_quoted(out, record.topic);
  member("enriched_at", false);
  json::append_quoted(out, record.enriched_at);
  member("proxy_version", false);
  json::append_quoted(out, record.proxy_version);
  out += '}';
  return out;
}

}  // namespace corvane::mqtt_proxy
