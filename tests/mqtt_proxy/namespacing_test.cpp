// Topic namespacing: the topic rules, the SUBSCRIBE and UNSUBSCRIBE rewrites, and the settings
// of the proxy.

#include "mqtt_proxy/namespacing.hpp"

#include <tuple>

#include "mqtt_proxy/settings.hpp"
#include "support.hpp"

namespace corvane::mqtt_proxy {
namespace {

using namespace testing;

// Both functions get every text with the organization "O". They agree on plain topics and on "$"
// names, and part only where a "$share" filter carries a filter of its own after the group.
TEST(Namespacing, TopicRules) {
  struct Case {
    std::string_view text;
    std::string_view topic;   // namespace_topic
    std::string_view filter;  // namespace_filter
  };
  // A leading "$" keeps a text as it is, save that a shared filter takes the prefix behind its
  // group: "$share/group/jobs/#" becomes "$share/group/O/jobs/#". "$share/g" has no slash after
  // the group and so no place for a prefix, while "$share/g/" has an empty rest, which becomes
  // "O/".
  const std::vector<Case> cases = {
      {"sensors/+/temp", "O/sensors/+/temp", "O/sensors/+/temp"},
      {"#", "O/#", "O/#"},
      {"", "O/", "O/"},
      {"$SYS/broker/load", "$SYS/broker/load", "$SYS/broker/load"},
      {"$share/group/jobs/#", "$share/group/jobs/#", "$share/group/O/jobs/#"},
      {"$share/g", "$share/g", "$share/g"},
      {"$share/g/", "$share/g/", "$share/g/O/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(namespace_topic(c.text, "O"), c.topic) << c.text;
    EXPECT_EQ(namespace_filter(c.text, "O"), c.filter) << c.text;
  }
  // Only the organization together with its slash is taken off. "O" alone and "OX/a" come back
  // whole, so an organization whose name merely starts the same is not stripped by mistake.
  EXPECT_EQ(strip_namespace("O/a/b", "O"), "a/b");
  EXPECT_EQ(strip_namespace("O/", "O"), "");
  EXPECT_EQ(strip_namespace("O", "O"), "O");
  EXPECT_EQ(strip_namespace("OX/a", "O"), "OX/a");
  // Reserved means "$cx" itself or anything below "$cx/", in lower case; "$cxa" shares the letters
  // but not the level, so it is free.
  for (auto reserved : {"$cx", "$cx/", "$cx/status"}) EXPECT_TRUE(is_reserved_topic(reserved));
  for (auto free : {"$CX/a", "$cxa", "$cx2/a", "cx/a", "$c"}) EXPECT_FALSE(is_reserved_topic(free));
  EXPECT_EQ(effective_filter("$share/g/a/b"), "a/b");
  EXPECT_EQ(effective_filter("$share/g"), "$share/g");
  EXPECT_TRUE(is_global_topic("$SYS"));
  EXPECT_FALSE(is_global_topic("a/$b"));
}

TEST(Namespacing, SubscribeAndUnsubscribe) {
  constexpr auto V4 = MqttProtocolVersion::V4;
  constexpr auto V5 = MqttProtocolVersion::V5;
  // Each filter grows by the two bytes of "O/", so its own length field and the packet's remaining
  // length must grow too. Comparing whole packets checks both.
  EXPECT_EQ(namespace_subscribe(subscribe_v4(7, {"a/#", "$share/g/a"}, 1), "O", V4),
            subscribe_v4(7, {"O/a/#", "$share/g/O/a"}, 1));
  // Still written anew when nothing changes; identifier, options and properties kept.
  const auto props = bytes({8, 0x0B, 4, 0x26}) + str("k") + str("");
  // The block's leading 8 counts 2 bytes for subscription identifier 4, 1 for the user property's
  // code, 3 for "k" and 2 for its empty value. Options 0x1D combine QoS 1, no local, retain as
  // published and retain handling 1, so a rewrite that kept only the QoS would fail here.
  EXPECT_EQ(namespace_subscribe(subscribe_v5(8, {"$SYS/#"}, props, 0x1D), "O", V5),
            subscribe_v5(8, {"$SYS/#"}, props, 0x1D));
  EXPECT_EQ(namespace_subscribe(subscribe_v4(9, {""}), "O", V4), subscribe_v4(9, {"O/"}));
  EXPECT_EQ(namespace_unsubscribe(unsubscribe_v4(3, {"$share/g/a", "b"}), "O", V4),
            unsubscribe_v4(3, {"$share/g/O/a", "O/b"}));
  // Unreadable packets give nothing; the caller decides what to do with them.
  EXPECT_FALSE(namespace_subscribe(subscribe_v4(1, {"a"}, 3), "O", V4).has_value());
  // Read as 3.1.1, the property length byte becomes the first half of the filter's length, and
  // every field after it is off by one byte.
  EXPECT_FALSE(namespace_subscribe(subscribe_v5(1, {"#"}), "O", V4).has_value());
  EXPECT_TRUE(subscribe_filters(subscribe_v4(1, {"a"}, 3), V4).empty());

  // Filters come back without "$share/g/", so a check on them sees the topics that a shared
  // subscription really reaches.
  EXPECT_EQ(subscribe_filters(subscribe_v4(1, {"#", "$share/g/p/o/n"}), V4),
            (std::vector<std::string>{"#", "p/o/n"}));
  // One reserved filter among several is enough, even behind a share group.
  EXPECT_TRUE(subscribes_to_reserved_namespace(subscribe_v4(1, {"a", "$share/g/$cx/#"}), V4));
  EXPECT_FALSE(subscribes_to_reserved_namespace(subscribe_v4(1, {"$CX/#"}), V4));
}

TEST(Namespacing, Switch) {
  set_org_namespacing_enabled(true);
  EXPECT_TRUE(org_namespacing_enabled());
  set_org_namespacing_enabled(false);
  EXPECT_FALSE(org_namespacing_enabled());
  // This switch ignores surrounding spaces and case, but "yes" does not count as on.
  for (auto [value, on] : std::vector<std::pair<std::optional<std::string>, bool>>{
           {" TRUE ", true}, {"on", true}, {"1", true}, {"yes", false}, {"", false},
           {std::nullopt, false}}) {
    ScopedEnv env{{"CX_MQTT_ORG_NAMESPACING", value}};
    EXPECT_EQ(org_namespacing_from_env(), on) << value.value_or("(unset)");
  }
}

TEST(ProxySettings, FromEnvironment) {
  // The settings are read while env still holds the variable, because the return value is built
  // before env is destroyed. Each call therefore sees just its own value.
  const auto with = [](const char* name, std::optional<std::string> value) {
    ScopedEnv env{{name, value}};
    return read_proxy_settings_from_env();
  };
  EXPECT_EQ(with("CX_MQTT_V4_PORT", "+1885").v4_port, 1885);
  // Numbers are not trimmed, and 65536 is one past the largest 16-bit port; each of these falls
  // back to 1883.
  for (auto bad : {" 1885", "1885 ", "-1885", "65536", "", "1885.0", "+"}) {
    EXPECT_EQ(with("CX_MQTT_V4_PORT", bad).v4_port, 1883) << bad;
  }
  // This is 2^64, one more than 64 bits can hold, so the default of 120 applies instead of a
  // wrapped 0.
  EXPECT_EQ(with("CX_MQTT_CONNECTION_EXPIRY_SECS", "18446744073709551616").connection_expiry_secs,
            120u);
  EXPECT_EQ(with("CX_MQTT_CONNECTION_EXPIRY_SECS", "000120").connection_expiry_secs, 120u);
  EXPECT_EQ(with("CX_MQTT_CONNECTION_EXPIRY_SECS", "0").connection_expiry_secs, 0u);
  // Zero workers or zero intake capacity is raised to 1, whereas the expiry and the connection
  // limit keep a 0 as given.
  EXPECT_EQ(with("CX_MQTT_CONSUMER_WORKERS", "0").consumer_workers, 1u);
  EXPECT_EQ(with("CX_MQTT_CONSUMER_INTAKE_CAPACITY", "0").consumer_intake_capacity, 1u);
  EXPECT_EQ(with("CX_MQTT_MAX_CONNECTIONS_PER_ORG", "0").max_connections_per_org, 0u);
  // Stricter than the namespacing switch: "TRUE" and "on" leave this one off.
  for (auto [value, on] : std::vector<std::pair<std::string, bool>>{
           {"1", true}, {"true", true}, {"TRUE", false}, {"True", false}, {"yes", false},
           {"on", false}, {"0", false}, {"", false}}) {
    EXPECT_EQ(with("CX_MQTT_USE_IDLE_EXPIRY", value).use_idle_expiry, on) << value;
  }
  // Will enrichment is on unless the switch says off; a value it cannot read keeps it on and is
  // logged with the variable's name.
  auto& log = LogLines::get();
  for (auto [value, on, warned] : std::vector<std::tuple<std::optional<std::string>, bool, bool>>{
           {std::nullopt, true, false}, {"", true, false}, {"1", true, false},
           {" TRUE ", true, false}, {"0", false, false}, {"false", false, false},
           {"False\n", false, false}, {"off", true, true}, {"no", true, true},
           {"00", true, true}, {"\xff", true, true}}) {
    // Cleared on each pass, so that the count below covers this value's warning alone.
    log.clear();
    EXPECT_EQ(with("CX_MQTT_ENRICH_WILLS", value).enrich_wills, on) << value.value_or("(unset)");
    const auto warnings = corvane::testing::event_fields(
        "MQTT setting has a value that is neither on nor off; its default holds");
    ASSERT_EQ(warnings.size(), warned ? 1u : 0u) << value.value_or("(unset)");
    if (warned) {
      EXPECT_EQ(warnings[0].at("level"), "WARN");
      EXPECT_EQ(warnings[0].at("variable"), "CX_MQTT_ENRICH_WILLS");
      EXPECT_TRUE(warnings[0].at("default").as_bool());
    }
  }
  EXPECT_FALSE(with("CX_MQTT_MAX_CONCURRENT_TASKS_PER_ORG", std::nullopt)
                   .max_concurrent_tasks_per_org.has_value());
  EXPECT_FALSE(with("CX_MQTT_MAX_CONCURRENT_TASKS_PER_ORG", "many")
                   .max_concurrent_tasks_per_org.has_value());
  // Zero is a value of its own here, distinct from the empty optional that an unset or unreadable
  // variable gives.
  EXPECT_EQ(with("CX_MQTT_MAX_CONCURRENT_TASKS_PER_ORG", "0").max_concurrent_tasks_per_org, 0u);
  EXPECT_EQ(with("CX_MQTT_BACKEND_HOST", "").backend_host, "");
  EXPECT_EQ(with("CX_MQTT_STATS_EXPORT_PATH", std::nullopt).stats_export_path,
            "/tmp/corvane-mqtt-conns.json");

  const auto& password = internal_client_password();
  EXPECT_EQ(password.size(), 72u);
  // The same address on both calls shows that one stored value is handed out, not a new one per
  // call.
  EXPECT_EQ(&password, &internal_client_password());
  // The 72 characters are two lower-case UUID texts of 36 side by side, so the second half's first
  // dash stands at 36 + 8 = 44.
  for (std::size_t half : {0u, 36u}) {
    for (std::size_t i = 0; i < 36; ++i) {
      const char c = password[half + i];
      if (i == 8 || i == 13 || i == 18 || i == 23) {
        EXPECT_EQ(c, '-');
      } else {
        EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << c;
      }
    }
  }
}

}  // namespace
}  // namespace corvane::mqtt_proxy
