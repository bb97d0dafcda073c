#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "config/read_sources.hpp"
#include "config/types/integration_config.hpp"
#include "config/schema/json_schema.hpp"
#include "config/writing/text.hpp"

namespace corvane::config {
namespace {

// A positional action of n values: nulls, with the nested action list (position 18) empty.
std::string nulls(std::size_t n) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ',';
    out += i == 17 ? "[]" : "null";
  }
  return out + "]";
}

TEST(ActionRecord, KeyTableAliasesAndPositionalForm) {
  EXPECT_EQ(from_json_value<Action>(R"({"http_code":1})"),
            "unknown field `http_code`, expected one of `replayable`, `timeout`, `input`, `input_fallbacks`, "
            "`conditional_input`, `pre_log`, `post_log`, `error_log`, `success_log`, `retry_log`, `retry`, "
            "`lookup`, `item_timeout`, `lookup_timeout`, `lookup_concurrency`, `lookup_partition`, "
            "`lookup_inherit_jq`, `lookup_inherit`, `actions`, `input_json`, `json_output`, `command`, "
            "`output_stdout`, `http`, `database`, `google`, `aws`, `state`, `sftp`, `only_new`, `discover`, "
            "`delay`, `wait_for_callback`, `email`, `emit_metric`, `ws_publish`, `mqtt_publish`, `agent`, "
            "`code`, `action`, `depends_on`, `run_when_finished`, `run_when_succeeded`, `run_when_failed`, "
            "`run_on_assertion`, `params`, `post_transforms`, `name`, `description`, `query`, `multi`, `url`, "
            "`conn_string`, `output`, `assert`, `document_operation`, `hide_action`, `hide_data_on_success`, "
            "`hide_data_on_error`, `hide_data_on_empty`, `hide_errors`, `hide_metrics`, `response_on_success`, "
            "`response_on_error`");
  struct Case { std::string json; std::string expected; };
  const Case cases[] = {
      {R"({"item_timeout":1,"lookup_timeout":2})", "duplicate field `item_timeout`"},
      {R"({"input_json":1,"json_output":2})", "duplicate field `json_output`"},
      {R"({"run_when_finished":["a"],"depends_on":["b"]})", "duplicate field `depends_on`"},
      {R"({"lookup_timeout":"30s","timeout":{"x":1}})", "ok"},
      {R"({"lookup_concurrency":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"replayable":[1]})", "invalid type: sequence, expected a boolean"},
      {"[]", "invalid length 1, expected struct Action with 61 elements"},
      {nulls(17), "invalid length 18, expected struct Action with 61 elements"},
      {nulls(5), "invalid length 5, expected struct Action with 61 elements"},
      {nulls(61), "ok"},
      {nulls(62), "invalid length 62, expected fewer elements in array"},
      {"null", "invalid type: null, expected struct Action"},
  };
  for (const auto& c : cases) EXPECT_EQ(from_json_value<Action>(c.json), c.expected) << c.json;
}

TEST(ActionRecord, NestedListsCodeAndState) {
  struct Case { const char* json; const char* expected; };
  const Case cases[] = {
      {R"({"lookup":"l","actions":[{"name":"GetToken"},{"name":"GetToken"}]})",
       R"(Duplicate nested action name found: 'Some("GetToken")')"},
      {R"({"lookup":"l","actions":[{},{}]})", "Duplicate nested action name found: 'None'"},
      {R"({"lookup":"l","actions":[{"name":""},{}]})", "ok"},
      {R"({"lookup":"l","actions":[{"name":"Inner","actions":[]}]})",
       R"(Nested action 'Some("Inner")' has actions but no lookup defined)"},
      {R"({"lookup":"l","actions":[{"name":"a\"b"},{"name":"a\"b"}]})",
       R"(Duplicate nested action name found: 'Some("a\"b")')"},
      {R"({"actions":null})", "invalid type: null, expected a sequence"},
      {R"({"code":"return 1"})", "ok"},
      {R"({"code":42})", "data did not match any variant of untagged enum CodeAction"},
      {R"({"state":{"advance":{"key":"k","value":1}}})", "ok"},
      {R"({"state":{"fetch":{}}})",
       "unknown variant `fetch`, expected one of `get`, `set`, `advance`, `delete`, `seen`"},
      {R"({"state":"get"})", "invalid type: unit variant, expected newtype variant"},
      {R"({"state":null})", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(from_json_value<Action>(c.json), c.expected) << c.json;

  Action action;
  boost::json::value v = boost::json::parse(R"({"state":{"delete":{"key":"k"}},"code":"x"})");
  JsonValueDeserializer d(v);
  ASSERT_TRUE(read_value(d, action));
  EXPECT_EQ(action.state->index(), 3u);
  EXPECT_EQ(std::get<std::string>(*action.code), "x");
}

TEST(InterfaceRecord, ActionListRules) {
  EXPECT_EQ(from_yaml_text<Interface>("actions:\n  - name: GetToken\n  - name: GetToken\n"),
            R"(Duplicate action name found: 'Some("GetToken")')");
  EXPECT_EQ(from_yaml_text<Interface>("actions:\n  - name: Outer\n    actions:\n"),
            R"(Action 'Some("Outer")' has nested actions but no lookup defined)");
  EXPECT_EQ(from_yaml_text<Interface>("route: /x\n"), "missing field `actions`");
  EXPECT_EQ(from_yaml_text<Interface>("actions:\n"), "ok");
  EXPECT_EQ(from_json_value<Interface>(R"({"actions":null})"), "invalid type: null, expected a sequence");
}

constexpr std::string_view kConfigYaml = R"(# sample
name: users
interfaces:
  getUser:
    method: GET
    route: /users/:id
    params:
      id:
        value: a|params::id|
    actions:
      - name: fetch
        http:
          url: https://example.test/users
        retry:
          attempts: 3
      - name: db
        database: main
        query: select 1
      - name: third
        depends_on: [fetch]
        retry: {}
global:
  variables:
    region: eu
)";

TEST(IntegrationConfigRecord, ReadsAFileAndNamesTheFailingPath) {
  auto config = read_integration_config_yaml_with_path(kConfigYaml);
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().path, "interfaces.getUser.actions[2].retry");
  EXPECT_EQ(config.error().message,
            "interfaces.getUser.actions[2].retry: missing field `attempts` at line 21 column 16");

  std::string fixed(kConfigYaml);
  fixed.replace(fixed.find("retry: {}"), 9, "retry: {attempts: 1}");
  auto good = read_integration_config_yaml_with_path(fixed);
  ASSERT_TRUE(good) << good.error().message << " at " << good.error().path;
  EXPECT_EQ(good->name, "users");
  EXPECT_FALSE(good->metrics_enabled);
  const Interface& get_user = *good->interfaces.at("getUser");
  ASSERT_EQ(get_user.actions.size(), 3u);
  EXPECT_EQ(get_user.actions[0].http->url, "https://example.test/users");
  EXPECT_EQ(get_user.params->at("id").value, "a|params::id|");

  // The same document read from its parsed tree and from its JSON forms gives the same values.
  auto from_tree = read_integration_config_yaml(fixed);
  ASSERT_TRUE(from_tree) << from_tree.error();
  EXPECT_EQ(*from_tree->interfaces.at("getUser"), get_user);
  boost::json::value json = to_json_value(*good);
  auto from_value = deserialize_integration_config_from_value(json);
  ASSERT_TRUE(from_value) << from_value.error();
  EXPECT_EQ(*from_value->interfaces.at("getUser"), get_user);
  IntegrationConfig from_text;
  ASSERT_TRUE(read_json_text(to_json_text(*good), from_text));
  EXPECT_EQ(*from_text.interfaces.at("getUser"), get_user);
  EXPECT_EQ(from_text.global, good->global);
}

TEST(IntegrationConfigRecord, RootMessages) {
  struct Case { std::string json; std::string expected; };
  const Case cases[] = {
      {R"({"name":"n","interfaces":{}})", "ok"},
      {R"({})", "missing field `name`"},
      {R"({"name":"n"})", "missing field `interfaces`"},
      {R"({"Name":"n"})",
       "unknown field `Name`, expected one of `cx_uuid`, `cx_org_uuid`, `metrics_enabled`, `expose_metrics`, "
       "`version`, `description`, `name`, `docs`, `interfaces`, `global`, `network`, `mcp_servers`, `on_error`"},
      {R"({"name":"n","interfaces":{},"metrics_enabled":null})", "invalid type: null, expected a boolean"},
      {R"({"name":"n","interfaces":null})", "invalid type: null, expected a map"},
      {R"([null,null,true,null,null,null,"n",null,{},null,null,null,null])", "ok"},
      {R"([null,null])", "invalid length 3, expected struct IntegrationConfig with 13 elements"},
      {R"([null,null,true,null,null,null,"n",null,{},null,null,null,null,null])",
       "invalid length 14, expected fewer elements in array"},
      {R"(null)", "invalid type: null, expected struct IntegrationConfig"},
  };
  for (const auto& c : cases) {
    auto v = deserialize_integration_config_from_value(boost::json::parse(c.json));
    EXPECT_EQ(v ? std::string("ok") : v.error(), c.expected) << c.json;
  }
  auto empty_root = read_integration_config_yaml("---\n");
  EXPECT_EQ(empty_root ? std::string("ok") : empty_root.error(), "missing field `name`");
  auto seq_root = read_integration_config_yaml("- a\n");
  EXPECT_EQ(seq_root ? std::string("ok") : seq_root.error(), "invalid type: sequence, expected struct IntegrationConfig");
}

// The configuration's schema reaches every type, choices that contain themselves included.
TEST(IntegrationConfigRecord, SchemaCoversEveryType) {
  auto schema = root_schema<IntegrationConfig>();
  EXPECT_EQ(schema.at("title"), "IntegrationConfig");
  const auto& definitions = schema.at("$defs").as_object();
  EXPECT_FALSE(definitions.contains("IntegrationConfig"));  // the root is the document itself
  for (const char* name : {"Interface", "Action", "Transform", "Test", "ValueType", "StateAction", "HttpRequest",
                           "Database", "Assert", "NetworkPolicy", "Schedule"}) {
    EXPECT_TRUE(definitions.contains(name)) << name;
  }
  EXPECT_EQ(definitions.at("Action").at("properties").as_object().size(), 61u);
}

// The global block's schema lists its keys without `websockets` and without descriptions, while
// `websockets` is still read and written.
TEST(IntegrationConfigRecord, GlobalSchemaLeavesWebsocketsOut) {
  auto schema = root_schema<IntegrationConfig>();
  const auto& global = schema.at("$defs").at("GlobalConfig").as_object();
  std::vector<std::string> keys;
  for (const auto& property : global.at("properties").as_object()) {
    keys.emplace_back(property.key());
    EXPECT_FALSE(property.value().as_object().contains("description")) << property.key();
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"variables", "templates", "databases", "secrets",
                                            "http", "google_credentials", "aws_credentials"}));
  EXPECT_EQ(global.at("additionalProperties"), boost::json::value(false));

  GlobalConfig read;
  ASSERT_TRUE(read_json_text(R"({"websockets": {"feed": {"host": "ws.example"}}})", read));
  ASSERT_TRUE(read.websockets.has_value());
  EXPECT_NE(to_json_text(read).find("\"websockets\""), std::string::npos);
}

}  // namespace
}  // namespace corvane::config
