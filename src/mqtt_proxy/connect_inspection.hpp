#pragma once
// Who a new client is, from the CONNECT at the front of its first bytes: the client identifier
// the connection is known by, the organization (from the user name) and whether the client is
// anonymous. Every outcome is logged; nothing is stored.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "mqtt_proxy/packets.hpp"

namespace corvane::mqtt_proxy {

// The organization of clients without a login, and of connections whose CONNECT could not be
// read (the fallback identity).
inline constexpr std::string_view kAnonymousOrganization = "aaaaaaaa-aaaa-aaaa-aaaa-aaaaaaaaaaaa";

struct ConnectDetails {
  std::string client_id;
  std::string organization_uuid;
  bool is_anonymous = true;
};

// The details of a well-formed CONNECT (first byte exactly 0x10, frame whole, readable by the
// listener's reader), or nothing. An empty client identifier becomes "auto_generated_" and a
// random number.
std::optional<ConnectDetails> extract_connect_details_v4(std::string_view data);
std::optional<ConnectDetails> extract_connect_details_v5(std::string_view data);
// V4, V5, or for Unknown the 3.1.1 reading and then the 5 reading.
std::optional<ConnectDetails> extract_connect_details(std::string_view data,
                                                      MqttProtocolVersion version);

// The organization a user name names: "__cx_test" and "__cx_internal_consumer" are reserved,
// any other user name must be a UUID in one of its four text forms and is returned as written.
// The failure is "Invalid organization UUID: '{username}'".
std::expected<std::string, std::string> parse_username_org_uuid(std::string_view username,
                                                                std::string_view client_id);

// A uniformly random 32-bit number for generated client identifiers.
std::uint32_t random_client_number();

}  // namespace corvane::mqtt_proxy
