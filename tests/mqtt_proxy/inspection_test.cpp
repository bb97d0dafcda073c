// Who a client is: CONNECT inspection and the user name's organization; and the enriched record
// of publishes and wills with the interface topic parser.

#include <regex>

#include <boost/json.hpp>

#include "core/json_write.hpp"
#include "mqtt_proxy/connect_inspection.hpp"
#include "mqtt_proxy/enrichment.hpp"
#include "support.hpp"

namespace corvane::mqtt_proxy {
namespace {

using namespace testing;

// Details come back only for a complete, well-formed CONNECT whose login names an organization or
// is left out. Everything else gives no details, whether the bytes are wrong or merely not all
// there yet.
TEST(ConnectInspection, Identity) {
  const std::string org(kOrgA);
  struct Case {
    const char* why;
    std::string data;
    std::optional<std::string> org;  // nothing: no details
    // True by default, since most rows have no password. A valid organization without a password
    // still counts as anonymous.
    bool anonymous = true;
  };
  // An empty user name counts as no login and gets the anonymous organization, while a name that
  // is not a UUID or one of the internal names is refused. A password without a user name is
  // refused too, as MQTT 3.1.1 does not allow it. Bytes after the CONNECT, here a SUBSCRIBE, do
  // not matter.
  const std::vector<Case> cases = {
      {"one byte", bytes({0x10}), std::nullopt},
      {"a PUBLISH", publish_v4("a", "b"), std::nullopt},
      {"CONNECT flags set", bytes({0x11, 0}), std::nullopt},
      {"malformed length", bytes({0x10, 0xFF, 0xFF, 0xFF, 0xFF}), std::nullopt},
      {"only part arrived", connect_packet({}).substr(0, 8), std::nullopt},
      {"too large, from the first bytes", bytes({0x10, 0x81, 0x80, 0x40}), std::nullopt},
      {"protocol level 3", connect_packet({.level = 3}), std::nullopt},
      {"no login", connect_packet({}), std::string(kAnonymousOrganization)},
      {"empty user name flagged", connect_packet({.username = ""}),
       std::string(kAnonymousOrganization)},
      {"UUID without password", connect_packet({.username = org}), org},
      {"UUID with password", connect_packet({.username = org, .password = "k"}), org, false},
      {"password only", connect_packet({.password = "k"}), std::nullopt},
      {"invalid user name", connect_packet({.username = "bob", .password = "k"}), std::nullopt},
      {"test user", connect_packet({.username = "__cx_test", .password = "k"}),
       "11111111-1111-1111-1111-111111111111", false},
      {"internal consumer", connect_packet({.username = "__cx_internal_consumer"}),
       "00000000-0000-0000-0000-000000000000"},
      {"followed by a SUBSCRIBE", connect_packet({.username = org}) + subscribe_v4(1, {"a"}), org},
  };
  for (const auto& c : cases) {
    auto details = extract_connect_details_v4(c.data);
    ASSERT_EQ(details.has_value(), c.org.has_value()) << c.why;
    if (!details) continue;
    EXPECT_EQ(details->organization_uuid, *c.org) << c.why;
    EXPECT_EQ(details->is_anonymous, c.anonymous) << c.why;
    // No row sets a client id, so this is the default of the packet helper.
    EXPECT_EQ(details->client_id, "c1") << c.why;
  }
  auto& log = LogLines::get();
  // The log is shared, so it is emptied first and the events found below come from the calls that
  // follow.
  log.clear();
  EXPECT_FALSE(extract_connect_details_v5(publish_v4("a", "b")).has_value());
  EXPECT_EQ(log.events("Not a CONNECT packet").at(0).at("fields").at("packet_type"), "0x30");
  // This CONNECT has the 3.1.1 layout. Read as MQTT 5, the first zero byte of the client id's
  // length passes for an empty property block, and the next two bytes, 0x02 and 'c', for a length
  // of 611, far past the frame.
  EXPECT_FALSE(extract_connect_details_v5(connect_packet({.username = org})).has_value());
  EXPECT_EQ(log.events("Failed to parse v5 CONNECT packet").size(), 1u);

  // An empty client id is replaced by a generated one, a fixed prefix and a number of up to ten
  // digits without leading zeros. Two such clients must not end up with the same id.
  auto first = extract_connect_details_v4(connect_packet({.client_id = ""}));
  auto second = extract_connect_details_v4(connect_packet({.client_id = ""}));
  EXPECT_TRUE(std::regex_match(first->client_id, std::regex("auto_generated_(0|[1-9][0-9]{0,9})")));
  EXPECT_NE(first->client_id, second->client_id);
}

// The organization is returned exactly as written, with its braces, case or urn prefix. Two
// spellings of one UUID therefore give two different strings, which matters to any code that
// compares them.
TEST(ConnectInspection, UsernameOrganization) {
  const std::string upper = "{0F4F6B0E-6A52-4B3C-9A55-1D6A7B2E0A01}";
  struct Case {
    std::string username;
    std::optional<std::string> org;
  };
  // Internal names must match in full, so __cx_test2 is refused. Hex digits may be upper case but
  // the urn:uuid: prefix may not. The row before the empty one is a digit short.
  const std::vector<Case> cases = {
      {"__cx_test", "11111111-1111-1111-1111-111111111111"},
      {"__cx_test2", std::nullopt},
      {upper, upper},
      {"0f4f6b0e6a524b3c9a551d6a7b2e0a01", "0f4f6b0e6a524b3c9a551d6a7b2e0a01"},
      {"urn:uuid:0f4f6b0e-6a52-4b3c-9a55-1d6a7b2e0a01",
       "urn:uuid:0f4f6b0e-6a52-4b3c-9a55-1d6a7b2e0a01"},
      {"URN:UUID:0f4f6b0e-6a52-4b3c-9a55-1d6a7b2e0a01", std::nullopt},
      {"0f4f6b0e-6a52-4b3c-9a55-1d6a7b2e0a0", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto org = parse_username_org_uuid(c.username, "client");
    EXPECT_EQ(org.has_value(), c.org.has_value()) << c.username;
    if (org) {
      EXPECT_EQ(*org, *c.org);
    }
    // The error quotes the name as received. An empty name is an error here, although CONNECT
    // inspection accepts it as anonymous.
    if (!org) { EXPECT_EQ(org.error(), "Invalid organization UUID: '" + c.username + "'"); }
  }
}

TEST(Enrichment, InterfaceTopics) {
  struct Case {
    std::string topic;
    std::string expected;  // "env|interface|trigger|trace" or the error text
  };
  // Only the first two slashes split, so created/eu/west stays one trigger name. Each part is
  // trimmed at its ends and keeps its inner spaces. The trace:: mark counts in lower case only.
  // Too few slashes is a format error, while a/b/ has enough and fails for its empty last part, as
  // does one of spaces alone.
  const std::vector<Case> cases = {
      {"production/orders/created", "production|orders|created|0"},
      {"trace::staging/orders/created/eu/west", "staging|orders|created/eu/west|1"},
      {"TRACE::a/b/c", "TRACE::a|b|c|0"},
      {" a / b / c ", "a|b|c|0"},
      {"a/b/ c / d ", "a|b|c / d|0"},
      {"a/b", "Topic must be in format 'environment/interface_name/trigger_name'"},
      {"orders", "Topic must be in format 'environment/interface_name/trigger_name'"},
      {"trace::", "Topic must be in format 'environment/interface_name/trigger_name'"},
      {"/b/c", "Empty environment"},
      {"a//c", "Empty interface_name"},
      {"a/b/", "Empty trigger_name"},
      {"a/b/   ", "Empty trigger_name"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_interface_topic(c.topic);
    // The result or its error becomes one string, so a single comparison checks all four fields or
    // the error text.
    const auto text = parsed ? parsed->environment + "|" + parsed->interface_name + "|" +
                                   parsed->trigger_name + "|" + (parsed->trace ? "1" : "0")
                             : parsed.error().text();
    EXPECT_EQ(text, c.expected) << c.topic;
  }
}

TEST(Enrichment, PayloadRuleAndRecord) {
  // Valid JSON is embedded as JSON. A repeated key keeps its first place and its last value, and
  // the largest 64-bit integer keeps all its digits. Other UTF-8 text becomes a string, also when
  // JSON is followed by more text. Bytes that are not UTF-8 become base64: FF FE 00 gives //4A.
  // Nesting is parsed to 127 levels; at 128 the payload is kept as text.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"a":1,"b":[1.5,-2],"a":3})", R"({"a":3,"b":[1.5,-2]})"},
      {"42", "42"},
      {" [true] ", "[true]"},
      {"18446744073709551615", "18446744073709551615"},
      {"hello", R"("hello")"},
      {R"({"a":1} x)", R"("{\"a\":1} x")"},
      {"", R"("")"},
      {bytes({0xFF, 0xFE, 0x00}), R"("//4A")"},
      {std::string(127, '[') + std::string(127, ']'),
       std::string(127, '[') + std::string(127, ']')},
      {std::string(128, '[') + std::string(128, ']'),
       "\"" + std::string(128, '[') + std::string(128, ']') + "\""},
  };
  for (const auto& [payload, json] : cases) {
    EXPECT_EQ(json::to_text(payload_to_json_value(payload)), json) << payload;
  }

  // The line break in the client id shows that the serializer escapes it.
  const ConnectionIdentity who{"dev\n1", "org", MqttProtocolVersion::V5};
  auto record = build_enriched_payload(who, "p/o/c", "true", kWillProxyVersion);
  // The time is taken when the record is built, so only its form can be checked: a fraction of 0,
  // 3, 6 or 9 digits and the offset written as +00:00, not Z.
  EXPECT_TRUE(std::regex_match(
      record.enriched_at,
      std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00)")))
      << record.enriched_at;
  // A fixed time makes the whole text comparable, including the order of the fields.
  record.enriched_at = "2024-05-01T12:00:03.250+00:00";
  // The payload true appears without quotes because it was parsed as JSON. The last field is the
  // version string passed in, here the one for wills, so this text must change along with that
  // constant.
  EXPECT_EQ(*serialize_enriched_payload(record),
            R"({"client_id":"dev\n1","org_uuid":"org","protocol":"MQTT v5","payload":true,)"
            R"("topic":"p/o/c","enriched_at":"2024-05-01T12:00:03.250+00:00",)"
            R"("proxy_version":"1.41.6_lwt"})");
}

}  // namespace
}  // namespace corvane::mqtt_proxy
