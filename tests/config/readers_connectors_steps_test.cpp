// The settings of the metric, publish, document, agent, SFTP, presigned-URL and dedupe steps: their
// forms in every source, presence rules, value kinds and messages.

#include <gtest/gtest.h>

#include "config/types/action.hpp"
#include "config/types/agent_action.hpp"
#include "config/types/document_operation.hpp"
#include "config/types/emit_metric.hpp"
#include "config/types/mqtt_publish.hpp"
#include "config/types/only_new.hpp"
#include "config/types/s3_generate_presigned_url.hpp"
#include "config/types/sftp.hpp"
#include "config/types/ws_publish.hpp"
#include "readers_connectors_support.hpp"

namespace corvane::config {
namespace {

using namespace connector_tests;

// Checks how settings are read by running tables of rows through check_cases, one optional
// settings type per table. An ok row pairs an input with the JSON text its settings should give;
// an err row pairs it with an error message. The first argument is a mask of sources that can be
// joined with |, so an input gets several rows where YAML text, a YAML tree, JSON text and a JSON
// value answer differently. The last test reads a whole Action through read_in instead, which also
// covers the step from an action's keys to these types. The tests share only constants, so their
// order does not matter.
constexpr const char* kEnumKinds = "expected a leaf for empty enum, otherwise map naming the "
                                   "fields for enum";

// Only `name` is required: an absent `type` becomes counter and is written out, while an absent or
// null `value` or `labels` is left out of the result. An empty `labels` mapping is not the same as
// null and stays as {}. `value` keeps the kind it was given, so "5" stays a text and 5 a number.
TEST(ConnectorStepReading, EmitMetric) {
  // These three messages come from the YAML tree source when `type` is null, a sequence or an
  // empty mapping; they differ only in the kind found and share kEnumKinds as their tail. They are
  // named locals because the rows take plain character pointers, which must stay valid while
  // check_cases runs.
  const std::string leaf_null = std::string("invalid type: unit value, ") + kEnumKinds;
  const std::string leaf_seq = std::string("invalid type: sequence, ") + kEnumKinds;
  const std::string leaf_map = std::string("invalid type: map, ") + kEnumKinds;
  // YAML text takes a plain `type` as a word before any null rule, so a blank gives unknown
  // variant `` and ~ gives unknown variant `~`; the tree has already resolved ~ to null and
  // reports a unit value. In the array form only `type` may be absent at the end. ["hits"]
  // therefore fills `type` with its default, finds no `value` and reports length 2, the same as
  // ["hits", "gauge"]. A null in the `type` slot does not bring the default and is refused.
  check_cases<std::optional<EmitMetric>>({
      ok(kAll, R"({"name": "hits"})", R"({"name":"hits","type":"counter"})"),
      ok(kAll, R"({"name": "lat", "type": "histogram", "value": 0.25, "labels": {"route": "/x"}})",
         R"({"name":"lat","type":"histogram","value":0.25,"labels":{"route":"/x"}})"),
      ok(kAll, R"({"name": "n", "value": null, "labels": null})",
         R"({"name":"n","type":"counter"})"),
      ok(kAll, R"({"name": "n", "value": "5"})", R"({"name":"n","type":"counter","value":"5"})"),
      ok(kAll, R"({"name": "n", "value": 5, "labels": {}})",
         R"({"name":"n","type":"counter","value":5,"labels":{}})"),
      ok(kAll, "null", "null"),
      ok(kYaml, "~", "null"),
      err(kYamlText, R"("null")", R"(invalid type: string "null", expected struct EmitMetric)"),
      err(kAll, R"("hits")", R"(invalid type: string "hits", expected struct EmitMetric)"),
      err(kAll, "{}", "missing field `name`"),
      err(kAll, R"({"name": "n", "metric_type": "gauge"})",
          "unknown field `metric_type`, expected one of `name`, `type`, `value`, `labels`"),
      err(kAll, R"({"name": "n", "labels": ["a"]})", "invalid type: sequence, expected a map"),
      // Text fields: any scalar's text from YAML text only.
      ok(kYamlText, "name: 200", R"({"name":"200","type":"counter"})"),
      err(kYamlTree | kJson, R"({"name": 200})", "invalid type: integer `200`, expected a string"),
      // The metric type: a word, a one-entry mapping or (YAML) a tag.
      ok(kAll, R"({"name": "n", "type": {"gauge": null}})", R"({"name":"n","type":"gauge"})"),
      ok(kYaml, "name: n\ntype: !gauge\n", R"({"name":"n","type":"gauge"})"),
      err(kAll, R"({"name": "n", "type": "Gauge"})",
          "unknown variant `Gauge`, expected one of `counter`, `gauge`, `histogram`"),
      err(kYamlText, "name: n\ntype:\n",
          "unknown variant ``, expected one of `counter`, `gauge`, `histogram`"),
      err(kYamlText, "name: n\ntype: ~\n",
          "unknown variant `~`, expected one of `counter`, `gauge`, `histogram`"),
      err(kYamlTree, "name: n\ntype: ~\n", leaf_null.c_str()),
      err(kJsonValue, R"({"name": "n", "type": null})",
          "invalid type: null, expected string or map"),
      err(kJsonText, R"({"name": "n", "type": null})", "expected value"),
      err(kYamlText, R"({"name": "n", "type": ["gauge"]})",
          "invalid type: sequence, expected a YAML tag starting with '!'"),
      err(kYamlTree, R"({"name": "n", "type": ["gauge"]})", leaf_seq.c_str()),
      err(kJsonValue, R"({"name": "n", "type": ["gauge"]})",
          "invalid type: sequence, expected string or map"),
      err(kJsonText, R"({"name": "n", "type": ["gauge"]})", "expected value"),
      err(kYamlText, R"({"name": "n", "type": {"gauge": null, "counter": null}})",
          "invalid length 2, expected map containing 1 entry"),
      err(kYamlText, R"({"name": "n", "type": {}})",
          "invalid length 0, expected map containing 1 entry"),
      err(kYamlTree, R"({"name": "n", "type": {}})", leaf_map.c_str()),
      err(kJsonValue, R"({"name": "n", "type": {"gauge": null, "counter": null}})",
          "invalid value: map, expected map with a single key"),
      // The sequence form: `type` takes its default when the array ends before it.
      ok(kJson, R"(["hits", "gauge", 3, null])", R"({"name":"hits","type":"gauge","value":3})"),
      err(kJson, R"(["hits"])", "invalid length 2, expected struct EmitMetric with 4 elements"),
      err(kJson, R"(["hits", "gauge"])",
          "invalid length 2, expected struct EmitMetric with 4 elements"),
      err(kJson, "[]", "invalid length 0, expected struct EmitMetric with 4 elements"),
      err(kJson, R"(["hits", "gauge", 3])",
          "invalid length 3, expected struct EmitMetric with 4 elements"),
      err(kJsonValue, R"(["hits", "gauge", 3, null, 1])",
          "invalid length 5, expected fewer elements in array"),
      err(kJsonText, R"(["hits", "gauge", 3, null, 1])", "trailing characters"),
      err(kJsonText, R"(["hits", "gauge", 3, null,])", "trailing comma"),
      err(kJsonValue, R"(["hits", null, 3, null])", "invalid type: null, expected string or map"),
      err(kYaml, R"(["hits", "gauge", 3, null])",
          "invalid type: sequence, expected struct EmitMetric"),
      // Repeated keys.
      err(kYamlText, R"({"name": "a", "name": "b"})", R"(duplicate entry with key "name")"),
      err(kJsonText, R"({"name": "a", "name": "b"})", "duplicate field `name`"),
  });
}

// `channels` must be present but may be null, and that null is written out, whereas a null `data`
// or `retain` disappears. A single name is kept as a text and not wrapped in a list. `retain`
// takes a boolean, a number or a text such as "a|Flag|" and keeps it as given, so no boolean check
// happens while reading.
TEST(ConnectorStepReading, WsPublish) {
  // Unlike several other types here, the array form may stop early: ["c"] is accepted with `data`
  // and `retain` absent, although the message for [] speaks of 3 elements. An array that is too
  // long fails in both JSON sources with different words: the value source counts all 4 elements,
  // while the text source stops at the first surplus one and reports trailing characters.
  check_cases<std::optional<WsPublish>>({
      ok(kAll, R"({"channels": "orders"})", R"({"channels":"orders"})"),
      ok(kAll, R"({"channels": []})", R"({"channels":[]})"),
      ok(kAll, R"({"channels": null})", R"({"channels":null})"),
      ok(kAll, R"({"channels": ["a", "b"], "data": null, "retain": null})",
         R"({"channels":["a","b"]})"),
      ok(kAll, R"({"channels": "c", "retain": "a|Flag|"})",
         R"({"channels":"c","retain":"a|Flag|"})"),
      ok(kAll, R"({"channels": "c", "retain": true})", R"({"channels":"c","retain":true})"),
      ok(kAll, R"({"channels": "c", "data": {"x": 1}, "retain": 1})",
         R"({"channels":"c","data":{"x":1},"retain":1})"),
      err(kAll, R"({"data": 1})", "missing field `channels`"),
      err(kAll, R"({"Channels": "c"})",
          "unknown field `Channels`, expected one of `channels`, `data`, `retain`"),
      err(kJsonText, R"({"channels": "a", "channels": "b"})", "duplicate field `channels`"),
      ok(kJson, R"(["c"])", R"({"channels":"c"})"),
      ok(kJson, R"(["c", {"x": 1}, true])", R"({"channels":"c","data":{"x":1},"retain":true})"),
      err(kJson, "[]", "invalid length 0, expected struct WsPublish with 3 elements"),
      err(kJsonValue, R"(["c", 1, 2, 3])", "invalid length 4, expected fewer elements in array"),
      err(kJsonText, R"(["c", 1, 2, 3])", "trailing characters"),
      err(kAll, "5", "invalid type: integer `5`, expected struct WsPublish"),
      err(kYaml, R"(["c"])", "invalid type: sequence, expected struct WsPublish"),
      ok(kAll, "null", "null"),
  });
}

// `qos` is held to the range of a u8, not to MQTT's levels 0 to 2, so 3 and 255 are read and 256
// and -1 are refused. An integer out of range is an "invalid value"; a fraction, a boolean or a
// quoted number is an "invalid type", since nothing is converted to an integer.
TEST(ConnectorStepReading, MqttPublish) {
  // The array slots are topics, data, qos, retain, so ["t", null, 1] skips `data` and leaves
  // `retain` absent without an error. Only null and absent settings are dropped from the result: a
  // `qos` of 0 and a `retain` of false are still written.
  check_cases<std::optional<MqttPublish>>({
      ok(kAll, R"({"topics": "t", "qos": 2})", R"({"topics":"t","qos":2})"),
      ok(kAll, R"({"topics": "t", "qos": 3})", R"({"topics":"t","qos":3})"),
      ok(kAll, R"({"topics": "t", "qos": 255})", R"({"topics":"t","qos":255})"),
      ok(kAll, R"({"topics": "t", "qos": null, "data": null})", R"({"topics":"t"})"),
      err(kAll, R"({"topics": "t", "qos": 256})", "invalid value: integer `256`, expected u8"),
      err(kYamlTree | kJson, R"({"topics": "t", "qos": -1})",
          "invalid value: integer `-1`, expected u8"),
      err(kYamlText, R"({"topics": "t", "qos": -1})", "invalid value: integer `-1`, expected u8"),
      err(kAll, R"({"topics": "t", "qos": 1.5})",
          "invalid type: floating point `1.5`, expected u8"),
      err(kAll, R"({"topics": "t", "qos": true})", "invalid type: boolean `true`, expected u8"),
      err(kAll, R"({"topics": "t", "qos": "1"})", R"(invalid type: string "1", expected u8)"),
      err(kAll, R"({"qos": 1})", "missing field `topics`"),
      err(kAll, R"({"topics": "t", "x": 1})",
          "unknown field `x`, expected one of `topics`, `data`, `qos`, `retain`"),
      ok(kJson, R"(["t", null, 1])", R"({"topics":"t","qos":1})"),
      ok(kJson, R"([["a", "b"], "raw", 0, false])",
         R"({"topics":["a","b"],"data":"raw","qos":0,"retain":false})"),
      err(kJson, "[]", "invalid length 0, expected struct MqttPublish with 4 elements"),
      err(kJsonValue, R"(["t", null, 1, null, 5])",
          "invalid length 5, expected fewer elements in array"),
      err(kYaml, R"(["t"])", "invalid type: sequence, expected struct MqttPublish"),
      err(kJsonText, R"({"topics": "t", "qos": 1, "qos": 1})", "duplicate field `qos`"),
  });
}

// `filter` and `pipeline` are written as null even when absent, while the other optional settings
// are left out; code comparing results must expect both nulls. `operation` is any text at this
// stage, as "fnd" shows. The bodies keep whatever kind they have: a filter given as JSON text
// stays a text and is not parsed, and `options` may be 5.
TEST(ConnectorStepReading, DocumentOperation) {
  // The result follows the field order of the type, not of the input: `insert` is given before
  // `pipeline` but written after it. An unknown key is reported ahead of missing ones, so `Filter`
  // is named although `collection` is absent too. A first `filter` of null still counts as seen,
  // which makes the second one a duplicate. The array form needs all 9 slots, with nulls for
  // unused ones. An empty value tagged !x counts as an empty mapping, not as null, hence the
  // missing `database`.
  check_cases<std::optional<DocumentOperation>>({
      ok(kAll, R"({"database": "shop", "collection": "orders", "operation": "find"})",
         R"({"database":"shop","collection":"orders","operation":"find","filter":null,)"
         R"("pipeline":null})"),
      ok(kAll, R"({"database": "d", "collection": "c", "operation": "fnd", "filter": null})",
         R"({"database":"d","collection":"c","operation":"fnd","filter":null,"pipeline":null})"),
      ok(kAll, R"({"database": "d", "collection": "c", "operation": "find", "filter": "{\"a\": )"
               R"(1}"})",
         R"({"database":"d","collection":"c","operation":"find","filter":"{\"a\": 1}",)"
         R"("pipeline":null})"),
      ok(kAll,
         R"({"database": "d", "collection": "c", "operation": "x", "insert": [{}], "pipeline": )"
         R"({"a": 1}, "options": 5, "delete": true, "update": {"$set": {"a": 2}}})",
         R"({"database":"d","collection":"c","operation":"x","filter":null,"pipeline":{"a":1},)"
         R"("insert":[{}],"delete":true,"update":{"$set":{"a":2}},"options":5})"),
      err(kJsonText, R"({"database": "d", "filter": null, "filter": {}})",
          "duplicate field `filter`"),
      err(kAll, R"({"collection": "c"})", "missing field `database`"),
      err(kAll, R"({"database": "d", "operation": "find"})", "missing field `collection`"),
      err(kAll, R"({"database": "d", "collection": "c"})", "missing field `operation`"),
      err(kAll, R"({"database": "d", "Filter": {}})",
          "unknown field `Filter`, expected one of `database`, `collection`, `operation`, `filter`,"
          " "
          "`pipeline`, `insert`, `delete`, `update`, `options`"),
      ok(kJson, R"(["d", "c", "find", {"a": 1}, null, null, null, null, null])",
         R"({"database":"d","collection":"c","operation":"find","filter":{"a":1},)"
         R"("pipeline":null})"),
      err(kJson, R"(["d", "c", "find", {"a": 1}, null, null, null, null])",
          "invalid length 8, expected struct DocumentOperation with 9 elements"),
      err(kJsonValue, R"(["d", "c", "find", {"a": 1}, null, null, null, null, null, 1])",
          "invalid length 10, expected fewer elements in array"),
      err(kYaml, R"(["d", "c", "find", {"a": 1}, null, null, null, null, null])",
          "invalid type: sequence, expected struct DocumentOperation"),
      err(kYamlTree | kJson, R"({"database": 5, "collection": "c", "operation": "find"})",
          "invalid type: integer `5`, expected a string"),
      ok(kYamlText, R"({"database": 5, "collection": "c", "operation": "find"})",
         R"({"database":"5","collection":"c","operation":"find","filter":null,"pipeline":null})"),
      ok(kAll, "null", "null"),
      err(kYamlText, "!x\n", "missing field `database`"),
      err(kYamlTree, "!x\n", "missing field `database`"),
  });
}

// `url` and `model` are the only required settings. `tools` must be a list, and a lone name is not
// wrapped into one; an empty list is kept, so it can be told apart from no `tools` at all. `input`
// and `schema` take free-form values, but each header value must be a text.
TEST(ConnectorStepReading, AgentAction) {
  // `max_iterations` is a u32: 0 and 4294967295 pass, and 4294967296, one past the largest, is
  // refused. `temperature` is a floating-point number, so the integer 1 is accepted and comes back
  // as 1.0. `timeout` is a whole number here and "90s" is refused, unlike the SFTP `timeout`,
  // which is a text. The array form needs all 12 slots; 11 are too few even when the last would be
  // null.
  check_cases<std::optional<AgentAction>>({
      ok(kAll, R"({"url": "u", "model": "m"})", R"({"url":"u","model":"m"})"),
      ok(kAll, "null", "null"),
      err(kAll, "{}", "missing field `url`"),
      err(kAll, R"({"url": "u"})", "missing field `model`"),
      err(kAll, R"({"url": "u", "model": "m", "Model": "m"})",
          "unknown field `Model`, expected one of `url`, `model`, `headers`, `system`, `input`, "
          "`tools`, "
          "`mcp`, `schema`, `max_iterations`, `memory`, `temperature`, `timeout`"),
      err(kAll, R"({"Model": "m"})",
          "unknown field `Model`, expected one of `url`, `model`, `headers`, `system`, `input`, "
          "`tools`, "
          "`mcp`, `schema`, `max_iterations`, `memory`, `temperature`, `timeout`"),
      ok(kAll, R"({"url": "u", "model": "m", "max_iterations": 0, "timeout": 90, "temperature": )"
               R"(1})",
         R"({"url":"u","model":"m","max_iterations":0,"temperature":1.0,"timeout":90})"),
      ok(kAll, R"({"url": "u", "model": "m", "max_iterations": 4294967295})",
         R"({"url":"u","model":"m","max_iterations":4294967295})"),
      err(kYamlTree | kJson, R"({"url": "u", "model": "m", "max_iterations": -1})",
          "invalid value: integer `-1`, expected u32"),
      err(kAll, R"({"url": "u", "model": "m", "max_iterations": 4294967296})",
          "invalid value: integer `4294967296`, expected u32"),
      err(kAll, R"({"url": "u", "model": "m", "max_iterations": 2.5})",
          "invalid type: floating point `2.5`, expected u32"),
      err(kAll, R"({"url": "u", "model": "m", "temperature": "hot"})",
          R"(invalid type: string "hot", expected f64)"),
      err(kYamlTree | kJson, R"({"url": "u", "model": "m", "timeout": -5})",
          "invalid value: integer `-5`, expected u64"),
      err(kAll, R"({"url": "u", "model": "m", "timeout": "90s"})",
          R"(invalid type: string "90s", expected u64)"),
      err(kAll, R"({"url": "u", "model": "m", "tools": "Lookup"})",
          R"(invalid type: string "Lookup", expected a sequence)"),
      ok(kAll, R"({"url": "u", "model": "m", "tools": []})",
         R"({"url":"u","model":"m","tools":[]})"),
      err(kYamlTree | kJson, R"({"url": "u", "model": "m", "headers": {"X": 3}})",
          "invalid type: integer `3`, expected a string"),
      err(kAll, R"({"url": "u", "model": "m", "headers": {"X": {"a": 1}}})",
          "invalid type: map, expected a string"),
      err(kAll, R"({"url": "u", "model": "m", "headers": ["X"]})",
          "invalid type: sequence, expected a map"),
      ok(kAll, R"({"url": "u", "model": "m", "headers": {"Authorization": "Bearer k"}, "system": )"
               R"("be brief"})",
         R"({"url":"u","model":"m","headers":{"Authorization":"Bearer k"},"system":"be brief"})"),
      ok(kAll, R"({"url": "u", "model": "m", "input": 42, "schema": null})",
         R"({"url":"u","model":"m","input":42})"),
      ok(kAll, R"({"url": "u", "model": "m", "input": [{"role": "user", "content": "hi"}], )"
               R"("schema": {"type": "object"}})",
         R"({"url":"u","model":"m","input":[{"role":"user","content":"hi"}],)"
         R"("schema":{"type":"object"}})"),
      err(kJsonText, R"({"url": "u", "model": "m", "system": null, "system": "x"})",
          "duplicate field `system`"),
      ok(kJson, R"(["u", "m", null, null, null, null, null, null, null, null, null, null])",
         R"({"url":"u","model":"m"})"),
      err(kJson, R"(["u", "m", null, null, null, null, null, null, null, null, null])",
          "invalid length 11, expected struct AgentAction with 12 elements"),
      err(kJson, "[]", "invalid length 0, expected struct AgentAction with 12 elements"),
      err(kJsonValue, R"(["u", "m", null, null, null, null, null, null, null, null, null, null, )"
                      R"(null])",
          "invalid length 13, expected fewer elements in array"),
      err(kYaml, R"(["u", "m", null, null, null, null, null, null, null, null, null, null])",
          "invalid type: sequence, expected struct AgentAction"),
      err(kAll, R"("u")", R"(invalid type: string "u", expected struct AgentAction)"),
  });
}

// Settings nested in an agent follow the same rules as those at the top: `memory` needs its `key`,
// each `mcp` entry needs its `url`, and unknown keys are reported with the nested type's own list
// of fields. A null `memory` or `mcp` counts as absent, while an empty `mcp` or `only` list is
// kept.
TEST(ConnectorStepReading, AgentMemoryAndMcpServers) {
  // The array form also works inside a mapping, but only from JSON and only with every slot
  // filled: ["s", 5, null, null] is a memory and ["s"] fails with length 1. List entries are not
  // optional, so null is no way to skip one. JSON reports the null itself, while an empty YAML
  // item is taken as an empty mapping and fails on the missing `url`.
  check_cases<std::optional<AgentAction>>({
      ok(kAll, R"({"url": "u", "model": "m", "memory": {"key": "a|body::session|"}, "mcp": []})",
         R"({"url":"u","model":"m","mcp":[],"memory":{"key":"a|body::session|"}})"),
      ok(kAll, R"({"url": "u", "model": "m", "memory": {"key": "s", "window": 80, "ttl": "90d", )"
               R"("namespace": null}})",
         R"({"url":"u","model":"m","memory":{"key":"s","window":80,"ttl":"90d"}})"),
      ok(kAll, R"({"url": "u", "model": "m", "memory": null, "mcp": null})",
         R"({"url":"u","model":"m"})"),
      err(kAll, R"({"url": "u", "model": "m", "memory": {}})", "missing field `key`"),
      err(kAll, R"({"url": "u", "model": "m", "memory": {"Key": "s"}})",
          "unknown field `Key`, expected one of `key`, `window`, `ttl`, `namespace`"),
      err(kAll, R"({"url": "u", "model": "m", "memory": "s"})",
          R"(invalid type: string "s", expected struct AgentMemory)"),
      err(kAll, R"({"url": "u", "model": "m", "memory": {"key": "s", "window": 4294967296}})",
          "invalid value: integer `4294967296`, expected u32"),
      err(kAll, R"({"url": "u", "model": "m", "memory": {"key": "s", "window": 2.5}})",
          "invalid type: floating point `2.5`, expected u32"),
      err(kJson, R"({"url": "u", "model": "m", "memory": {"key": "s", "window": "5"}})",
          R"(invalid type: string "5", expected u32)"),
      ok(kJson, R"({"url": "u", "model": "m", "memory": ["s", 5, null, null]})",
         R"({"url":"u","model":"m","memory":{"key":"s","window":5}})"),
      err(kJson, R"({"url": "u", "model": "m", "memory": ["s"]})",
          "invalid length 1, expected struct AgentMemory with 4 elements"),
      err(kYaml, R"({"url": "u", "model": "m", "memory": ["s", 5, null, null]})",
          "invalid type: sequence, expected struct AgentMemory"),
      // A YAML value under a tag of its own that is empty stands for an empty mapping.
      err(kYaml, "url: u\nmodel: m\nmemory: !x\n", "missing field `key`"),
      ok(kYamlTree, "url: u\nmodel: m\nmcp: !x\n", R"({"url":"u","model":"m","mcp":[]})"),
      err(kAll, R"({"url": "u", "model": "m", "mcp": {"url": "x"}})",
          "invalid type: map, expected a sequence"),
      ok(kAll, R"({"url": "u", "model": "m", "mcp": [{"url": "x", "only": []}, {"url": "y", )"
               R"("headers": {"K": "v"}}]})",
         R"({"url":"u","model":"m","mcp":[{"url":"x","only":[]},)"
         R"({"url":"y","headers":{"K":"v"}}]})"),
      err(kAll, R"({"url": "u", "model": "m", "mcp": [{"only": ["a"]}]})", "missing field `url`"),
      err(kAll, R"({"url": "u", "model": "m", "mcp": [{"url": "x", "only": "a"}]})",
          R"(invalid type: string "a", expected a sequence)"),
      err(kAll, R"({"url": "u", "model": "m", "mcp": [{"url": "x", "uri": "y"}]})",
          "unknown field `uri`, expected one of `url`, `headers`, `only`"),
      err(kAll, R"({"url": "u", "model": "m", "mcp": [5]})",
          "invalid type: integer `5`, expected struct AgentMcpServer"),
      ok(kJson, R"({"url": "u", "model": "m", "mcp": [["x", null, ["search"]]]})",
         R"({"url":"u","model":"m","mcp":[{"url":"x","only":["search"]}]})"),
      err(kJson, R"({"url": "u", "model": "m", "mcp": [["x"]]})",
          "invalid length 1, expected struct AgentMcpServer with 3 elements"),
      err(kJsonValue, R"({"url": "u", "model": "m", "mcp": [["x", null, null, 1]]})",
          "invalid length 4, expected fewer elements in array"),
      err(kJsonText, R"({"url": "u", "model": "m", "mcp": [["x", null, null, 1]]})",
          "trailing characters"),
      err(kYaml, R"({"url": "u", "model": "m", "mcp": [["x", null, null]]})",
          "invalid type: sequence, expected struct AgentMcpServer"),
      err(kYaml, "url: u\nmodel: m\nmcp:\n-\n", "missing field `url`"),
      err(kJson, R"({"url": "u", "model": "m", "mcp": [null]})",
          "invalid type: null, expected struct AgentMcpServer"),
  });
}

// Host, user, operation and path are required; the login and host key settings are all optional to
// the reader, so a result with none of them is valid at this stage. Rules that tie settings
// together are not applied either: an upload without `content` is read without an error.
TEST(ConnectorStepReading, Sftp) {
  // One expected text serves three inputs: the plain mapping, the same keys in reverse order with
  // two nulls added, and the array form. They must all give identical settings.
  const char* four = R"({"host":"h","user":"u","operation":"get","path":"/in"})";
  // Values are checked as they are met, before missing fields are looked for: {"host": "h",
  // "port": 65536} reports the port although three required fields are absent. Missing fields are
  // then named in field order, so `user` comes before `path`. YAML text turns an unquoted
  // `timeout` of 30 into "30", where JSON refuses the integer. In the array form `operation` is
  // the tenth of 14 slots, so six nulls stand between the user and "get".
  check_cases<std::optional<Sftp>>({
      ok(kAll, R"({"host": "h", "user": "u", "operation": "get", "path": "/in"})", four),
      ok(kAll,
         R"({"path": "/in", "operation": "get", "user": "u", "host": "h", "port": null, )"
         R"("accept_any_host_key": null})", four),
      ok(kAll, "null", "null"),
      err(kAll, "{}", "missing field `host`"),
      err(kAll, R"({"host": "h", "user": "u", "path": "/in"})", "missing field `operation`"),
      err(kAll, R"({"host": "h", "operation": "get"})", "missing field `user`"),
      err(kAll, R"({"host": "h", "Host": "h"})",
          "unknown field `Host`, expected one of `host`, `port`, `user`, `password`, `private_key`,"
          " "
          "`private_key_passphrase`, `host_key`, `accept_any_host_key`, `timeout`, `operation`, "
          "`path`, "
          "`to`, `content`, `encoding`"),
      ok(kAll, R"({"host": "h", "port": 65535, "user": "u", "operation": "upload", "path": "/p", )"
               R"("encoding": "hex"})",
         R"({"host":"h","port":65535,"user":"u","operation":"upload","path":"/p",)"
         R"("encoding":"hex"})"),
      err(kAll, R"({"host": "h", "port": 65536})", "invalid value: integer `65536`, expected u16"),
      err(kYamlTree | kJson, R"({"host": "h", "port": -1})",
          "invalid value: integer `-1`, expected u16"),
      err(kAll, R"({"host": "h", "port": 22.5})",
          "invalid type: floating point `22.5`, expected u16"),
      err(kJson, R"({"host": "h", "timeout": 30})",
          "invalid type: integer `30`, expected a string"),
      ok(kYamlText, "{host: h, user: u, operation: get, path: /p, timeout: 30}",
         R"({"host":"h","user":"u","timeout":"30","operation":"get","path":"/p"})"),
      err(kJson, R"({"host": "h", "accept_any_host_key": "yes"})",
          R"(invalid type: string "yes", expected a boolean)"),
      ok(kYamlText, "{host: h, user: u, operation: get, path: /p, accept_any_host_key: TRUE}",
         R"({"host":"h","user":"u","accept_any_host_key":true,"operation":"get","path":"/p"})"),
      err(kYamlTree, "{host: h, accept_any_host_key: yes}",
          R"(invalid type: string "yes", expected a boolean)"),
      err(kJsonText, R"({"host": "h", "password": null, "password": "x"})",
          "duplicate field `password`"),
      ok(kJson,
         R"(["h", null, "u", null, null, null, null, null, null, "get", "/in", null, null, null])",
         four),
      err(kJson, R"(["h", null, "u", null, null, null, null, null, null, "get", "/in", null, )"
                 R"(null])",
          "invalid length 13, expected struct Sftp with 14 elements"),
      err(kJson, "[]", "invalid length 0, expected struct Sftp with 14 elements"),
      err(kYaml, R"(["h", null, "u", null, null, null, null, null, null, "get", "/in", null, null,)"
                 R"( null])",
          "invalid type: sequence, expected struct Sftp"),
      err(kAll, R"("host")", R"(invalid type: string "host", expected struct Sftp)"),
  });
}

// A boolean of these settings is a plain true or false in any letter case; YAML's other words
// (yes, on, no, off, y, n) are texts there, and booleans only under !!bool.
TEST(ConnectorStepReading, BooleansAreTrueOrFalseUnlessTagged) {
  // The tag decides, not the word: `yes` alone is a text and fails, while `!!bool yes` is true.
  // Quotes make even 'true' a text, and 1 stays an integer, so neither is accepted. Each row runs
  // on both YAML sources because they must agree on this.
  check_cases<std::optional<OnlyNew>>({
      ok(kYaml, "{key: k, skip_when_empty: True}", R"({"key":"k","skip_when_empty":true})"),
      ok(kYaml, "{key: k, skip_when_empty: fALSE}", R"({"key":"k","skip_when_empty":false})"),
      ok(kYaml, "{key: k, skip_when_empty: !!bool yes}", R"({"key":"k","skip_when_empty":true})"),
      ok(kYaml, "{key: k, skip_when_empty: !!bool Off}", R"({"key":"k","skip_when_empty":false})"),
      err(kYaml, "{key: k, skip_when_empty: yes}",
          R"(invalid type: string "yes", expected a boolean)"),
      err(kYaml, "{key: k, skip_when_empty: On}", R"(invalid type: string "On", expected a boolean)"),
      err(kYaml, "{key: k, skip_when_empty: no}", R"(invalid type: string "no", expected a boolean)"),
      err(kYaml, "{key: k, skip_when_empty: OFF}",
          R"(invalid type: string "OFF", expected a boolean)"),
      err(kYaml, "{key: k, skip_when_empty: y}", R"(invalid type: string "y", expected a boolean)"),
      err(kYaml, "{key: k, skip_when_empty: 'true'}",
          R"(invalid type: string "true", expected a boolean)"),
      err(kYaml, "{key: k, skip_when_empty: 1}", "invalid type: integer `1`, expected a boolean"),
  });
  // The same rule is checked on a second type, so that it is seen to hold for booleans in general
  // and not just for `skip_when_empty`.
  check_cases<std::optional<Sftp>>({
      ok(kYaml, "{host: h, user: u, operation: get, path: /p, accept_any_host_key: !!bool on}",
         R"({"host":"h","user":"u","accept_any_host_key":true,"operation":"get","path":"/p"})"),
      err(kYaml, "{host: h, user: u, operation: get, path: /p, accept_any_host_key: Yes}",
          R"(invalid type: string "Yes", expected a boolean)"),
  });
}

// Eight settings are required and two, `operation` and `json_path`, are optional, yet the two are
// written differently when absent: `operation` is left out and `json_path` appears as null.
// Required means present, not filled, so an empty `access_key_id` is accepted.
TEST(ConnectorStepReading, S3GeneratePresignedUrl) {
  // The eight required settings as an object left open on purpose: the closing brace is added by
  // `plain` or by `with`, which lets further keys be appended.
  const char* eight =
      R"({"bucket": "b", "file_key": "f", "expiration_secs": 60, "endpoint": "e", "region": "r", )"
      R"("access_key_id": "", "secret_access_key": "s", "key": "k")";
  const std::string plain = std::string(eight) + "}";
  // Appends one or more entries and closes the object. The result is a new string, which the
  // callers store in locals so that the pointers passed to the rows stay valid.
  auto with = [&](const char* extra) { return std::string(eight) + ", " + extra + "}"; };
  const std::string op_null = with(R"("operation": null)");
  const std::string op_put = with(R"("operation": "PUT", "json_path": ".file_url")");
  // The first `operation` is null, which shows that a null still marks the key as seen. The rows
  // use this input with the text sources only, where the repeated key is still there to be
  // noticed.
  const std::string op_twice = with(R"("operation": null, "operation": "put")");
  // Expected for three inputs: `operation` absent, `operation` null, and the array form with null
  // in its first and last slots.
  const char* written =
      R"({"bucket":"b","file_key":"f","expiration_secs":60,"endpoint":"e","region":"r",)"
      R"("access_key_id":"","secret_access_key":"s","key":"k","json_path":null})";
  // `expiration_secs` covers the whole u64 range, from 0 to 18446744073709551615, and the largest
  // value must come back digit for digit, which a detour through a floating-point number would not
  // allow. No limit on the lifetime is applied while reading. The array form starts with
  // `operation`, so the bucket is in the second slot, and dropping the final null gives length 9
  // and an error.
  check_cases<std::optional<S3GeneratePresignedURL>>({
      ok(kAll, plain.c_str(), written),
      ok(kAll, op_null.c_str(), written),
      ok(kAll, op_put.c_str(),
         R"({"operation":"PUT","bucket":"b","file_key":"f","expiration_secs":60,"endpoint":"e",)"
         R"("region":"r","access_key_id":"","secret_access_key":"s","key":"k",)"
         R"("json_path":".file_url"})"),
      err(kJsonText, op_twice.c_str(), "duplicate field `operation`"),
      err(kYamlText, op_twice.c_str(), R"(duplicate entry with key "operation")"),
      ok(kAll, R"({"bucket": "b", "file_key": "f", "expiration_secs": 18446744073709551615, )"
               R"("endpoint": "e", "region": "r", "access_key_id": "a", "secret_access_key": "s", )"
               R"("key": "k"})",
         R"({"bucket":"b","file_key":"f","expiration_secs":18446744073709551615,"endpoint":"e",)"
         R"("region":"r","access_key_id":"a","secret_access_key":"s","key":"k","json_path":null})"),
      err(kAll, R"({"bucket": "b", "file_key": "f", "expiration_secs": 60, "access_key_id": "a"})",
          "missing field `endpoint`"),
      err(kAll, R"({"file_key": "f", "ttl": 60})",
          "unknown field `ttl`, expected one of `operation`, `bucket`, `file_key`, "
          "`expiration_secs`, `endpoint`, "
          "`region`, `access_key_id`, `secret_access_key`, `key`, `json_path`"),
      err(kAll, R"({"Key": "k"})",
          "unknown field `Key`, expected one of `operation`, `bucket`, `file_key`, "
          "`expiration_secs`, `endpoint`, "
          "`region`, `access_key_id`, `secret_access_key`, `key`, `json_path`"),
      err(kAll, "{}", "missing field `bucket`"),
      ok(kAll, R"({"bucket": "b", "file_key": "f", "expiration_secs": 0, "endpoint": "e", )"
               R"("region": "r", "access_key_id": "a", "secret_access_key": "s", "key": "k"})",
         R"({"bucket":"b","file_key":"f","expiration_secs":0,"endpoint":"e","region":"r",)"
         R"("access_key_id":"a","secret_access_key":"s","key":"k","json_path":null})"),
      err(kYamlTree | kJson, R"({"bucket": "b", "expiration_secs": -1})",
          "invalid value: integer `-1`, expected u64"),
      err(kAll, R"({"bucket": "b", "expiration_secs": 1.5})",
          "invalid type: floating point `1.5`, expected u64"),
      err(kAll, R"({"bucket": "b", "expiration_secs": "3600"})",
          R"(invalid type: string "3600", expected u64)"),
      err(kAll, R"({"bucket": "b", "expiration_secs": true})",
          "invalid type: boolean `true`, expected u64"),
      err(kYamlTree | kJson, R"({"operation": 1})", "invalid type: integer `1`, expected a string"),
      ok(kJson, R"([null, "b", "f", 60, "e", "r", "", "s", "k", null])", written),
      err(kJson, R"([null, "b", "f", 60, "e", "r", "", "s", "k"])",
          "invalid length 9, expected struct S3GeneratePresignedURL with 10 elements"),
      err(kJson, "[]", "invalid length 0, expected struct S3GeneratePresignedURL with 10 elements"),
      err(kJsonValue, R"([null, "b", "f", 60, "e", "r", "", "s", "k", null, 1])",
          "invalid length 11, expected fewer elements in array"),
      err(kJsonText, R"([null, "b", "f", 60, "e", "r", "", "s", "k", null, 1])",
          "trailing characters"),
      err(kYaml, R"([null, "b", "f", 60, "e", "r", "", "s", "k", null])",
          "invalid type: sequence, expected struct S3GeneratePresignedURL"),
      ok(kAll, "null", "null"),
      err(kAll, R"("x")", R"(invalid type: string "x", expected struct S3GeneratePresignedURL)"),
  });
}

// `key` is the only required setting; it may be empty but not null. Every other setting treats
// null as absent, while an explicit `skip_when_empty` of false is kept and written. `ttl` is just
// a text to the reader: "whenever" passes, so its meaning as a duration is not checked here.
TEST(ConnectorStepReading, OnlyNew) {
  // An unquoted `ttl` of 30 splits the sources: YAML text still has the characters and gives "30",
  // while the YAML tree and JSON already hold an integer and refuse it. In the array form a null
  // in the second slot fails as a null `key`, not as a wrong length, because all 5 slots are
  // there.
  check_cases<std::optional<OnlyNew>>({
      ok(kAll, "null", "null"),
      ok(kYaml, "~", "null"),
      err(kAll, "{}", "missing field `key`"),
      ok(kAll, R"({"key": "orders"})", R"({"key":"orders"})"),
      ok(kAll, R"({"id": ".id", "key": "orders", "ttl": "30d"})",
         R"({"id":".id","key":"orders","ttl":"30d"})"),
      ok(kAll, R"({"key": "", "skip_when_empty": false, "namespace": null})",
         R"({"key":"","skip_when_empty":false})"),
      ok(kAll, R"({"key": "k", "skip_when_empty": null, "ttl": "whenever"})",
         R"({"key":"k","ttl":"whenever"})"),
      err(kAll, R"({"key": "k", "Key": "k"})",
          "unknown field `Key`, expected one of `id`, `key`, `namespace`, `ttl`, "
          "`skip_when_empty`"),
      err(kAll, R"({"Key": "k"})",
          "unknown field `Key`, expected one of `id`, `key`, `namespace`, `ttl`, "
          "`skip_when_empty`"),
      ok(kYamlText, "key: k\nttl: 30\n", R"({"key":"k","ttl":"30"})"),
      err(kYamlTree, "key: k\nttl: 30\n", "invalid type: integer `30`, expected a string"),
      err(kJson, R"({"key": "k", "ttl": 30})", "invalid type: integer `30`, expected a string"),
      err(kJson, R"({"key": null})", "invalid type: null, expected a string"),
      err(kJson, R"({"key": "k", "skip_when_empty": "false"})",
          R"(invalid type: string "false", expected a boolean)"),
      err(kJsonText, R"({"id": null, "key": "k", "id": ".id"})", "duplicate field `id`"),
      ok(kJson, R"([".id", "orders", null, "30d", false])",
         R"({"id":".id","key":"orders","ttl":"30d","skip_when_empty":false})"),
      err(kJson, R"([".id", "orders", null, "30d"])",
          "invalid length 4, expected struct OnlyNew with 5 elements"),
      err(kJson, "[]", "invalid length 0, expected struct OnlyNew with 5 elements"),
      err(kJson, R"([".id", null, null, null, null])", "invalid type: null, expected a string"),
      err(kJsonValue, R"([".id", "orders", null, "30d", false, 1])",
          "invalid length 6, expected fewer elements in array"),
      err(kYaml, R"([".id", "orders", null, "30d", false])",
          "invalid type: sequence, expected struct OnlyNew"),
      err(kAll, R"("orders")", R"(invalid type: string "orders", expected struct OnlyNew)"),
  });
}

// Under an action's keys the null forms of YAML (nothing, ~, null, Null, NULL) give no settings.
TEST(ConnectorStepReading, NullValuesUnderActionKeysGiveNoSettings) {
  // Covers each spelling of null at least once, with a blank value for the remaining keys. An
  // action key whose settings are optional belongs in this text and in the check below.
  const char* yaml =
      "emit_metric:\nws_publish: ~\nmqtt_publish: null\ndocument_operation: Null\nagent: NULL\n"
      "sftp:\nonly_new:\nstate:\ncode:\ndiscover:\ncommand:\nemail:\ngoogle:\naws:\n"
      "wait_for_callback:\n";
  // Both YAML sources are run because they find nulls in different ways; the trace names the
  // source in a failure.
  for (unsigned source : {kYamlText, kYamlTree}) {
    SCOPED_TRACE(source_name(source_of(source)));
    auto action = read_in<Action>(source, yaml);
    // Stops the test on a read error, since the next check looks inside the result.
    ASSERT_TRUE(action) << action.error();
    // Every member must be empty; a single one holding settings makes the whole condition true. A
    // failure does not say which one it was.
    EXPECT_FALSE(action->emit_metric || action->ws_publish || action->mqtt_publish ||
                 action->document_operation || action->agent || action->sftp || action->only_new ||
                 action->state || action->code || action->discover || action->command ||
                 action->email || action->google || action->aws || action->wait_for_callback);
  }
  // Quoting turns null into an ordinary text, so this must fail instead of giving no settings.
  auto quoted = read_in<Action>(kYamlText, "emit_metric: 'null'\n");
  ASSERT_FALSE(quoted);
  // The message starts with the action key that failed and ends with the position of the value:
  // `emit_metric:` takes 12 columns and the space one more, so the opening quote is at column 14.
  EXPECT_EQ(quoted.error(),
            "emit_metric: invalid type: string \"null\", expected struct EmitMetric "
            "at line 1 column 14");
}

}  // namespace
}  // namespace corvane::config
