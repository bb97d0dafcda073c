// Service discovery settings: the `discover` block with its backends, filters, port and static
// member list.

#include <gtest/gtest.h>

#include "config/types/discover.hpp"
#include "readers_connectors_support.hpp"

namespace corvane::config {
namespace {

using namespace connector_tests;
using OptDiscover = std::optional<Discover>;

// Runs tables of small JSON and YAML inputs through the readers of the `discover` block and its
// nested records. A row gives the sources it holds for, the input, and either the JSON written
// back or the error text without a position; check_cases takes such a table for one record type.
// The type is an optional record, so a bare null is legal input and stays apart from an empty
// record. Where the JSON and YAML readers disagree, the same input appears in several rows with
// different sources. The block as a whole comes first, then the members with rules of their own,
// then the backends and filters.
constexpr const char* kDiscoverKeys =
    "unknown field `import`, expected one of `dns`, `kubernetes`, `docker`, `static`, `include`, "
    "`exclude`, `port`, `scheme`, `cache_ttl_secs`, `fail_when_empty`";

// Covers the rules of the outer record: all ten members are optional, unknown keys are refused,
// and key names are case-sensitive, so `Static` fails although `static` is known. A member set to
// null counts as unset and is not written back, while an empty text, a zero and a false are real
// values and are written.
TEST(DiscoverReading, Block) {
  // The JSON sequence form fills members in the order in which the unknown-field message lists
  // them: in the ten-entry row, index 3 is `static`, 6 is `port` and 9 is `fail_when_empty`. It
  // needs an entry for each member, so nine nulls fail while ten give an empty block. With eleven,
  // the value tree reports the length and JSON text stops at the surplus entry. A repeated
  // `scheme` is refused even though the first one is null, so a reader must remember that a key
  // was seen and not just whether it holds a value.
  check_cases<OptDiscover>({
      ok(kAll, "{}", "{}"),
      ok(kAll, "null", "null"),
      ok(kAll, R"({"dns": {"name": "api"}, "kubernetes": {}})",
         R"({"dns":{"name":"api"},"kubernetes":{}})"),
      ok(kAll, R"({"include": {"name": "^api"}, "scheme": "https"})",
         R"({"include":{"name":"^api"},"scheme":"https"})"),
      ok(kAll, R"({"scheme": "", "dns": null, "static": null, "port": null})", R"({"scheme":""})"),
      ok(kAll, R"({"cache_ttl_secs": 0, "fail_when_empty": false})",
         R"({"cache_ttl_secs":0,"fail_when_empty":false})"),
      err(kJson, R"({"cache_ttl_secs": -1})", "invalid value: integer `-1`, expected u64"),
      err(kAll, R"({"cache_ttl_secs": "10"})", R"(invalid type: string "10", expected u64)"),
      err(kJson, R"({"fail_when_empty": "true"})",
          R"(invalid type: string "true", expected a boolean)"),
      err(kYamlTree | kJson, R"({"scheme": 5})", "invalid type: integer `5`, expected a string"),
      ok(kYamlText, R"({"scheme": 5})", R"({"scheme":"5"})"),
      err(kAll, R"({"import": 1})", kDiscoverKeys),
      err(kAll, R"({"Static": 1})",
          "unknown field `Static`, expected one of `dns`, `kubernetes`, `docker`, `static`, "
          "`include`, "
          "`exclude`, `port`, `scheme`, `cache_ttl_secs`, `fail_when_empty`"),
      err(kJsonText, R"({"scheme": null, "scheme": "https"})", "duplicate field `scheme`"),
      ok(kJson, "[null, null, null, null, null, null, null, null, null, null]", "{}"),
      ok(kJson, R"([null, null, null, ["a:1"], null, null, 80, "http", 5, true])",
         R"({"static":["a:1"],"port":80,"scheme":"http","cache_ttl_secs":5,)"
         R"("fail_when_empty":true})"),
      err(kJson, "[null, null, null, null, null, null, null, null, null]",
          "invalid length 9, expected struct Discover with 10 elements"),
      err(kJsonValue, "[null, null, null, null, null, null, null, null, null, null, null]",
          "invalid length 11, expected fewer elements in array"),
      err(kJsonText, "[null, null, null, null, null, null, null, null, null, null, null]",
          "trailing characters"),
      err(kYaml, "[null, null, null, null, null, null, null, null, null, null]",
          "invalid type: sequence, expected struct Discover"),
      err(kAll, R"("dns")", R"(invalid type: string "dns", expected struct Discover)"),
      // Nested records: their own names in messages; YAML reads an empty value under a tag as an
      // empty mapping.
      err(kYaml, R"({"dns": ["api"]})", "invalid type: sequence, expected struct DiscoverDns"),
      err(kYaml, "dns: !x\n", "missing field `name`"),
      ok(kYaml, "docker: !x\n", R"({"docker":{}})"),
  });
}

// The port is tried as a number and then accepted as a text, and if neither fits the message names
// the whole choice instead of the offending kind. That is why a negative number, a fraction, a
// boolean, a map and a list share one error text.
TEST(DiscoverReading, PortIsANumberOrAText) {
  // The number form covers 0 to 65535, both ends included. The range does not apply to texts:
  // 65536 fails as a number, but "65536" in quotes is kept, since a text is not parsed here. This
  // also lets an expression such as the SERVICE_PORT one pass through unchanged. A float is
  // refused even when it is whole, as 8080.0 shows. An empty YAML value leaves the port unset.
  check_cases<OptDiscover>({
      ok(kAll, R"({"port": 8080})", R"({"port":8080})"),
      ok(kAll, R"({"port": 0})", R"({"port":0})"),
      ok(kAll, R"({"port": 65535})", R"({"port":65535})"),
      ok(kAll, R"({"port": "8080"})", R"({"port":"8080"})"),
      ok(kAll, R"({"port": "65536"})", R"({"port":"65536"})"),
      ok(kAll, R"({"port": "a|cx_var::SERVICE_PORT->default(8080)|"})",
         R"({"port":"a|cx_var::SERVICE_PORT->default(8080)|"})"),
      ok(kYaml, "port: abc\n", R"({"port":"abc"})"),
      err(kAll, R"({"port": 65536})",
          "data did not match any variant of untagged enum DiscoverPort"),
      err(kAll, R"({"port": -1})", "data did not match any variant of untagged enum DiscoverPort"),
      err(kAll, R"({"port": 80.5})",
          "data did not match any variant of untagged enum DiscoverPort"),
      err(kAll, R"({"port": 8080.0})",
          "data did not match any variant of untagged enum DiscoverPort"),
      err(kAll, R"({"port": true})",
          "data did not match any variant of untagged enum DiscoverPort"),
      err(kAll, R"({"port": {"a": 1}})",
          "data did not match any variant of untagged enum DiscoverPort"),
      err(kAll, R"({"port": [80]})",
          "data did not match any variant of untagged enum DiscoverPort"),
      ok(kYaml, "port:\n", "{}"),
      ok(kYamlText, "port: NULL\n", "{}"),
  });
}

// One text is kept as written; a list drops its nulls and has its entries trimmed; then empty
// entries and the null words "~" and "null" are dropped, for both forms.
TEST(DiscoverReading, StaticMembersAreCleaned) {
  // The order of the cleaning steps shows in the results. In the long mixed row the null entry
  // goes first, trimming turns " ~ " into "~", and then "", "~" and "null" are dropped, leaving
  // a:1, NULL, Null and b:2. The single text " ~ " is not trimmed, so it does not match a null
  // word and stays. The match is case-sensitive, hence "NULL" in quotes survives. A list cleaned
  // down to nothing is written as [], which differs from null, where the member is left out.
  check_cases<OptDiscover>({
      ok(kAll, R"({"static": "a:1, b:2"})", R"({"static":["a:1, b:2"]})"),
      ok(kAll, R"({"static": " a:1 "})", R"({"static":[" a:1 "]})"),
      ok(kAll, R"({"static": [" a:1 "]})", R"({"static":["a:1"]})"),
      ok(kAll, R"({"static": " ~ "})", R"({"static":[" ~ "]})"),
      ok(kAll, R"({"static": " null "})", R"({"static":[" null "]})"),
      ok(kAll, R"({"static": [" ~ ", " null "]})", R"({"static":[]})"),
      ok(kAll, R"({"static": [" a:1 ", null, "", " ~ ", "null", "NULL", "Null", "b:2"]})",
         R"({"static":["a:1","NULL","Null","b:2"]})"),
      ok(kAll, R"({"static": ""})", R"({"static":[]})"),
      ok(kAll, R"({"static": "~"})", R"({"static":[]})"),
      ok(kAll, R"({"static": "null"})", R"({"static":[]})"),
      ok(kAll, R"({"static": []})", R"({"static":[]})"),
      ok(kAll, R"({"static": null})", "{}"),
      // Unicode white space is trimmed too: a no-break space and an ideographic space.
      ok(kAll, "{\"static\": [\"\\u00a0a:1\\u3000\", \"\\u2003\"]}", R"({"static":["a:1"]})"),
      // A list keeps its order and its repeats, and does not split at commas.
      ok(kAll, R"({"static": ["b:2", "a:1, c:3", "b:2"]})",
         R"({"static":["b:2","a:1, c:3","b:2"]})"),
      // Unquoted YAML null words in a list are null entries; quoted they are texts.
      ok(kYaml, "static: [a:1, ~, null, NULL, Null, '', 'Null']\n", R"({"static":["a:1","Null"]})"),
      ok(kYaml, "static:\n", "{}"),
      ok(kYamlText, "static: ~\n", "{}"),
      err(kAll, R"({"static": 8080})", "data did not match any variant of untagged enum Raw"),
      err(kAll, R"({"static": true})", "data did not match any variant of untagged enum Raw"),
      err(kAll, R"({"static": {"a": "b"}})", "data did not match any variant of untagged enum Raw"),
      err(kAll, R"({"static": ["a:1", 8080]})",
          "data did not match any variant of untagged enum Raw"),
      err(kAll, R"({"static": ["a:1", ["b:2"]]})",
          "data did not match any variant of untagged enum Raw"),
      // An unquoted YAML scalar that reads as a number or a boolean is not a text here.
      err(kYaml, "static: [true]\n", "data did not match any variant of untagged enum Raw"),
      err(kYaml, "static: 10.5\n", "data did not match any variant of untagged enum Raw"),
  });
}

// All five members of this record are optional, so `{}` is a complete backend that turns
// Kubernetes discovery on with nothing set, whereas null means that there is no backend. The two
// must stay distinct when written back.
TEST(DiscoverReading, KubernetesBackend) {
  // The positional JSON row maps to namespace, label_selector, field_selector, port_name and
  // ready_only; its null in third place leaves field_selector out of the output. The word `yes`
  // depends on the reader: YAML text takes it as true for a boolean member, while the YAML tree
  // already holds it as a string and refuses it. An empty label_selector is kept, not treated as
  // unset.
  check_cases<std::optional<DiscoverKubernetes>>({
      ok(kAll, "{}", "{}"),
      ok(kAll, "null", "null"),
      ok(kAll, R"({"namespace": null, "ready_only": null})", "{}"),
      ok(kAll, R"({"ready_only": false, "label_selector": ""})",
         R"({"label_selector":"","ready_only":false})"),
      err(kJsonText, R"({"namespace": null, "namespace": "prod"})", "duplicate field `namespace`"),
      err(kJson, R"({"ready_only": "true"})", R"(invalid type: string "true", expected a boolean)"),
      err(kYamlTree, "ready_only: yes\n", R"(invalid type: string "yes", expected a boolean)"),
      ok(kYamlText, "ready_only: yes\n", R"({"ready_only":true})"),
      err(kJson, R"({"port_name": 5})", "invalid type: integer `5`, expected a string"),
      err(kAll, R"({"labels": {}})",
          "unknown field `labels`, expected one of `namespace`, `label_selector`, `field_selector`,"
          " "
          "`port_name`, `ready_only`"),
      err(kAll, R"({"Namespace": "x"})",
          "unknown field `Namespace`, expected one of `namespace`, `label_selector`, "
          "`field_selector`, "
          "`port_name`, `ready_only`"),
      ok(kJson, R"(["prod", "app=api", null, "metrics", true])",
         R"({"namespace":"prod","label_selector":"app=api","port_name":"metrics",)"
         R"("ready_only":true})"),
      err(kJson, R"(["prod"])",
          "invalid length 1, expected struct DiscoverKubernetes with 5 elements"),
      err(kAll, R"("prod")", R"(invalid type: string "prod", expected struct DiscoverKubernetes)"),
      err(kYaml, R"(["prod"])", "invalid type: sequence, expected struct DiscoverKubernetes"),
  });
}

// Unlike the Kubernetes and Docker records, this one has a required member: without `name` the
// read fails, even when `exclude_self` is given. In JSON a null does not stand in for it, because
// null is accepted for optional members but is no string for a required one.
TEST(DiscoverReading, DnsBackend) {
  // The name is stored as one text, so "api:8080" keeps its port part, and a separate `port` key
  // is unknown here although the enclosing block has one. With two known keys the message joins
  // them with "or" instead of listing them after "one of". In the sequence form an optional member
  // still needs its place: ["api", null] reads, while ["api"] fails with length 1.
  check_cases<std::optional<DiscoverDns>>({
      ok(kAll, R"({"name": "api:8080"})", R"({"name":"api:8080"})"),
      ok(kAll, R"({"name": "api", "exclude_self": "a|env::POD_IP|"})",
         R"({"name":"api","exclude_self":"a|env::POD_IP|"})"),
      ok(kAll, R"({"name": "api", "exclude_self": null})", R"({"name":"api"})"),
      err(kAll, "{}", "missing field `name`"),
      err(kAll, R"({"exclude_self": "x"})", "missing field `name`"),
      err(kAll, R"({"name": "api", "port": 80})",
          "unknown field `port`, expected `name` or `exclude_self`"),
      err(kJson, R"({"name": "api", "exclude_self": true})",
          "invalid type: boolean `true`, expected a string"),
      err(kJson, R"({"name": null})", "invalid type: null, expected a string"),
      err(kJsonText, R"({"name": "a", "name": "b"})", "duplicate field `name`"),
      ok(kJson, R"(["api", null])", R"({"name":"api"})"),
      err(kJson, R"(["api"])", "invalid length 1, expected struct DiscoverDns with 2 elements"),
      err(kJson, "[]", "invalid length 0, expected struct DiscoverDns with 2 elements"),
      err(kJsonValue, R"(["api", null, 1])", "invalid length 3, expected fewer elements in array"),
      err(kJsonText, R"(["api", null, 1])", "trailing characters"),
      err(kYaml, R"(["api", null])", "invalid type: sequence, expected struct DiscoverDns"),
      err(kAll, "5", "invalid type: integer `5`, expected struct DiscoverDns"),
  });
}

// Covers the last two record types, both made of optional members alone. They share a test, but
// each has its own table because check_cases is instantiated for one record type at a time.
TEST(DiscoverReading, DockerBackendAndFilters) {
  // Repeated keys are treated differently in a map and in a record. In JSON text a repeated label
  // keeps the last value, so "a" ends as "2", while a repeated `network` is refused as a duplicate
  // field. YAML text refuses the repeated label too, with its own wording. The network name "
  // front " keeps its spaces; the trimming done for entries of a `static` list does not extend to
  // it. A comma after the third entry is reported as a trailing comma, not as a surplus entry.
  check_cases<std::optional<DiscoverDocker>>({
      ok(kAll, "{}", "{}"),
      ok(kAll, R"({"labels": {"com.docker.compose.service": "api"}, "network": " front ", )"
               R"("socket": null})",
         R"({"labels":{"com.docker.compose.service":"api"},"network":" front "})"),
      err(kJson, R"({"labels": {"a": 1}})", "invalid type: integer `1`, expected a string"),
      err(kAll, R"({"labels": ["a"]})", "invalid type: sequence, expected a map"),
      ok(kJsonText, R"({"labels": {"a": "1", "a": "2"}})", R"({"labels":{"a":"2"}})"),
      err(kYamlText, R"({"labels": {"a": "1", "a": "2"}})", R"(duplicate entry with key "a")"),
      err(kJsonText, R"({"network": "a", "network": "b"})", "duplicate field `network`"),
      err(kAll, R"({"label_selector": "x"})",
          "unknown field `label_selector`, expected one of `labels`, `network`, `socket`"),
      err(kAll, R"({"Labels": {}})",
          "unknown field `Labels`, expected one of `labels`, `network`, `socket`"),
      ok(kJson, "[null, null, null]", "{}"),
      err(kJson, "[null, null]",
          "invalid length 2, expected struct DiscoverDocker with 3 elements"),
      err(kJsonText, "[null, null, null, null]", "trailing characters"),
      err(kJsonText, "[null, null, null,]", "trailing comma"),
      err(kJsonValue, "[null, null, null, null]",
          "invalid length 4, expected fewer elements in array"),
      err(kYaml, "[null, null, null]", "invalid type: sequence, expected struct DiscoverDocker"),
  });
  // The filter members are plain texts while reading: "(" is accepted for `image`, so a pattern is
  // not checked at this stage. A filter is one record and not a list of them. JSON takes the outer
  // list in [{"name": "x"}] as the sequence form and then finds a map where the text for `name`
  // belongs, whereas YAML refuses the sequence itself.
  check_cases<std::optional<DiscoverFilter>>({
      ok(kAll, R"({"name": "^api"})", R"({"name":"^api"})"),
      ok(kAll, R"({"image": "("})", R"({"image":"("})"),
      ok(kAll, "{}", "{}"),
      ok(kJson, R"(["^api", null, null])", R"({"name":"^api"})"),
      err(kJson, R"([{"name": "x"}])", "invalid type: map, expected a string"),
      err(kYaml, R"([{"name": "x"}])", "invalid type: sequence, expected struct DiscoverFilter"),
      err(kAll, R"({"Name": "x"})",
          "unknown field `Name`, expected one of `name`, `image`, `namespace`"),
      err(kJson, R"({"namespace": 1})", "invalid type: integer `1`, expected a string"),
  });
}

}  // namespace
}  // namespace corvane::config
