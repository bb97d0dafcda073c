/*
 * Turns the first bytes of a connection into an identity: the frame is checked and cut out, the
 * CONNECT decoded, then the user name mapped to an organization. The versioned entry points share
 * one routine and differ only in the decoder and log wording. Failures are logged here and reach
 * the caller as an empty result, which the connection handler replaces with a fallback identity.
 * The password is only tested for presence, so the organization is a claim until the broker admits
 * the login.
 */
#include "mqtt_proxy/connect_inspection.hpp"

#include <random>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/uuid.hpp"
#include "mqtt_proxy/log_targets.hpp"

namespace corvane::mqtt_proxy {

namespace {

std::optional<ConnectDetails> extract(std::string_view data, MqttProtocolVersion version) {
  const bool v5 = version == MqttProtocolVersion::V5;
  if (data.size() < 2) {
    CORVANE_DEBUG(kProxyTarget, "Data too short for MQTT packet");
    return std::nullopt;
  }
  const auto first = static_cast<std::uint8_t>(data[0]);
  // The whole byte is compared, flag bits included, so 0x11 is turned away although its packet
  // type is also 1.
  if (first != 0x10) {
    CORVANE_DEBUG(kProxyTarget, "Not a CONNECT packet",
                  {"packet_type", fmt::format("0x{:02x}", first)});
    return std::nullopt;
  }
  auto header = check_mqtt_frame(data);
  if (!header) {
    CORVANE_WARN(kProxyTarget, "Failed to parse fixed header", {"error", header.error().text()});
    return std::nullopt;
  }
  // Bytes after the CONNECT may be in the same buffer, so only its frame is decoded: 10 0C opens a
  // frame of 2 + 12 = 14 bytes.
  auto connect = codec::read_connect(data.substr(0, header->frame_length()),
                                     v5 ? codec::Version::V5 : codec::Version::V311);
  if (!connect) {
    CORVANE_WARN(kProxyTarget,
                 v5 ? "Failed to parse v5 CONNECT packet" : "Failed to parse v4 CONNECT packet",
                 {"error", connect.error()});
    return std::nullopt;
  }
  CORVANE_DEBUG(kProxyTarget,
                v5 ? "Successfully parsed v5 CONNECT packet"
                   : "Successfully parsed v4 CONNECT packet",
                {"client_id", connect->client_id});
  ConnectDetails details;
  // The identifier may be moved out here, so code below must read details.client_id, not
  // connect->client_id.
  details.client_id = connect->client_id.empty()
                          ? "auto_generated_" + std::to_string(random_client_number())
                          : std::move(connect->client_id);
  const bool login = has_login(*connect);
  if (!login) {
    details.organization_uuid = kAnonymousOrganization;
    details.is_anonymous = true;
  } else {
    const std::string_view username =
        connect->username ? std::string_view(*connect->username) : std::string_view();
    auto org = parse_username_org_uuid(username, details.client_id);
    if (!org) {
      CORVANE_WARN(kProxyTarget, "Failed to extract org UUID from username",
                   {"username", username}, {"error", org.error()});
      return std::nullopt;
    }
    details.organization_uuid = std::move(*org);
    // A user name without a password, or with an empty one, keeps its organization but counts as
    // anonymous.
    details.is_anonymous = !connect->password || connect->password->empty();
  }
  CORVANE_INFO(kProxyTarget,
               v5 ? "Extracted v5 CONNECT details" : "Extracted v4 CONNECT details",
               {"client_id", details.client_id}, {"organization_uuid", details.organization_uuid},
               {"has_login", login}, {"is_anonymous", details.is_anonymous},
               {"protocol", v5 ? "MQTTv5" : "MQTTv4"});
  return details;
}

}  // namespace

std::optional<ConnectDetails> extract_connect_details_v4(std::string_view data) {
  return extract(data, MqttProtocolVersion::V4);
}

std::optional<ConnectDetails> extract_connect_details_v5(std::string_view data) {
  return extract(data, MqttProtocolVersion::V5);
}

std::optional<ConnectDetails> extract_connect_details(std::string_view data,
                                                      MqttProtocolVersion version) {
  switch (version) {
    case MqttProtocolVersion::V4: return extract_connect_details_v4(data);
    case MqttProtocolVersion::V5: return extract_connect_details_v5(data);
    case MqttProtocolVersion::Unknown: break;
  }
  // Any failure of the first reading leads to the second, so a valid MQTT 5 client can leave a v4
  // warning in the log.
  if (auto details = extract_connect_details_v4(data)) return details;
  return extract_connect_details_v5(data);
}

std::expected<std::string, std::string> parse_username_org_uuid(std::string_view username,
                                                                std::string_view client_id) {
  if (username == "__cx_test") return std::string("11111111-1111-1111-1111-111111111111");
  if (username == "__cx_internal_consumer") {
    return std::string("00000000-0000-0000-0000-000000000000");
  }
  // The text is not normalized: one UUID written in two forms gives two different strings, so
  // compare organizations by UUID value.
  if (parse_uuid(username)) return std::string(username);
  CORVANE_WARN(kRegistryTarget, "Invalid organization UUID provided in username",
               {"username", username}, {"client_id", client_id});
  return std::unexpected(fmt::format("Invalid organization UUID: '{}'", username));
}

std::uint32_t random_client_number() {
  // Each thread seeds its own generator on first use, so no lock is needed. Numbers can repeat.
  thread_local std::mt19937 generator{std::random_device{}()};
  return static_cast<std::uint32_t>(generator());
}

}  // namespace corvane::mqtt_proxy
