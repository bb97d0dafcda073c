#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "config/read_sources.hpp"
#include "config/types/aws_credential.hpp"
#include "config/types/batch_file.hpp"
#include "config/types/capture.hpp"
#include "config/types/custom_log.hpp"
#include "config/types/database.hpp"
#include "config/types/interface_contract.hpp"
#include "config/types/interface_response.hpp"
#include "config/types/interface_words.hpp"
#include "config/types/ip_info.hpp"
#include "config/types/mcp_server.hpp"
#include "config/types/mcp_tool.hpp"
#include "config/types/network_policy.hpp"
#include "config/types/on_error.hpp"
#include "config/types/schedule.hpp"
#include "config/types/secret_words.hpp"
#include "config/types/stream_out.hpp"

namespace corvane::config {
namespace {

struct Case {
  std::string (*read)(std::string_view);
  const char* json;
  const char* expected;
};

TEST(RootTypes, NetworkPolicyReadsAlikeEverywhere) {
  auto p = read_from_every_source<NetworkPolicy>(R"(
mode: {monitor: ~}
inherit: false
source: real_ip
trusted_proxies: [10.0.0.0/8]
ip: {allow: [1.2.3.4], deny: [], deny_check: all}
geo: {deny: [RU, KP], require_resolution: true}
asn: {allow: [13335, 4294967295]}
rate_limit: {per: ip, requests: 100, window: 1m}
on_deny:
  status: 429
  body: {error: slow, retry: 5}
  headers: {Retry-After: "60"}
)");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->mode, NetworkMode::Monitor);
  EXPECT_EQ(p->inherit, false);
  EXPECT_EQ(p->source, IpFilterSource::RealIp);
  EXPECT_EQ(p->trusted_proxies, std::vector<std::string>{"10.0.0.0/8"});
  ASSERT_TRUE(p->ip);
  EXPECT_EQ(p->ip->deny, std::vector<std::string>{});  // present and empty, not absent
  EXPECT_EQ(p->ip->deny_check, DenyCheckMode::All);
  ASSERT_TRUE(p->geo && p->geo->deny);
  EXPECT_EQ(*p->geo->deny, (std::vector<std::string>{"RU", "KP"}));
  EXPECT_FALSE(p->geo->allow);
  ASSERT_TRUE(p->asn && p->asn->allow);
  EXPECT_EQ(p->asn->allow->back(), 4294967295u);
  ASSERT_TRUE(p->rate_limit);
  EXPECT_EQ(p->rate_limit->per, RateLimitScope::Ip);
  EXPECT_EQ(p->rate_limit->requests, 100u);
  EXPECT_EQ(p->rate_limit->window, "1m");
  EXPECT_FALSE(p->rate_limit->burst);
  ASSERT_TRUE(p->on_deny);
  EXPECT_EQ(p->on_deny->status, 429);
  EXPECT_EQ(p->on_deny->body, boost::json::parse(R"({"error":"slow","retry":5})"));
  EXPECT_EQ(p->on_deny->headers->at("Retry-After"), "60");

  auto empty = read_from_every_source<NetworkPolicy>("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(*empty == NetworkPolicy{});
}

TEST(RootTypes, ScheduleDefaultsOnlyWhenAbsent) {
  auto s = read_from_every_source<Schedule>("cron: 0 9 * * *\nenabled: true\n");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->cron, "0 9 * * *");
  EXPECT_EQ(s->max_attempts, 1);
  EXPECT_EQ(s->retry_backoff_seconds, 60);
  EXPECT_EQ(s->retry_backoff_multiplier, 2.0);
  EXPECT_EQ(s->max_backoff_seconds, 3600);
  EXPECT_FALSE(s->timezone);
  EXPECT_EQ(s->max_concurrency, 1);

  // A null stays none; unknown keys, the run-time ones included, are passed over.
  auto n = read_from_every_source<Schedule>(R"(
cron: 0 9 * * *
enabled: false
max_attempts: ~
retry_backoff_multiplier: 3
run_mode: pinned
max_concurrency: 7
timezone: UTC
)");
  ASSERT_TRUE(n);
  EXPECT_FALSE(n->max_attempts);
  EXPECT_EQ(n->retry_backoff_multiplier, 3.0);
  EXPECT_EQ(n->retry_backoff_seconds, 60);
  EXPECT_FALSE(n->run_mode);
  EXPECT_EQ(n->max_concurrency, 1);
  EXPECT_EQ(n->timezone, "UTC");
}

TEST(RootTypes, InterfaceSettingsReadAlikeEverywhere) {
  // A plain `on` key is the boolean true in the parsed tree, so files quote it.
  auto r = read_from_every_source<InterfaceResponse>(R"(
http_code_on_error: 503
http_code_inherit_error: [Fetch, Fetch]
headers: {X-Count: 5, X-None: ~}
custom_body: '{"ok": true}'
http_code_fallback_strategy: any_action
logs:
  - {"on": success}
  - {"on": error, database: main}
)");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->http_code_on_error, 503);
  EXPECT_EQ(r->http_code_inherit_error->size(), 2u);
  EXPECT_EQ(r->headers->at("X-Count"), boost::json::value(5));
  EXPECT_TRUE(r->headers->at("X-None").is_null());
  EXPECT_EQ(r->custom_body, R"({"ok": true})");
  EXPECT_FALSE(r->http_code_fallback);
  EXPECT_EQ(r->http_code_fallback_strategy, ErrorFallbackStrategy::AnyAction);
  ASSERT_EQ(r->logs->size(), 2u);
  EXPECT_EQ((*r->logs)[0].on, InterfaceLogOn::Success);
  EXPECT_FALSE((*r->logs)[0].database);
  EXPECT_EQ((*r->logs)[1].database, "main");

  auto stream = read_from_every_source<StreamOut>("from: AskModel\n");
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->to, StreamTarget::Channel);
  EXPECT_FALSE(stream->channel);
  auto stream2 =
      read_from_every_source<StreamOut>("from: A\nto: channel\nchannel: [a, b]\nflush_chars: 0\n");
  ASSERT_TRUE(stream2);
  EXPECT_EQ(stream2->channel, boost::json::parse(R"(["a","b"])"));
  EXPECT_EQ(stream2->flush_chars->value, 0u);

  auto tool = read_from_every_source<McpTool>("tool_name: ''\nserver: docs\n");
  ASSERT_TRUE(tool);
  EXPECT_FALSE(tool->enabled);
  EXPECT_EQ(tool->tool_name, "");
  EXPECT_FALSE(tool->description);
  EXPECT_EQ(tool->server, "docs");

  auto contract = read_from_every_source<InterfaceContract>("example: {id: ~, count: 0}\n");
  ASSERT_TRUE(contract);
  EXPECT_FALSE(contract->schema);
  EXPECT_EQ(contract->example, boost::json::parse(R"({"id":null,"count":0})"));

  auto log = read_from_every_source<CustomLog>("level: debug\nbody: true\nheaders: ~\n");
  ASSERT_TRUE(log);
  EXPECT_EQ(log->level, "debug");
  EXPECT_EQ(log->body, true);
  EXPECT_FALSE(log->params);
  EXPECT_FALSE(log->headers);
}

TEST(RootTypes, GlobalAndRootEntriesReadAlikeEverywhere) {
  auto db = read_from_every_source<Database>(R"(
driver: postgres
host: db.local
port: 5432
max_open_conns: 0
timeout: 30s
conn_max_lifetime: 2.5
synchronous: normal
)");
  ASSERT_TRUE(db);
  EXPECT_EQ(db->port, 5432);
  EXPECT_EQ(db->max_open_conns, 0u);
  EXPECT_EQ(db->timeout, boost::json::value("30s"));
  EXPECT_EQ(db->conn_max_lifetime, boost::json::value(2.5));
  EXPECT_FALSE(db->conn_string);

  auto on_error =
      read_from_every_source<OnError>("interface: NotifyOps\nstatus: [500, 502, 500]\n");
  ASSERT_TRUE(on_error);
  EXPECT_EQ(on_error->interface, "NotifyOps");
  EXPECT_EQ(on_error->status, (std::vector<std::uint16_t>{500, 502, 500}));
  EXPECT_FALSE(on_error->max_per_minute);

  auto server = read_from_every_source<McpServer>("title: Docs\ndefault: true\n");
  ASSERT_TRUE(server);
  EXPECT_EQ(server->title, "Docs");
  EXPECT_TRUE(server->default_);
  EXPECT_FALSE(read_from_every_source<McpServer>("{}")->default_);

  auto aws = read_from_every_source<AwsCredential>("region: eu-west-1\nsecret_access_key: s\n");
  ASSERT_TRUE(aws);
  EXPECT_EQ(aws->region, "eu-west-1");
  EXPECT_FALSE(aws->access_key_id);

  // Unknown keys pass in the two records that skip them.
  auto ip = read_from_every_source<IpInfo>(
      "client: 1.2.3.4\nsocket: 10.0.0.1\nforwarded_chain: [1.2.3.4, '']\nClient: x\n");
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->forwarded_chain, (std::vector<std::string>{"1.2.3.4", ""}));
  EXPECT_FALSE(ip->real_ip);
  auto file = read_from_every_source<BatchFile>("filename: a.yml\npath: x\nb64: false\n");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->filename, "a.yml");
  EXPECT_EQ(file->b64, false);
}

TEST(RootTypes, CaptureSettingTriesModeThenWindow) {
  auto mode = read_from_every_source<CaptureSetting>("errors");
  ASSERT_TRUE(mode);
  EXPECT_EQ(std::get<CaptureMode>(*mode), CaptureMode::Errors);
  auto named = read_from_every_source<CaptureSetting>("{errors: ~}");
  ASSERT_TRUE(named);
  EXPECT_EQ(std::get<CaptureMode>(*named), CaptureMode::Errors);
  auto window =
      read_from_every_source<CaptureSetting>("{mode: all, for_minutes: 30, for_runs: 500}");
  ASSERT_TRUE(window);
  EXPECT_EQ(std::get<CaptureWindow>(*window), (CaptureWindow{CaptureMode::All, 30, 500}));
  auto plain_window = read_from_every_source<CaptureSetting>("{mode: all}");
  ASSERT_TRUE(plain_window);
  EXPECT_EQ(std::get<CaptureWindow>(*plain_window), (CaptureWindow{CaptureMode::All, {}, {}}));

  // In YAML a word or a field may be named by its position (integer keys).
  CaptureSetting by_index;
  ASSERT_TRUE(read_yaml_events("{1: ~}", by_index));
  EXPECT_EQ(std::get<CaptureMode>(by_index), CaptureMode::Errors);
  CaptureSetting positional;
  ASSERT_TRUE(read_yaml_events("{0: all, 1: 15}", positional));
  EXPECT_EQ(std::get<CaptureWindow>(positional), (CaptureWindow{CaptureMode::All, 15, {}}));

  const char* untagged = "data did not match any variant of untagged enum CaptureSetting";
  const Case cases[] = {
      {from_json_value<CaptureSetting>, R"(["all", 30, null])", "ok"},
      {from_json_value<CaptureSetting>, R"(["all"])", untagged},
      {from_json_value<CaptureSetting>, R"("full")", untagged},
      {from_json_value<CaptureSetting>, R"("Errors")", untagged},
      {from_json_value<CaptureSetting>, R"({})", untagged},
      {from_json_value<CaptureSetting>, R"({"for_minutes": 30})", untagged},
      {from_json_value<CaptureSetting>, R"({"mode": "all", "for_minutes": -5})", untagged},
      {from_json_value<CaptureSetting>, R"({"mode": "all", "for_minutes": 4294967296})", untagged},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.json), c.expected) << c.json;
}

TEST(RootTypes, KeyListsInDeclarationOrder) {
  const Case cases[] = {
      {from_json_value<NetworkPolicy>, R"({"Mode": 1})",
       "unknown field `Mode`, expected one of `mode`, `inherit`, `source`, `trusted_proxies`, "
       "`ip`, "
       "`geo`, `asn`, `rate_limit`, `on_deny`"},
      {from_json_value<IpRule>, R"({"block": 1})",
       "unknown field `block`, expected one of `allow`, `deny`, `deny_check`"},
      {from_json_value<GeoRule>, R"({"required": 1})",
       "unknown field `required`, expected one of `allow`, `deny`, `require_resolution`"},
      {from_json_value<AsnRule>, R"({"Allow": 1})",
       "unknown field `Allow`, expected one of `allow`, `deny`, `require_resolution`"},
      {from_json_value<RateLimitRule>, R"({"limit": 1})",
       "unknown field `limit`, expected one of `per`, `requests`, `window`, `burst`"},
      {from_json_value<DenyResponse>, R"({"code": 1})",
       "unknown field `code`, expected one of `status`, `body`, `headers`"},
      {from_json_value<InterfaceResponse>, R"({"status": 1})",
       "unknown field `status`, expected one of `http_code_on_error`, `http_code_inherit_error`, "
       "`headers`, `custom_body`, `http_code_fallback`, `http_code_fallback_strategy`, `logs`"},
      {from_json_value<InterfaceLog>, R"({"on": "any", "db": 1})",
       "unknown field `db`, expected `on` or `database`"},
      {from_json_value<StreamOut>, R"({"flush": 1})",
       "unknown field `flush`, expected one of `from`, `to`, `channel`, `flush_ms`, `flush_chars`"},
      {from_json_value<McpTool>, R"({"name": 1})",
       "unknown field `name`, expected one of `enabled`, `tool_name`, `description`, "
       "`list_authorizer`, `server`"},
      {from_json_value<InterfaceContract>, R"({"request_example": 1})",
       "unknown field `request_example`, expected `schema` or `example`"},
      {from_json_value<Database>, R"({"DBName": 1})",
       "unknown field `DBName`, expected one of `driver`, `conn_string`, `user`, `pass`, `host`, "
       "`port`, `dbname`, `params`, `auth_source`, `max_open_conns`, `max_idle_conns`, "
       "`conn_max_lifetime`, `timeout`, `synchronous`"},
      {from_json_value<CaptureWindow>, R"({"mode": "all", "for_hours": 1})",
       "unknown field `for_hours`, expected one of `mode`, `for_minutes`, `for_runs`"},
      {from_json_value<CustomLog>, R"({"lvl": 1})",
       "unknown field `lvl`, expected one of `level`, `body`, `params`, `headers`"},
      {from_json_value<OnError>, R"({"max_per_min": 1})",
       "unknown field `max_per_min`, expected one of `interface`, `status`, `max_per_minute`"},
      {from_json_value<McpServer>, R"({"name": 1})",
       "unknown field `name`, expected one of `title`, `instructions`, `default`"},
      {from_json_value<AwsCredential>, R"({"session_token": 1})",
       "unknown field `session_token`, expected one of `region`, `access_key_id`, "
       "`secret_access_key`"},
      // Required keys, reported after the last entry in declaration order.
      {from_json_value<RateLimitRule>, R"({"window": "1m"})", "missing field `requests`"},
      {from_json_value<StreamOut>, R"({})", "missing field `from`"},
      {from_json_value<InterfaceLog>, R"({"database": "main"})", "missing field `on`"},
      {from_json_value<OnError>, R"({"status": [500]})", "missing field `interface`"},
      {from_json_value<CaptureWindow>, R"({"for_minutes": 30})", "missing field `mode`"},
      {from_json_value<Schedule>, R"({"Cron": "0 9 * * *"})", "missing field `cron`"},
      {from_json_value<Schedule>, R"({"cron": "0 9 * * *"})", "missing field `enabled`"},
      {from_json_value<IpInfo>, R"({"Client": "a", "Socket": "b", "Forwarded_chain": []})",
       "missing field `client`"},
      {from_json_value<IpInfo>, R"({"client": "a", "forwarded_chain": []})",
       "missing field `socket`"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.json), c.expected) << c.json;
}

// Which positions an array may leave off follows from each field's class.
TEST(RootTypes, SequenceFormLengths) {
  const Case cases[] = {
      {from_json_value<NetworkPolicy>, R"([null,null,null,null,null,null,null,null,null])", "ok"},
      {from_json_value<NetworkPolicy>, R"([null])",
       "invalid length 1, expected struct NetworkPolicy with 9 elements"},
      {from_json_value<RateLimitRule>, R"(["ip", 100, "1m", null])", "ok"},
      {from_json_value<RateLimitRule>, R"([null, 100])",
       "invalid length 2, expected struct RateLimitRule with 4 elements"},
      {from_json_value<IpRule>, R"([["1.2.3.4"]])",
       "invalid length 1, expected struct IpRule with 3 elements"},
      {from_json_value<DenyResponse>, R"([404])",
       "invalid length 1, expected struct DenyResponse with 3 elements"},
      {from_json_value<Schedule>, R"(["0 9 * * *", true])", "ok"},
      {from_json_value<Schedule>, R"(["0 9 * * *"])",
       "invalid length 1, expected struct Schedule with 7 elements"},
      {from_json_value<InterfaceResponse>, R"([500])",
       "invalid length 1, expected struct InterfaceResponse with 7 elements"},
      {from_json_value<InterfaceLog>, R"(["any"])",
       "invalid length 1, expected struct InterfaceLog with 2 elements"},
      {from_json_value<StreamOut>, R"([])",
       "invalid length 0, expected struct StreamOut with 5 elements"},
      {from_json_value<StreamOut>, R"(["AskModel"])",
       "invalid length 2, expected struct StreamOut with 5 elements"},
      {from_json_value<McpTool>, R"([])",
       "invalid length 1, expected struct McpTool with 5 elements"},
      {from_json_value<InterfaceContract>, R"([null])",
       "invalid length 1, expected struct InterfaceContract with 2 elements"},
      {from_json_value<Database>, R"(["postgres", "x"])",
       "invalid length 3, expected struct Database with 14 elements"},
      {from_json_value<Database>,
       R"([null,null,null,null,null,null,null,null,null,null,null,null,null])",
       "invalid length 13, expected struct Database with 14 elements"},
      {from_json_value<CaptureWindow>, R"(["all", 30])",
       "invalid length 2, expected struct CaptureWindow with 3 elements"},
      {from_json_value<IpInfo>, R"(["a", "b", []])",
       "invalid length 3, expected struct IpInfo with 6 elements"},
      {from_json_value<IpInfo>, R"(["a", "b", [], null])", "ok"},
      {from_json_value<CustomLog>, R"(["info"])",
       "invalid length 1, expected struct CustomLog with 4 elements"},
      {from_json_value<OnError>, R"(["NotifyOps"])",
       "invalid length 1, expected struct OnError with 3 elements"},
      {from_json_value<McpServer>, R"(["t", "i"])", "ok"},
      {from_json_value<McpServer>, R"(["t"])",
       "invalid length 1, expected struct McpServer with 3 elements"},
      {from_json_value<AwsCredential>, R"([null, "k"])",
       "invalid length 2, expected struct AwsCredential with 3 elements"},
      {from_json_value<BatchFile>, R"([null, null, null])",
       "invalid length 3, expected struct BatchFile with 4 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.json), c.expected) << c.json;
}

TEST(RootTypes, WordListsInDeclarationOrder) {
  const Case cases[] = {
      {from_json_value<NetworkMode>, R"("Enforce")",
       "unknown variant `Enforce`, expected `enforce` or `monitor`"},
      {from_json_value<IpFilterSource>, R"("realip")",
       "unknown variant `realip`, expected one of `client`, `socket`, `real_ip`"},
      {from_json_value<DenyCheckMode>, R"("full")",
       "unknown variant `full`, expected `source` or `all`"},
      {from_json_value<RateLimitScope>, R"("client")", "unknown variant `client`, expected `ip`"},
      {from_json_value<ErrorFallbackStrategy>, R"("Last_Action")",
       "unknown variant `Last_Action`, expected one of `last_action`, `last_action_with_error`, "
       "`any_action`"},
      {from_json_value<InterfaceLogOn>, R"("failure")",
       "unknown variant `failure`, expected one of `error`, `success`, `any`"},
      {from_json_value<StreamTarget>, R"("Channel")",
       "unknown variant `Channel`, expected `channel`"},
      {from_json_value<CaptureMode>, R"("full")",
       "unknown variant `full`, expected one of `off`, `errors`, `all`"},
      {from_json_value<SecretKind>, R"("Vault")",
       "unknown variant `Vault`, expected one of `local`, `vault`, `aws-kms`, `command`"},
      {from_json_value<SecretFormat>, R"("yaml")",
       "unknown variant `yaml`, expected one of `raw`, `equal`, `json`"},
      {from_json_value<Respond>, R"("later")",
       "unknown variant `later`, expected `complete` or `early`"},
      {from_json_value<InterfaceOutput>, R"("web")",
       "unknown variant `web`, expected one of `http`, `cli`, `none`"},
      {from_json_value<SecretKind>, R"("aws-kms")", "ok"},
      {from_json_value<IpFilterSource>, R"({"real_ip": null})", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.json), c.expected) << c.json;
}

// Values whose kinds the declarations fix: widths, texts, free values and lists.
TEST(RootTypes, ValueKinds) {
  const Case cases[] = {
      {from_json_value<DenyResponse>, R"({"status": 65536})",
       "invalid value: integer `65536`, expected u16"},
      {from_json_value<DenyResponse>, R"({"status": "404"})",
       "invalid type: string \"404\", expected u16"},
      {from_json_value<DenyResponse>, R"({"headers": {"Retry-After": 60}})",
       "invalid type: integer `60`, expected a string"},
      {from_json_value<RateLimitRule>, R"({"requests": -1})",
       "invalid value: integer `-1`, expected u64"},
      {from_json_value<RateLimitRule>, R"({"requests": 1, "window": 60})",
       "invalid type: integer `60`, expected a string"},
      {from_json_value<AsnRule>, R"({"deny": ["AS13335"]})",
       "invalid type: string \"AS13335\", expected u32"},
      {from_json_value<GeoRule>, R"({"deny": "RU"})",
       "invalid type: string \"RU\", expected a sequence"},
      {from_json_value<Schedule>,
       R"({"cron": "* * * * *", "enabled": true, "max_attempts": 2147483648})",
       "invalid value: integer `2147483648`, expected i32"},
      {from_json_value<Schedule>,
       R"({"cron": "* * * * *", "enabled": true, "retry_backoff_multiplier": "2"})",
       "invalid type: string \"2\", expected f64"},
      {from_json_value<StreamOut>, R"({"from": "a", "flush_chars": -1})",
       "invalid value: integer `-1`, expected usize"},
      {from_json_value<StreamOut>, R"({"from": "a", "flush_ms": 2.5})",
       "invalid type: floating point `2.5`, expected u64"},
      {from_json_value<StreamOut>, R"({"from": "a", "to": null})",
       "invalid type: null, expected string or map"},
      {from_json_value<McpTool>, R"({"enabled": null})", "invalid type: null, expected a boolean"},
      {from_json_value<McpServer>, R"({"default": null})",
       "invalid type: null, expected a boolean"},
      {from_json_value<IpInfo>, R"({"client": "a", "socket": "b", "forwarded_chain": null})",
       "invalid type: null, expected a sequence"},
      {from_json_value<IpInfo>,
       R"({"client": "a", "socket": "b", "forwarded_chain": [], "asn": 1.5})",
       "invalid type: floating point `1.5`, expected u32"},
      {from_json_value<OnError>, R"({"interface": "a", "status": [500, 70000]})",
       "invalid value: integer `70000`, expected u16"},
      {from_json_value<Database>, R"({"port": 5432.5})",
       "invalid type: floating point `5432.5`, expected u16"},
      {from_json_value<Database>, R"({"timeout": [1], "conn_max_lifetime": false})", "ok"},
      {from_json_value<BatchFile>, R"({"b64": "true"})",
       "invalid type: string \"true\", expected a boolean"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.json), c.expected) << c.json;
}

}  // namespace
}  // namespace corvane::config
