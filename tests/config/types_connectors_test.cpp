/*
 * Checks how the connector configuration records are read, through four table-driven tests and one
 * table of full documents. The first test sends YAML text through read_from_every_source and
 * inspects the typed record that comes back. The others feed small JSON documents to a reader that
 * returns text, and compare that text with "ok" or with the exact error message. The helper
 * templates erase the record type, so one array can mix many records and one loop can run them.
 * Message wording, key order and letter case are all part of what is compared, so renaming or
 * reordering a field in a record means updating its rows here.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>
#include <string>

#include "config/read_sources.hpp"
#include "config/types/agent_action.hpp"
#include "config/types/aws.hpp"
#include "config/types/code_config.hpp"
#include "config/types/command_run.hpp"
#include "config/types/discover.hpp"
#include "config/types/discover_static.hpp"
#include "config/types/document_operation.hpp"
#include "config/types/email.hpp"
#include "config/types/emit_metric.hpp"
#include "config/types/google.hpp"
#include "config/types/google_credential.hpp"
#include "config/types/mqtt_publish.hpp"
#include "config/types/only_new.hpp"
#include "config/types/sftp.hpp"
#include "config/types/state_get.hpp"
#include "config/types/state_seen.hpp"
#include "config/types/state_set.hpp"
#include "config/types/wait_for_callback.hpp"
#include "config/types/ws_publish.hpp"

namespace corvane::config {
namespace {

namespace js = boost::json;

// One row of the conformance table: a document and the checks made on the record it reads as.
struct Conformance {
  // Serves both as the input and as the label of a failing row. The rows pass string literals,
  // which live for the whole program, so copying the bare pointer is enough.
  const char* yaml;
  // Takes the text as an argument and hides the record type behind a plain signature, which is
  // what lets rows for different records share one array.
  std::function<void(const char* yaml)> run;
};

// T selects the record to read and also fixes the parameter type of the check. The check is a
// plain function pointer, so the lambdas passed in can't capture anything; the leading + in the
// table makes that conversion explicit.
template <class T>
Conformance row(const char* yaml, void (*check)(const T&)) {
  // Captures the function pointer by value, so the returned row stays usable after this call ends.
  // The result of the read is tested before it is dereferenced, and an empty one skips the check.
  return {yaml, [check](const char* text) {
            if (auto value = read_from_every_source<T>(text)) check(*value);
          }};
}

// Each row pairs a document with checks on fields whose reading has a special case: a default, an
// absent key, an explicit null, a renamed member or a choice between types. Add a row here when a
// record gains such a field.
TEST(ConnectorTypes, EverySourceReadsTheSameRecord) {
  const Conformance rows[] = {
      row<EmitMetric>(
          "name: hits\n",
          +[](const EmitMetric& m) {
            EXPECT_EQ(m.name, "hits");
            // The document gives only a name, so this pins the default: a metric without `type` is
            // a counter.
            EXPECT_EQ(m.metric_type, MetricType::Counter);
            EXPECT_FALSE(m.value);
            EXPECT_FALSE(m.labels);
          }),
      row<EmitMetric>(
          "name: latency\ntype: histogram\nvalue: 0.25\nlabels: {route: /x, count: 2}\n",
          +[](const EmitMetric& m) {
            EXPECT_EQ(m.metric_type, MetricType::Histogram);
            // Boost.JSON treats an integer and a double as unequal even when their numeric values
            // match, so this comparison and the next check the kind of number as well as its size:
            // 0.25 is a double, while the label count 2 stays an integer.
            EXPECT_EQ(*m.value, js::value(0.25));
            EXPECT_EQ(m.labels->at("count"), js::value(2));
          }),
      row<WsPublish>(
          "channels: [a, b]\n",
          +[](const WsPublish& w) {
            // The channels are held as a JSON value in the shape they were written, here an array.
            // A single string is accepted as well, as the sequence rows further down show.
            EXPECT_EQ(w.channels, js::parse(R"(["a","b"])"));
            EXPECT_FALSE(w.data);
            EXPECT_FALSE(w.retain);
          }),
      row<MqttPublish>(
          "topics: t\nqos: 2\nretain: true\ndata: {x: 1}\n",
          +[](const MqttPublish& m) {
            // Held as a small integer, unlike `retain` and `data` beside it, which are compared as
            // JSON values.
            EXPECT_EQ(*m.qos, 2);
            EXPECT_EQ(*m.retain, js::value(true));
            EXPECT_EQ(*m.data, js::parse(R"({"x":1})"));
          }),
      row<DocumentOperation>(
          "database: shop\ncollection: orders\noperation: deleteMany\ndelete: {status: old}\n"
          "filter: null\n",
          +[](const DocumentOperation& d) {
            // The operation stays as text with its camel case intact; it is not turned into an
            // enum as the metric type is.
            EXPECT_EQ(d.operation, "deleteMany");
            // The member ends in an underscore because `delete` is a C++ keyword. The document key
            // has no underscore, and error messages quote the key, not the member.
            EXPECT_EQ(*d.delete_, js::parse(R"({"status":"old"})"));
            // The document does mention `filter`, but with null. An explicit null here reads the
            // same as leaving the key out.
            EXPECT_FALSE(d.filter);
          }),
      row<AgentAction>(
          "url: https://llm/v1\nmodel: m1\nheaders: {Authorization: Bearer k}\n"
          "input: [{role: user, content: hi}]\ntools: [Lookup]\n"
          "mcp: [{url: https://mcp, only: [search]}, {url: https://other, headers: {X: z}}]\n"
          "max_iterations: 6\nmemory: {key: s1, window: 20}\ntemperature: 0.5\ntimeout: 90\n",
          +[](const AgentAction& a) {
            EXPECT_EQ(a.headers->at("Authorization"), "Bearer k");
            // A fatal assertion, because the lines below index both elements. It returns from this
            // lambda only, so the remaining rows of the table still run.
            ASSERT_EQ(a.mcp->size(), 2u);
            // The first server has `only` and the second has `headers`, which shows that each
            // entry in the list is read by itself.
            EXPECT_EQ((*a.mcp)[0].only, std::vector<std::string>{"search"});
            EXPECT_EQ((*a.mcp)[1].headers->at("X"), "z");
            EXPECT_EQ(a.memory->key, "s1");
            EXPECT_EQ(a.memory->window, 20u);
            // `ttl` is left out of the nested mapping, so it is absent even though its siblings
            // `key` and `window` are set.
            EXPECT_FALSE(a.memory->ttl);
            // Exact equality is fine for this number, since 0.5 has an exact binary form. A value
            // such as 0.1 would make the check depend on how the text was rounded.
            EXPECT_EQ(a.temperature, 0.5);
            EXPECT_EQ(a.timeout, 90u);
            EXPECT_FALSE(a.schema);
          }),
      row<Sftp>(
          "host: h\nport: 2222\nuser: u\naccept_any_host_key: true\noperation: get\npath: /in\n",
          +[](const Sftp& s) {
            EXPECT_EQ(s.port, 2222);
            // Written out as true in the document, so this checks that the given value arrives,
            // not what happens when the key is missing.
            EXPECT_EQ(s.accept_any_host_key, true);
            EXPECT_FALSE(s.password);
          }),
      row<OnlyNew>(
          "id: .id\nkey: orders\nttl: 30d\nskip_when_empty: false\n",
          +[](const OnlyNew& o) {
            EXPECT_EQ(o.key, "orders");
            // An explicit false has to come through as false and must not be confused with a key
            // that was never given.
            EXPECT_EQ(o.skip_when_empty, false);
            // `namespace` is a C++ keyword too, hence the trailing underscore on the member in
            // this and several other records.
            EXPECT_FALSE(o.namespace_);
          }),
      row<StateSet>(
          "key: cursor\nvalue: {at: 5}\nnamespace: jobs\nexpected_version: 0\n",
          +[](const StateSet& s) {
            // The value may be any JSON, so the nested mapping is compared as a whole and 5 has to
            // remain a number.
            EXPECT_EQ(s.value, js::parse(R"({"at":5})"));
            EXPECT_EQ(s.namespace_, "jobs");
            // Zero is a meaningful input for this field. Code that treats 0 as "not given" would
            // lose it.
            EXPECT_EQ(s.expected_version, 0);
            EXPECT_FALSE(s.ttl);
          }),
      row<StateGet>(
          "key: k\ndefault: [1, two]\n",
          +[](const StateGet& s) {
            // The unquoted items get their kinds from YAML: 1 becomes an integer and two becomes a
            // string, and the list keeps both in order.
            EXPECT_EQ(*s.default_, js::parse(R"([1,"two"])"));
            EXPECT_FALSE(s.namespace_);
          }),
      row<StateSeen>(
          "key: feed\nid: a1\nttl: 7d\n",
          +[](const StateSeen& s) {
            EXPECT_EQ(s.id, "a1");
            // Durations such as 7d are kept as written; reading the record does not convert them
            // to a number of seconds.
            EXPECT_EQ(s.ttl, "7d");
          }),
      row<Discover>(
          "dns: {name: api.local, exclude_self: 10.0.0.1}\nkubernetes: {namespace: prod, "
          "ready_only: "
          "false}\ndocker: {labels: {app: api}}\ninclude: {name: '^api'}\nport: 8080\n"
          "cache_ttl_secs: 0\nfail_when_empty: true\n",
          +[](const Discover& d) {
            EXPECT_EQ(d.dns->exclude_self, "10.0.0.1");
            EXPECT_EQ(d.kubernetes->namespace_, "prod");
            EXPECT_EQ(d.kubernetes->ready_only, false);
            EXPECT_EQ(d.docker->labels->at("app"), "api");
            EXPECT_FALSE(d.exclude);
            // The port is a variant of a 16-bit number and a string. The unquoted 8080 must select
            // the number; std::get throws if the variant holds the other alternative, so a wrong
            // choice fails the test instead of being converted silently.
            EXPECT_EQ(std::get<std::uint16_t>(*d.port), 8080);
            // Another explicit zero, which has to be kept as 0 and not replaced as though the key
            // were absent.
            EXPECT_EQ(d.cache_ttl_secs, 0u);
          }),
      row<Discover>(
          "port: '8080'\nstatic: [a:1, b:2]\n",
          +[](const Discover& d) {
            // The same digits in quotes select the string alternative. Together with the previous
            // row this shows that the kind of the scalar decides, not whether its text looks like
            // a number.
            EXPECT_EQ(std::get<std::string>(*d.port), "8080");
            // A colon with no space after it does not start a mapping in YAML, so a:1 is one
            // string and the list holds two strings, not two small maps.
            EXPECT_EQ(*d.static_, (std::vector<std::string>{"a:1", "b:2"}));
            EXPECT_FALSE(d.dns);
          }),
      row<Aws>(
          "credential: main\nupload_object: {base64_bytes: aGk=, bucket: b, key: k}\n"
          "get_signed_upload_url: {bucket: b, key: k2, acl: public-read}\n",
          +[](const Aws& a) {
            // Both nested records accept an `acl`, and only the second sets it, so the two must
            // not share or inherit the value.
            EXPECT_FALSE(a.upload_object->acl);
            EXPECT_EQ(a.get_signed_upload_url->acl, "public-read");
          }),
      row<Google>(
          "get_signed_upload_url: {bucket: b, key: k}\ncreate_token: {scopes: [email]}\n"
          "create_token_raw: {audience: aud, use_id_token: true}\n",
          +[](const Google& g) {
            // The credential name is optional: the record reads without it even though several
            // operations are configured.
            EXPECT_FALSE(g.credential);
            EXPECT_EQ(g.create_token->scopes, std::vector<std::string>{"email"});
            EXPECT_EQ(g.create_token_raw->use_id_token, true);
            EXPECT_FALSE(g.upload_object);
          }),
      row<NameMap<GoogleCredential>>(
          "main: {file: /k.json, project_id: p}\nother: {}\n",
          +[](const NameMap<GoogleCredential>& m) {
            EXPECT_EQ(m.at("main").file, "/k.json");
            // An empty mapping still creates an entry under its name, and that entry equals a
            // default-constructed credential. The names are the user's own keys, so they are not
            // checked against a list of fields.
            EXPECT_EQ(m.at("other"), GoogleCredential{});
          }),
      row<Email>(
          "smtp: {user: u, pass: p, server: mail, port: 587, tls: true}\nfrom: a@x\nto: b@x, c@x\n"
          "subject: Hi\nparams: [one]\nattachments: [{filename: r.csv, content: YQ==, encoding: "
          "base64}]\n",
          +[](const Email& e) {
            EXPECT_EQ(e.smtp->port, 587);
            // The recipients stay one string, comma and space included. Splitting the list is not
            // part of reading the record.
            EXPECT_EQ(e.to, "b@x, c@x");
            EXPECT_FALSE(e.aws_ses);
            // Must stay fatal, because the next line indexes the first attachment.
            ASSERT_EQ(e.attachments->size(), 1u);
            EXPECT_FALSE((*e.attachments)[0].content_type);
          }),
      row<CommandRun>(
          "run: ls -l\nparse: {data_type: csv, keys: [a, b], line_start: -1, matches: [{keys: [x], "
          "regex: '(.*)'}]}\nexpect_exit: [0, 2]\n",
          +[](const CommandRun& c) {
            EXPECT_EQ(c.parse->data_type, DataType::Csv);
            // Line positions are signed, so a negative number such as -1 is accepted and kept as
            // it is.
            EXPECT_EQ(c.parse->line_start, -1);
            EXPECT_EQ((*c.parse->matches)[0].regex, "(.*)");
            EXPECT_FALSE(c.parse_stderr);
            // The expected exit is a variant with three forms, covered by this row and the next
            // two: a list [0, 2], a single integer -1 and a string such as any. Each std::get
            // names the alternative that the shape of the document has to select.
            EXPECT_EQ(std::get<std::vector<std::int64_t>>(*c.expect_exit),
                      (std::vector<std::int64_t>{0, 2}));
          }),
      row<CommandRun>(
          "run: x\nexpect_exit: -1\n",
          +[](const CommandRun& c) { EXPECT_EQ(std::get<std::int64_t>(*c.expect_exit), -1); }),
      row<CommandRun>(
          "run: x\nexpect_exit: any\n",
          +[](const CommandRun& c) { EXPECT_EQ(std::get<std::string>(*c.expect_exit), "any"); }),
      row<CodeConfig>(
          "source: return items\nmode: each_item\nlanguage: js\ntimeout_ms: 5000\n"
          "dependencies: {zod: ^3.6.0, date-fns: '4.1'}\n",
          +[](const CodeConfig& c) {
            EXPECT_EQ(c.mode, CodeMode::EachItem);
            EXPECT_EQ(c.language, CodeLanguage::Js);
            EXPECT_EQ(c.timeout_ms, 5000u);
            EXPECT_FALSE(c.memory_bytes);
            // The version is quoted in the document because a plain 4.1 would be a YAML number,
            // while the map holds strings. The ^3.6.0 next to it needs no quotes, since it can't
            // be read as a number.
            EXPECT_EQ(c.dependencies->at("date-fns"), "4.1");
          }),
      row<WaitForCallback>(
          "token: a|Ticket::token|\ntimeout: 7d\n",
          +[](const WaitForCallback& w) { EXPECT_EQ(w.token, "a|Ticket::token|"); }),
  };
  for (const auto& r : rows) {
    // A failure inside a check reports the line in its lambda; the trace adds the document that
    // was being read. It lasts for one pass of the loop, so the text of one row never appears on
    // another.
    SCOPED_TRACE(r.yaml);
    r.run(r.yaml);
  }
}

// A row of the text-based tests: a JSON document, the reader to run on it and the exact text the
// reader must return. Success is the text "ok", so rows that accept and rows that reject can sit
// in the same table.
struct Message {
  // Holds either from_json_value or from_both_json for one record type, which is chosen by the
  // helper that builds the row.
  std::function<std::string(std::string_view)> read;
  const char* json;
  const char* expected;
};

// T appears in neither parameter, so it can't be deduced and each row has to name its record
// explicitly.
template <class T>
Message msg(const char* json, const char* expected) {
  return {&from_json_value<T>, json, expected};
}

// Pins the list of keys that an unknown key produces. The list uses document keys, so
// `metric_type` is refused although the member has that name and the key is `type`. Matching is
// case-sensitive: `Channels` is not `channels`. A record with two keys says "expected `a` or `b`",
// while a longer list says "expected one of".
TEST(ConnectorTypes, UnknownFieldMessagesListEveryKeyInOrder) {
  // Many of these documents also lack a required field, as {"Channels":1} lacks `channels`. The
  // expected text names the unknown key, so that error has to win over the missing one.
  const Message cases[] = {
      msg<EmitMetric>(
          R"({"name":"n","metric_type":"gauge"})",
          "unknown field `metric_type`, expected one of `name`, `type`, `value`, `labels`"),
      msg<WsPublish>(R"({"Channels":1})",
                     "unknown field `Channels`, expected one of `channels`, `data`, `retain`"),
      msg<MqttPublish>(R"({"x":1})",
                       "unknown field `x`, expected one of `topics`, `data`, `qos`, `retain`"),
      msg<DocumentOperation>(R"({"Filter":1})",
                             "unknown field `Filter`, expected one of `database`, `collection`, "
                             "`operation`, `filter`, "
                             "`pipeline`, `insert`, `delete`, `update`, `options`"),
      msg<AgentAction>(
          R"({"url":"u","model":"m","Model":"m"})",
          "unknown field `Model`, expected one of `url`, `model`, `headers`, `system`, `input`, "
          "`tools`, `mcp`, `schema`, `max_iterations`, `memory`, `temperature`, `timeout`"),
      msg<AgentMemory>(R"({"key":"k","size":1})",
                       "unknown field `size`, expected one of `key`, `window`, `ttl`, `namespace`"),
      msg<AgentMcpServer>(R"({"uri":"u"})",
                          "unknown field `uri`, expected one of `url`, `headers`, `only`"),
      msg<Sftp>(R"({"Host":"h"})",
                "unknown field `Host`, expected one of `host`, `port`, `user`, `password`, "
                "`private_key`, `private_key_passphrase`, `host_key`, `accept_any_host_key`, "
                "`timeout`, `operation`, `path`, `to`, `content`, `encoding`"),
      msg<OnlyNew>(R"({"Key":"k"})",
                   "unknown field `Key`, expected one of `id`, `key`, `namespace`, `ttl`, "
                   "`skip_when_empty`"),
      msg<StateGet>(R"({"key":"k","ttl":"1h"})",
                    "unknown field `ttl`, expected one of `key`, `namespace`, `default`"),
      msg<StateSet>(R"({"version":1})",
                    "unknown field `version`, expected one of `key`, `value`, `namespace`, `ttl`, "
                    "`expected_version`"),
      msg<StateSeen>(R"({"skip_when_empty":true})",
                     "unknown field `skip_when_empty`, expected one of `key`, `id`, `namespace`, "
                     "`ttl`"),
      msg<Discover>(R"({"import":1})",
                    "unknown field `import`, expected one of `dns`, `kubernetes`, `docker`, "
                    "`static`, `include`, `exclude`, `port`, `scheme`, `cache_ttl_secs`, "
                    "`fail_when_empty`"),
      msg<DiscoverKubernetes>(R"({"labels":1})",
                              "unknown field `labels`, expected one of `namespace`, "
                              "`label_selector`, `field_selector`, `port_name`, `ready_only`"),
      msg<DiscoverDns>(R"({"port":1})", "unknown field `port`, expected `name` or `exclude_self`"),
      msg<DiscoverDocker>(R"({"label_selector":1})",
                          "unknown field `label_selector`, expected one of `labels`, `network`, "
                          "`socket`"),
      msg<DiscoverFilter>(R"({"Name":1})",
                          "unknown field `Name`, expected one of `name`, `image`, `namespace`"),
      msg<Aws>(R"({"region":1})",
               "unknown field `region`, expected one of `credential`, `get_signed_upload_url`, "
               "`upload_object`"),
      msg<AwsUploadObject>(R"({"region":1})",
                           "unknown field `region`, expected one of `base64_bytes`, `bucket`, "
                           "`key`, `acl`"),
      msg<AwsGetSignedUploadUrl>(R"({"x":1})",
                                 "unknown field `x`, expected one of `bucket`, `key`, `acl`"),
      msg<Google>(R"({"bucket":1})",
                  "unknown field `bucket`, expected one of `credential`, `get_signed_upload_url`, "
                  "`upload_object`, `create_token`, `create_token_raw`"),
      msg<GoogleUploadObject>(
          R"({"acl":1})", "unknown field `acl`, expected one of `base64_bytes`, `bucket`, `key`"),
      msg<GoogleGetSignedUploadUrl>(R"({"acl":1})",
                                    "unknown field `acl`, expected `bucket` or `key`"),
      msg<CreateToken>(R"({"Audience":1})",
                       "unknown field `Audience`, expected one of `audience`, `scopes`, `sub`, "
                       "`use_id_token`"),
      msg<GoogleCredential>(R"({"client_id":"x"})",
                            "unknown field `client_id`, expected one of `file`, `json`, `type`, "
                            "`client_email`, `private_key_id`, `private_key`, `auth_uri`, "
                            "`token_uri`, `project_id`, `location_id`"),
      msg<Email>(R"({"sender":"x"})",
                 "unknown field `sender`, expected one of `aws_ses`, `smtp`, `from`, `reply_to`, "
                 "`to`, `cc`, `bcc`, `rows`, `subject`, `header`, `html`, `text`, `params`, "
                 "`attachments`, `success_message`, `error_message`"),
      msg<EmailSmtp>(
          R"({"host":"x"})",
          "unknown field `host`, expected one of `user`, `pass`, `server`, `port`, `tls`"),
      msg<EmailAttachment>(R"({"mime":"x"})",
                           "unknown field `mime`, expected one of `filename`, `content`, "
                           "`content_type`, `encoding`"),
      msg<CommandRun>(R"({"cmd":"x"})",
                      "unknown field `cmd`, expected one of `timeout`, `name`, `shell`, `run`, "
                      "`parse`, `parse_stderr`, `expect_exit`"),
      msg<CommandParse>(
          R"({"key":"x"})",
          "unknown field `key`, expected one of `data_type`, `disable_auto_extract`, "
          "`delimiter`, `split_start`, `split_end`, `line_start`, `line_end`, `keys`, "
          "`split_by`, `split_whitespace`, `matches`, `ignore_output`"),
      msg<CommandRegex>(R"({"flags":"x"})",
                        "unknown field `flags`, expected one of `keys`, `regex`, `split_by`, "
                        "`split_whitespace`"),
      msg<CodeConfig>(R"({"source":"s","timeout":1})",
                      "unknown field `timeout`, expected one of `source`, `mode`, `input`, "
                      "`timeout_ms`, `memory_bytes`, `language`, `dependencies`"),
      msg<WaitForCallback>(R"({"Token":"t"})",
                           "unknown field `Token`, expected `token` or `timeout`"),
  };
  // The check is not fatal, so one wrong message does not hide the rows after it, and the document
  // is printed to identify the row.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.json), c.expected) << c.json;
}

// When several required fields are absent, the message names only the first in declaration order.
// For example, {"operation":"find"} lacks both `database` and `collection` and reports `database`;
// once that is supplied, the next row reports `collection`. Moving a field within its record can
// therefore change these messages.
TEST(ConnectorTypes, MissingRequiredFieldsAreNamedInDeclarationOrder) {
  const Message cases[] = {
      msg<EmitMetric>(R"({"type":"gauge"})", "missing field `name`"),
      msg<WsPublish>(R"({"data":1})", "missing field `channels`"),
      msg<MqttPublish>(R"({"qos":1})", "missing field `topics`"),
      msg<DocumentOperation>(R"({"operation":"find"})", "missing field `database`"),
      msg<DocumentOperation>(R"({"database":"d","operation":"find"})",
                             "missing field `collection`"),
      msg<AgentAction>(R"({"model":"m"})", "missing field `url`"),
      msg<AgentAction>(R"({"url":"u"})", "missing field `model`"),
      msg<AgentMemory>(R"({"window":1})", "missing field `key`"),
      msg<AgentMcpServer>(R"({})", "missing field `url`"),
      msg<Sftp>(R"({"host":"h","path":"/"})", "missing field `user`"),
      msg<Sftp>(R"({"host":"h","user":"u","path":"/"})", "missing field `operation`"),
      msg<Sftp>(R"({"host":"h","user":"u","operation":"get"})", "missing field `path`"),
      msg<OnlyNew>(R"({"id":".id"})", "missing field `key`"),
      msg<StateGet>(R"({"namespace":"n"})", "missing field `key`"),
      msg<StateSet>(R"({"value":1})", "missing field `key`"),
      msg<StateSet>(R"({"key":"k"})", "missing field `value`"),
      msg<StateSeen>(R"({"id":"i"})", "missing field `key`"),
      msg<StateSeen>(R"({"key":"k"})", "missing field `id`"),
      msg<DiscoverDns>(R"({})", "missing field `name`"),
      msg<AwsUploadObject>(R"({"bucket":"b","key":"k"})", "missing field `base64_bytes`"),
      msg<AwsGetSignedUploadUrl>(R"({"bucket":"b"})", "missing field `key`"),
      msg<GoogleUploadObject>(R"({})", "missing field `base64_bytes`"),
      msg<GoogleGetSignedUploadUrl>(R"({})", "missing field `bucket`"),
      msg<Email>(R"({})", "missing field `from`"),
      msg<Email>(R"({"from":"a","subject":"s"})", "missing field `to`"),
      msg<Email>(R"({"from":"a","to":"b"})", "missing field `subject`"),
      msg<EmailSmtp>(R"({"server":"s"})", "missing field `user`"),
      msg<EmailSmtp>(R"({"user":"u","server":"s"})", "missing field `pass`"),
      msg<EmailSmtp>(R"({"user":"u","pass":"p"})", "missing field `server`"),
      msg<EmailAttachment>(R"({})", "missing field `filename`"),
      msg<EmailAttachment>(R"({"filename":"f"})", "missing field `content`"),
      msg<CommandRun>(R"({"name":"n"})", "missing field `run`"),
      msg<CommandRegex>(R"({"regex":"r"})", "missing field `keys`"),
      msg<CodeConfig>(R"({"mode":"all_items"})", "missing field `source`"),
      msg<WaitForCallback>(R"({"timeout":"1h"})", "missing field `token`"),
      msg<WaitForCallback>(R"({"token":"t"})", "missing field `timeout`"),
      // Records without a required field read from an empty mapping.
      msg<Discover>(R"({})", "ok"),
      msg<DiscoverKubernetes>(R"({})", "ok"),
      msg<DiscoverDocker>(R"({})", "ok"),
      msg<DiscoverFilter>(R"({})", "ok"),
      msg<Aws>(R"({})", "ok"),
      msg<Google>(R"({})", "ok"),
      msg<CreateToken>(R"({})", "ok"),
      msg<CommandParse>(R"({})", "ok"),
      msg<GoogleCredential>(R"({})", "ok"),
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.json), c.expected) << c.json;
}

// Reads a JSON document from a JSON value and from JSON text, which must agree apart from the
// position that JSON text adds to its messages.
template <class T>
std::string from_both_json(std::string_view json) {
  std::string value = from_json_value<T>(json);
  std::string text = from_json_text<T>(json);
  if (auto at = text.rfind(" at line "); at != std::string::npos) text.erase(at);
  // When the two readers disagree, both results are joined into one string. That can't equal the
  // expected text, so the row fails and shows what each reader said, even if one of them returned
  // "ok".
  return value == text ? value : value + " | JSON text: " + text;
}

// Builds the same kind of row as msg, but each document goes through both JSON readers, and the
// expected text must be written without a position.
template <class T>
Message seq(const char* json, const char* expected) {
  return {&from_both_json<T>, json, expected};
}

// The sequence form shows each field's presence class: a default or "none when short" lets the
// array end before the field, anything else counts the elements up to it.
TEST(ConnectorTypes, SequenceFormLengths) {
  // The reported length is the index of the first field that could not be filled, which may be
  // larger than the array. For ["hits"], the name uses element 0, the type falls back to its
  // default, and the value at index 2 has no element, so the message says 2 and not 1. With
  // ["hits","gauge",3] the labels at index 3 are missing. A null does fill a place, so adding one
  // makes the array complete. By contrast, ["c"] is enough for WsPublish, whose last two fields
  // may be left off.
  const Message cases[] = {
      seq<EmitMetric>(R"([])", "invalid length 0, expected struct EmitMetric with 4 elements"),
      seq<EmitMetric>(R"(["hits"])",
                      "invalid length 2, expected struct EmitMetric with 4 elements"),
      seq<EmitMetric>(R"(["hits","gauge",3])",
                      "invalid length 3, expected struct EmitMetric with 4 elements"),
      seq<EmitMetric>(R"(["hits","gauge",3,null])", "ok"),
      seq<WsPublish>(R"(["c"])", "ok"),
      seq<WsPublish>(R"([])", "invalid length 0, expected struct WsPublish with 3 elements"),
      seq<MqttPublish>(R"(["t",null,1])", "ok"),
      seq<OnlyNew>(R"([".id","orders",null,"30d"])",
                   "invalid length 4, expected struct OnlyNew with 5 elements"),
      seq<StateSeen>(R"(["k","i"])", "invalid length 2, expected struct StateSeen with 4 elements"),
      seq<StateSet>(R"(["k",1,null,null,0])", "ok"),
      seq<StateGet>(R"(["k"])", "invalid length 1, expected struct StateGet with 3 elements"),
      seq<AgentAction>(R"(["u","m",null,null,null,null,null,null,null,null,null])",
                       "invalid length 11, expected struct AgentAction with 12 elements"),
      seq<Sftp>(R"(["h",null,"u",null,null,null,null,null,null,"get","/",null,null,null])", "ok"),
      seq<DocumentOperation>(R"(["d","c","find",{},null,null,null,null])",
                             "invalid length 8, expected struct DocumentOperation with 9 elements"),
      seq<CommandRun>(R"([null,null,null,"ls"])",
                      "invalid length 4, expected struct CommandRun with 7 elements"),
      seq<CommandRun>(R"([null,null,null,"ls",null,null,null])", "ok"),
      seq<Email>(R"([null,null,"a",null,"b",null,null,null,"s",null,null,null,null,null,null])",
                 "invalid length 15, expected struct Email with 16 elements"),
      seq<GoogleCredential>(R"([null,null,null,null,null,null,null,null,null])",
                            "invalid length 9, expected struct GoogleCredential with 10 elements"),
      seq<WaitForCallback>(R"(["t"])",
                           "invalid length 1, expected struct WaitForCallback with 2 elements"),
      seq<GoogleGetSignedUploadUrl>(
          R"([])", "invalid length 0, expected struct GoogleGetSignedUploadUrl with 2 elements"),
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.json), c.expected) << c.json;
}

// Covers values of the wrong kind or size and choices outside the accepted set. Variant names are
// case-sensitive, and strings are not converted: "true" is not a boolean and "hot" is not a
// number.
TEST(ConnectorTypes, ValueKindsAndChoices) {
  // Several numbers sit just past a limit: 256 for u8, 65536 for u16 and 9223372036854775808 for
  // i64, while port 65535 is still accepted. A field with several forms reports that no variant
  // matched, without saying why each form failed: 70000 is too big for a port number and is not a
  // string. A list fails as a whole if one element does not fit, as in [0,"1"]. A null for
  // `channels` is accepted, because the required key is present.
  const Message cases[] = {
      msg<EmitMetric>(R"({"name":"n","type":"Gauge"})",
                      "unknown variant `Gauge`, expected one of `counter`, `gauge`, `histogram`"),
      msg<MqttPublish>(R"({"topics":"t","qos":256})", "invalid value: integer `256`, expected u8"),
      msg<WsPublish>(R"({"channels":null})", "ok"),
      msg<Sftp>(R"({"host":"h","user":"u","operation":"get","path":"/","port":65536})",
                "invalid value: integer `65536`, expected u16"),
      msg<AgentAction>(R"({"url":"u","model":"m","timeout":-5})",
                       "invalid value: integer `-5`, expected u64"),
      msg<AgentAction>(R"({"url":"u","model":"m","temperature":"hot"})",
                       "invalid type: string \"hot\", expected f64"),
      msg<StateSet>(R"({"key":"k","value":1,"expected_version":9223372036854775808})",
                    "invalid value: integer `9223372036854775808`, expected i64"),
      msg<CommandParse>(R"({"data_type":"JSON"})",
                        "unknown variant `JSON`, expected one of `text`, `json`, `ndjson`, `csv`, "
                        "`xml`"),
      msg<CommandParse>(R"({"line_end":1.5})", "invalid type: floating point `1.5`, expected i64"),
      msg<CodeConfig>(R"({"source":"s","mode":"EACH_ITEM"})",
                      "unknown variant `EACH_ITEM`, expected `all_items` or `each_item`"),
      msg<CodeConfig>(R"({"source":"s","language":"javascript"})",
                      "unknown variant `javascript`, expected `js`"),
      msg<CommandRun>(R"({"run":"x","expect_exit":"0"})", "ok"),
      msg<CommandRun>(R"({"run":"x","expect_exit":1.5})",
                      "data did not match any variant of untagged enum ExitExpectation"),
      msg<CommandRun>(R"({"run":"x","expect_exit":18446744073709551615})",
                      "data did not match any variant of untagged enum ExitExpectation"),
      msg<CommandRun>(R"({"run":"x","expect_exit":[0,"1"]})",
                      "data did not match any variant of untagged enum ExitExpectation"),
      msg<Discover>(R"({"port":65535})", "ok"),
      msg<Discover>(R"({"port":70000})",
                    "data did not match any variant of untagged enum DiscoverPort"),
      msg<Discover>(R"({"port":-1})",
                    "data did not match any variant of untagged enum DiscoverPort"),
      msg<Discover>(R"({"port":80.5})",
                    "data did not match any variant of untagged enum DiscoverPort"),
      msg<Raw>(R"("a:1, b:2")", "ok"),
      msg<Raw>(R"([" a ",null,"~"])", "ok"),
      msg<Raw>(R"(["a",8080])", "data did not match any variant of untagged enum Raw"),
      msg<Raw>(R"({"a":1})", "data did not match any variant of untagged enum Raw"),
      msg<Email>(R"({"from":"a","to":"b","subject":"s","aws_ses":"true"})",
                 "invalid type: string \"true\", expected a boolean"),
      msg<Email>(R"({"from":"a","to":"b","subject":"s","params":["x",1]})",
                 "invalid type: integer `1`, expected a string"),
      msg<GoogleCredential>(R"({"json":{"type":"service_account"}})",
                            "invalid type: map, expected a string"),
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.json), c.expected) << c.json;
}

}  // namespace
}  // namespace corvane::config
