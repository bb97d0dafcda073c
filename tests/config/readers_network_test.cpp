// Network policies: the policy record, its words, its address, country, AS-number and rate-limit
// rules and the answer to a denied request, read from every document form.

#include <gtest/gtest.h>

#include "config/readers_root_forms.hpp"
#include "config/types/integration_config.hpp"
#include "config/types/network_policy.hpp"

namespace corvane::config {
namespace {

using testing::both;
using testing::Case;
using testing::JsonCase;
using testing::text_reads;
using testing::yaml_then_json;
using testing::everywhere;
using testing::in_every_form;
using testing::in_json_forms;
using testing::JsonOutcomes;
using testing::Outcomes;




// Messages are compared as whole strings, so this tail must match the reader's key list word for
// word and in order. The same order fixes the positions used by the array form in SequenceForm,
// and the count of nine appears in the length messages there and below. Adding, renaming or moving
// a policy key touches all of these.
constexpr const char* kPolicyKeys =
    "expected one of `mode`, `inherit`, `source`, `trusted_proxies`, `ip`, `geo`, `asn`, "
    "`rate_limit`, `on_deny`";

TEST(NetworkPolicyReader, KeysShapesAndPlainValues) {
  // A braced list of four outcomes runs in the order YAML text, YAML tree, parsed JSON, JSON text.
  // The helper everywhere gives one outcome for all four, while text_reads says that YAML text
  // succeeds and the other three fail with the message. Thus a bare yes is a boolean in YAML text
  // alone, and a quoted 'true' is a string in all of them. The empty sequence splits differently:
  // YAML refuses a sequence for a struct, whereas JSON takes an array as positional fields and
  // finds zero of nine.
  const Case cases[] = {
      {"{}", everywhere("ok")},
      {"{Mode: enforce}", everywhere(std::string("unknown field `Mode`, ") + kPolicyKeys)},
      {"{'mode ': enforce}", everywhere(std::string("unknown field `mode `, ") + kPolicyKeys)},
      {"[]",
       {"invalid type: sequence, expected struct NetworkPolicy",
        "invalid type: sequence, expected struct NetworkPolicy",
        "invalid length 0, expected struct NetworkPolicy with 9 elements",
        "invalid length 0, expected struct NetworkPolicy with 9 elements"}},
      {"enforce", everywhere("invalid type: string \"enforce\", expected struct NetworkPolicy")},
      {"{inherit: yes}", text_reads("invalid type: string \"yes\", expected a boolean")},
      {"{inherit: 'true'}", everywhere("invalid type: string \"true\", expected a boolean")},
      {"{inherit: false}", everywhere("ok")},  // kept at the root too
      {"{trusted_proxies: 10.0.0.0/8}",
       everywhere("invalid type: string \"10.0.0.0/8\", expected a sequence")},
      {"{trusted_proxies: [10, not-a-range]}",
       text_reads("invalid type: integer `10`, expected a string")},
      {"{trusted_proxies: [[a]]}", everywhere("invalid type: sequence, expected a string")},
  };
  // EXPECT rather than ASSERT lets the rest of the table run after a mismatch, and the streamed
  // input tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(in_every_form<NetworkPolicy>(c.yaml), c.expected) << c.yaml;

  // The leading space, the range that differs from its neighbour only by that space, and the word
  // that is no range must all survive. Reading neither trims, merges nor parses the entries, so a
  // malformed range is not reported at this stage.
  auto p = testing::read_alike<NetworkPolicy>(
      "trusted_proxies: [' 10.0.0.0/8', 10.0.0.0/8, nonsense]\ninherit: false\n");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p->trusted_proxies,
            (std::vector<std::string>{" 10.0.0.0/8", "10.0.0.0/8", "nonsense"}));
  EXPECT_EQ(p->inherit, false);
  // Keys that were not written stay unset. The reader fills in no defaults, which lets code using
  // the record tell an omitted setting from a written one.
  EXPECT_FALSE(p->mode || p->source || p->ip || p->geo || p->asn || p->rate_limit || p->on_deny);
  // An empty list is present with zero entries, which differs from a missing key; the test checks
  // presence first and emptiness after it.
  auto empty = testing::read_alike<NetworkPolicy>("trusted_proxies: []");
  ASSERT_TRUE(empty && empty->trusted_proxies);
  EXPECT_TRUE(empty->trusted_proxies->empty());
}

TEST(NetworkPolicyReader, AbsentNullAndEmptyPolicy) {
  // Under an interface: null in any of its forms is no policy; an empty mapping is a policy.
  const char* none[] = {"{actions: [], network: ~}", "{actions: [], network: null}",
                        "{actions: [], network: NULL}", "actions: []\nnetwork:\n"};
  // The last form writes nothing after the colon, which YAML treats as null just like the tilde
  // and the spelled-out words.
  for (const char* yaml : none) {
    auto i = testing::read_alike<Interface>(yaml);
    ASSERT_TRUE(i) << yaml;
    EXPECT_FALSE(i->network) << yaml;
  }
  auto empty = testing::read_alike<Interface>("{actions: [], network: {}}");
  // ASSERT leaves the test here if either level is missing, so the dereference on the next line
  // never touches an empty optional.
  ASSERT_TRUE(empty && empty->network);
  // Equality with a default-built record shows that an empty mapping sets no field at all, while
  // still counting as a policy.
  EXPECT_TRUE(*empty->network == NetworkPolicy{});
}

// The words of `mode`, `source`, `deny_check` and `per` in the shapes each form allows.
TEST(NetworkPolicyReader, WordShapes) {
  // A word may stand alone or be the single key of a map whose value is null, so both monitor and
  // {monitor: ~} are accepted. Zero keys, two keys or a non-null value fail. Matching is exact:
  // case and surrounding spaces count. For mode: 1, YAML text has only the characters and looks up
  // a word spelled 1, while the other forms already hold a typed integer and reject its type.
  // Where the four wordings differ, each form notices the bad shape at a different point.
  const Case cases[] = {
      {"{mode: monitor}", everywhere("ok")},
      {"{mode: 'monitor'}", everywhere("ok")},
      {"{mode: {monitor: ~}}", everywhere("ok")},
      {"{mode: Enforce}", everywhere("unknown variant `Enforce`, expected `enforce` or `monitor`")},
      {"{source: realip}",
       everywhere("unknown variant `realip`, expected one of `client`, `socket`, `real_ip`")},
      {"{mode: {monitor: ~, enforce: ~}}",
       {"invalid length 2, expected map containing 1 entry",
        "invalid type: map, expected a leaf for empty enum, otherwise map naming the fields for "
        "enum",
        "invalid value: map, expected map with a single key", "expected value"}},
      {"{mode: {}}",
       {"invalid length 0, expected map containing 1 entry",
        "invalid type: map, expected a leaf for empty enum, otherwise map naming the fields for "
        "enum",
        "invalid value: map, expected map with a single key", "expected value"}},
      {"{mode: [monitor]}",
       {"invalid type: sequence, expected a YAML tag starting with '!'",
        "invalid type: sequence, expected a leaf for empty enum, otherwise map naming the fields "
        "for enum",
        "invalid type: sequence, expected string or map", "expected value"}},
      {"{mode: 1}",
       {"unknown variant `1`, expected `enforce` or `monitor`",
        "invalid type: integer `1`, expected a leaf for empty enum, otherwise map naming the "
        "fields for enum",
        "invalid type: integer `1`, expected string or map", "expected value"}},
      {"{mode: {monitor: 1}}", everywhere("invalid type: integer `1`, expected unit")},
      {"{ip: {deny_check: {all: 1}}}", everywhere("invalid type: integer `1`, expected unit")},
      {"{ip: {deny_check: ''}}", everywhere("unknown variant ``, expected `source` or `all`")},
      {"{ip: {deny_check: ALL}}", everywhere("unknown variant `ALL`, expected `source` or `all`")},
      {"{ip: {deny_check: ' all'}}",
       everywhere("unknown variant ` all`, expected `source` or `all`")},
      {"{rate_limit: {per: IP, requests: 1}}", everywhere("unknown variant `IP`, expected `ip`")},
      {"{rate_limit: {per: {ip: ~}, requests: 1}}", everywhere("ok")},
  };
  for (const auto& c : cases) EXPECT_EQ(in_every_form<NetworkPolicy>(c.yaml), c.expected) << c.yaml;

  // A tag naming the word, with nothing under it, exists in YAML only.
  for (const char* yaml : {"mode: !monitor", "rate_limit: {per: !ip, requests: 2}"}) {
    // Both targets are created anew on each pass, so nothing read from the previous document can
    // make the comparison succeed.
    NetworkPolicy a, b;
    EXPECT_EQ(testing::from_yaml_text<NetworkPolicy>(yaml, &a), "ok") << yaml;
    EXPECT_EQ(testing::from_yaml_tree<NetworkPolicy>(yaml, &b), "ok") << yaml;
    EXPECT_TRUE(a == b) << yaml;
  }
  // The loop above shows only that the two YAML readers agree; two untouched records would be
  // equal as well. Checking the stored value proves that the tag really selected the word.
  NetworkPolicy tagged;
  ASSERT_EQ(testing::from_yaml_text<NetworkPolicy>("mode: !monitor", &tagged), "ok");
  EXPECT_EQ(tagged.mode, NetworkMode::Monitor);

  // JSON rows carry two outcomes, parsed JSON first and JSON text second. A parsed object has
  // already settled repeated keys before the reader sees it, so the last row succeeds there and
  // fails only when read from text.
  const JsonCase json[] = {
      {R"({"mode": {"enforce": null}})", both("ok")},
      {R"({"mode": {"enforce": null, "monitor": null}})",
       {"invalid value: map, expected map with a single key", "expected value"}},
      {R"({"mode": 1})", {"invalid type: integer `1`, expected string or map", "expected value"}},
      {R"({"ip": {"deny_check": {"all": null, "source": null}}})",
       {"invalid value: map, expected map with a single key", "expected value"}},
      // JSON text reads member by member: a key given twice fails even after a null.
      {R"({"mode": null, "mode": "monitor"})", {"ok", "duplicate field `mode`"}},
  };
  for (const auto& c : json) EXPECT_EQ(in_json_forms<NetworkPolicy>(c.json), c.expected) << c.json;
}

TEST(NetworkPolicyReader, SequenceForm) {
  // Array elements are assigned by position in key order, and every position must be present, with
  // null standing for an unset field. In the filled row "monitor" is mode, true is inherit,
  // "socket" is source, [] is trusted_proxies, three empty objects are ip, geo and asn,
  // {"requests":5} is rate_limit and the last {} is on_deny. Eight elements are too few. With ten,
  // parsed JSON reports the full length, while JSON text stops at the unexpected tenth.
  const JsonCase cases[] = {
      {"[null,null,null,null,null,null,null,null,null]", both("ok")},
      {R"(["monitor",true,"socket",[],{},{},{},{"requests":5},{}])", both("ok")},
      {"[null]", both("invalid length 1, expected struct NetworkPolicy with 9 elements")},
      {"[null,null,null,null,null,null,null,null]",
       both("invalid length 8, expected struct NetworkPolicy with 9 elements")},
      {"[null,null,null,null,null,null,null,null,null,null]",
       {"invalid length 10, expected fewer elements in array", "trailing characters"}},
      {"null", both("invalid type: null, expected struct NetworkPolicy")},
      {"1", both("invalid type: integer `1`, expected struct NetworkPolicy")},
  };
  for (const auto& c : cases) EXPECT_EQ(in_json_forms<NetworkPolicy>(c.json), c.expected) << c.json;

  // The target starts out holding a policy, so finding it empty afterwards proves that null
  // cleared it. An optional policy accepts null, whereas the bare record in the table above
  // rejects it.
  std::optional<NetworkPolicy> none = NetworkPolicy{};
  EXPECT_EQ(testing::from_parsed_json<std::optional<NetworkPolicy>>("null", &none), "ok");
  EXPECT_FALSE(none);
}

TEST(NetworkRules, AddressCountryAndAsRules) {
  // Addresses and countries are lists of strings, AS numbers are lists of unsigned 32-bit
  // integers. For the latter 4294967295 is the largest accepted value and 4294967296 the first
  // refused, and a quoted number fails even in YAML text. A bare 10 in a string list passes only
  // in YAML text, which can still take it as characters. A single value is not promoted to a
  // one-element list. The nested list [[a]] is an IpRule with one of three positions filled in
  // JSON, but simply the wrong type in YAML.
  const Case cases[] = {
      {"{ip: {}, geo: {}, asn: {}}", everywhere("ok")},
      {"{ip: {allow: 1.2.3.4}}",
       everywhere("invalid type: string \"1.2.3.4\", expected a sequence")},
      {"{ip: {deny: [10]}}", text_reads("invalid type: integer `10`, expected a string")},
      {"{ip: {deny: [{a: 1}]}}", everywhere("invalid type: map, expected a string")},
      {"{ip: {Deny: []}}",
       everywhere("unknown field `Deny`, expected one of `allow`, `deny`, `deny_check`")},
      {"{ip: {block: []}}",
       everywhere("unknown field `block`, expected one of `allow`, `deny`, `deny_check`")},
      {"{ip: [[a]]}",
       {"invalid type: sequence, expected struct IpRule",
        "invalid type: sequence, expected struct IpRule",
        "invalid length 1, expected struct IpRule with 3 elements",
        "invalid length 1, expected struct IpRule with 3 elements"}},
      {"{geo: {deny: RU}}", everywhere("invalid type: string \"RU\", expected a sequence")},
      {"{geo: {allow: [1]}}", text_reads("invalid type: integer `1`, expected a string")},
      {"{geo: {require_resolution: 'yes'}}",
       everywhere("invalid type: string \"yes\", expected a boolean")},
      {"{geo: {required: true}}",
       everywhere(
           "unknown field `required`, expected one of `allow`, `deny`, `require_resolution`")},
      {"{asn: {Allow: []}}",
       everywhere("unknown field `Allow`, expected one of `allow`, `deny`, `require_resolution`")},
      {"{asn: {deny: [0, 13335, 4294967295]}}", everywhere("ok")},
      {"{asn: {deny: [AS13335]}}", everywhere("invalid type: string \"AS13335\", expected u32")},
      {"{asn: {deny: ['13335']}}", everywhere("invalid type: string \"13335\", expected u32")},
      {"{asn: {deny: [4294967296]}}",
       everywhere("invalid value: integer `4294967296`, expected u32")},
      {"{asn: {deny: [1.5]}}", everywhere("invalid type: floating point `1.5`, expected u32")},
      {"{asn: {allow: 13335}}", everywhere("invalid type: integer `13335`, expected a sequence")},
      {"{asn: {deny: [1]}}", everywhere("ok")},
  };
  for (const auto& c : cases) EXPECT_EQ(in_every_form<NetworkPolicy>(c.yaml), c.expected) << c.yaml;

  // Entries are stored without checking: the repeated address, the word that is no address and the
  // two spellings of one country code all come through in their written order.
  auto p = testing::read_alike<NetworkPolicy>(R"(
ip: {allow: [], deny: [1.2.3.4, 1.2.3.4, nonsense], deny_check: all}
geo: {deny: [RU, ru], require_resolution: true}
asn: {allow: [13335]}
)");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->ip->allow && p->ip->allow->empty());  // present and empty
  EXPECT_EQ(*p->ip->deny, (std::vector<std::string>{"1.2.3.4", "1.2.3.4", "nonsense"}));
  EXPECT_EQ(p->ip->deny_check, DenyCheckMode::All);
  EXPECT_EQ(*p->geo->deny, (std::vector<std::string>{"RU", "ru"}));  // stored as written
  // No allow list was written for geo, so it is unset, in contrast to the empty but present list
  // under ip.
  EXPECT_FALSE(p->geo->allow);
  EXPECT_EQ(p->asn->allow->front(), 13335u);
  EXPECT_FALSE(p->asn->require_resolution);

  const JsonCase json[] = {
      {R"({"ip": [["1.2.3.4"], null, "all"]})", both("ok")},
      {R"({"ip": [["1.2.3.4"]]})",
       both("invalid length 1, expected struct IpRule with 3 elements")},
      {R"({"ip": []})", both("invalid length 0, expected struct IpRule with 3 elements")},
      {R"({"ip": [null, null, null, null]})",
       {"invalid length 4, expected fewer elements in array", "trailing characters"}},
      {R"({"geo": [null, ["US"]]})",
       both("invalid length 2, expected struct GeoRule with 3 elements")},
      {R"({"asn": [null, null]})",
       both("invalid length 2, expected struct AsnRule with 3 elements")},
      {R"({"asn": {"deny": [1], "deny": [2]}})", {"ok", "duplicate field `deny`"}},
      {R"({"geo": {"require_resolution": null, "require_resolution": true}})",
       {"ok", "duplicate field `require_resolution`"}},
  };
  for (const auto& c : json) EXPECT_EQ(in_json_forms<NetworkPolicy>(c.json), c.expected) << c.json;
}

TEST(NetworkRules, RateLimit) {
  // The key requests is required; per, window and burst may be left out. A null does not count as
  // leaving it out: the key is found and its value then fails as a non-number, with YAML calling
  // it a unit value and JSON calling it null. Only the integer type limits the numbers, so zero
  // requests pass and burst may reach 18446744073709551615, the largest unsigned 64-bit value.
  const Case cases[] = {
      {"{rate_limit: {requests: 100}}", everywhere("ok")},
      {"{rate_limit: {window: 1m}}", everywhere("missing field `requests`")},
      {"{rate_limit: {}}", everywhere("missing field `requests`")},
      {"{rate_limit: {requests: 1.5}}",
       everywhere("invalid type: floating point `1.5`, expected u64")},
      {"{rate_limit: {requests: '100'}}", everywhere("invalid type: string \"100\", expected u64")},
      {"{rate_limit: {requests: ~}}",
       {"invalid type: unit value, expected u64", "invalid type: unit value, expected u64",
        "invalid type: null, expected u64", "invalid type: null, expected u64"}},
      {"{rate_limit: {requests: 0, burst: 18446744073709551615}}", everywhere("ok")},
      {"{rate_limit: {requests: 1, window: 60}}",
       text_reads("invalid type: integer `60`, expected a string")},
      {"{rate_limit: {requests: 1, window: [60s]}}",
       everywhere("invalid type: sequence, expected a string")},
      {"{rate_limit: {requests: 1, limit: 2}}",
       everywhere("unknown field `limit`, expected one of `per`, `requests`, `window`, `burst`")},
      {"{rate_limit: {Requests: 1}}",
       everywhere(
           "unknown field `Requests`, expected one of `per`, `requests`, `window`, `burst`")},
      {"{rate_limit: 100}",
       everywhere("invalid type: integer `100`, expected struct RateLimitRule")},
  };
  for (const auto& c : cases) EXPECT_EQ(in_every_form<NetworkPolicy>(c.yaml), c.expected) << c.yaml;

  // The window is kept as plain text and not interpreted as a duration here, so a value that
  // cannot be one still reads successfully.
  auto p =
      testing::read_alike<NetworkPolicy>("rate_limit: {requests: 100, window: not a duration}");
  ASSERT_TRUE(p && p->rate_limit);
  EXPECT_EQ(p->rate_limit->requests, 100u);
  EXPECT_EQ(p->rate_limit->window, "not a duration");
  EXPECT_FALSE(p->rate_limit->per || p->rate_limit->burst);
  // YAML text keeps a bare number as the text it is written with.
  NetworkPolicy text;
  ASSERT_EQ(testing::from_yaml_text<NetworkPolicy>("rate_limit: {requests: 1, window: 60}", &text),
            "ok");
  EXPECT_EQ(text.rate_limit->window, "60");

  // Positions are per, requests, window and burst. In [null, 100] the required number is there,
  // yet the array fails because all four places must be filled.
  const JsonCase json[] = {
      {R"({"rate_limit": ["ip", 100, "1m", null]})", both("ok")},
      {R"({"rate_limit": [null, 100]})",
       both("invalid length 2, expected struct RateLimitRule with 4 elements")},
      {R"({"rate_limit": [null, 100, null, null, null]})",
       {"invalid length 5, expected fewer elements in array", "trailing characters"}},
      {R"({"rate_limit": {"requests": 1, "requests": 1}})", {"ok", "duplicate field `requests`"}},
  };
  for (const auto& c : json) EXPECT_EQ(in_json_forms<NetworkPolicy>(c.json), c.expected) << c.json;
}

TEST(DenyResponseReader, FieldsAndShapes) {
  // The status is bounded by its 16-bit type alone: 0 and 65535 pass, 65536 does not, and no HTTP
  // range is applied. A whole number written as 404.0 is still a floating point value and is
  // refused. A null on_deny or body is accepted, but a null header value is an error except in
  // YAML text, where it is taken as characters. The array form [403, {}, ~] means status, body,
  // headers and works in JSON only.
  const Case cases[] = {
      {"{on_deny: {}}", everywhere("ok")},
      {"{on_deny: ~}", everywhere("ok")},
      {"{on_deny: {status: 0, body: ~}}", everywhere("ok")},
      {"{on_deny: {status: 65535}}", everywhere("ok")},
      {"{on_deny: {status: 65536}}", everywhere("invalid value: integer `65536`, expected u16")},
      {"{on_deny: {status: '404'}}", everywhere("invalid type: string \"404\", expected u16")},
      {"{on_deny: {status: 404.0}}",
       everywhere("invalid type: floating point `404.0`, expected u16")},
      {"{on_deny: {status: true}}", everywhere("invalid type: boolean `true`, expected u16")},
      {"{on_deny: {headers: {Retry-After: 60}}}",
       text_reads("invalid type: integer `60`, expected a string")},
      {"{on_deny: {headers: {Retry-After: ~}}}",
       {"ok", "invalid type: unit value, expected a string",
        "invalid type: null, expected a string", "invalid type: null, expected a string"}},
      {"{on_deny: {headers: [a]}}", everywhere("invalid type: sequence, expected a map")},
      {"{on_deny: {code: 403}}",
       everywhere("unknown field `code`, expected one of `status`, `body`, `headers`")},
      {"{on_deny: [403, {}, ~]}",
       {"invalid type: sequence, expected struct DenyResponse",
        "invalid type: sequence, expected struct DenyResponse", "ok", "ok"}},
      {"{on_deny: forbidden}",
       everywhere("invalid type: string \"forbidden\", expected struct DenyResponse")},
  };
  for (const auto& c : cases) EXPECT_EQ(in_every_form<NetworkPolicy>(c.yaml), c.expected) << c.yaml;

  auto p = testing::read_alike<NetworkPolicy>(R"(
on_deny:
  status: 429
  body: {error: slow, retry: 5}
  headers: {Retry-After: "60", retry-after: x}
)");
  ASSERT_TRUE(p && p->on_deny);
  EXPECT_EQ(p->on_deny->status, 429);
  // The body keeps its structure and types in every form: the unquoted 5 stays a number, unlike a
  // header value, and the members serialize in the order they were written.
  EXPECT_EQ(boost::json::serialize(*p->on_deny->body), R"({"error":"slow","retry":5})");
  EXPECT_EQ(p->on_deny->headers->size(), 2u);  // names differing in case are two entries
  auto empty = testing::read_alike<NetworkPolicy>("on_deny: {body: ~}");
  ASSERT_TRUE(empty && empty->on_deny);
  // A null body leaves the field unset, so the result equals a response with nothing configured
  // rather than one holding a JSON null.
  EXPECT_TRUE(*empty->on_deny == DenyResponse{});
  auto string_body = testing::read_alike<NetworkPolicy>("on_deny: {body: denied}");
  // A bare word is a JSON string, so the comparison is made against a JSON value and not against
  // plain text.
  EXPECT_EQ(string_body->on_deny->body, boost::json::value("denied"));

  // In YAML text a header value is its text as written, `~` included.
  NetworkPolicy text;
  ASSERT_EQ(testing::from_yaml_text<NetworkPolicy>("on_deny: {headers: {A: 60, B: ~, C: }}", &text),
            "ok");
  EXPECT_EQ(text.on_deny->headers->at("A"), "60");
  EXPECT_EQ(text.on_deny->headers->at("B"), "~");
  EXPECT_EQ(text.on_deny->headers->at("C"), "");

  // Repeating a struct field such as status fails in JSON text, but repeating a header name does
  // not, because headers are free-form map entries and not known fields.
  const JsonCase json[] = {
      {R"({"on_deny": [404, {"a": 1}, null]})", both("ok")},
      {R"({"on_deny": [404]})",
       both("invalid length 1, expected struct DenyResponse with 3 elements")},
      {R"({"on_deny": {"status": 1, "status": 1}})", {"ok", "duplicate field `status`"}},
      {R"({"on_deny": {"headers": {"a": "x", "a": "y"}}})", both("ok")},  // the later entry wins
  };
  for (const auto& c : json) EXPECT_EQ(in_json_forms<NetworkPolicy>(c.json), c.expected) << c.json;
  NetworkPolicy later;
  // The table only shows that reading succeeds. This reads the same document again from text to
  // see which of the two values was kept.
  ASSERT_EQ(testing::from_json_text<NetworkPolicy>(
                R"({"on_deny": {"headers": {"a": "x", "a": "y"}}})", &later),
            "ok");
  EXPECT_EQ(later.on_deny->headers->at("a"), "y");

  // YAML refuses a key written twice, even with equal values.
  EXPECT_EQ(testing::from_yaml_text<NetworkPolicy>("on_deny: {status: 403, status: 403}"),
            "duplicate entry with key \"status\"");
}

TEST(NetworkPolicyReader, FailuresCarryTheirPath) {
  // Pairs the text placed after the network key with the dotted location the error must report.
  struct PathCase {
    const char* network;
    const char* path;
  };
  // The path ends at the element that failed. For an unknown key it ends in that key itself, so
  // the misspelt limits appears although no such field exists.
  const PathCase cases[] = {
      {"{rate_limit: {requests: 'x'}}", "interfaces.api.network.rate_limit.requests"},
      {"{rate_limit: {requests: 1, limits: 2}}", "interfaces.api.network.rate_limit.limits"},
      {"{on_deny: {status: 70000}}", "interfaces.api.network.on_deny.status"},
      {"{ip: {deny_check: full}}", "interfaces.api.network.ip.deny_check"},
  };
  for (const auto& c : cases) {
    // The flow mapping is spliced onto the network line of a block document, so each snippet must
    // stay on a single line.
    const std::string file =
        std::string("name: n\ninterfaces:\n  api:\n    actions: []\n    network: ") + c.network +
        "\n";
    auto r = read_integration_config_yaml_with_path(file);
    // The result must be a failure before its error is read; ASSERT ends the test if the document
    // was accepted.
    ASSERT_FALSE(r) << file;
    EXPECT_EQ(r.error().path, c.path) << file;
  }
  // A policy at the top level goes through the same reader, but its path starts at network with no
  // interface prefix.
  auto root =
      read_integration_config_yaml_with_path("name: n\ninterfaces: {}\nnetwork: {mode: full}\n");
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().path, "network.mode");
  // The message starts with the path and ends with a position counted from one. On the third line,
  // "network:" fills columns 1 to 8, the brace is at 10, "mode:" runs from 11 to 15, and the word
  // full begins at 17.
  EXPECT_EQ(
      root.error().message,
      "network.mode: unknown variant `full`, expected `enforce` or `monitor` at line 3 column 17");
}

// A negative number where an unsigned integer is expected is a value out of range in every form,
// YAML text included: the YAML reader's integer rule decides that for every configuration type.
TEST(NetworkRules, NegativeNumbersAreOutOfRangeInYamlTextToo) {
  // The wording "invalid value" rather than "invalid type" matters: -1 is recognised as an integer
  // and then refused for its range, even in YAML text, where scalars start out as characters.
  EXPECT_EQ(in_every_form<NetworkPolicy>("{on_deny: {status: -1}}"),
            everywhere("invalid value: integer `-1`, expected u16"));
  // The same rule holds for numbers inside a list, not just for a field's direct value.
  EXPECT_EQ(in_every_form<NetworkPolicy>("{asn: {deny: [-1]}}"),
            everywhere("invalid value: integer `-1`, expected u32"));
  // The widest unsigned type is covered too, so -1 is refused and does not wrap round to
  // 18446744073709551615, which would pass as a valid count.
  EXPECT_EQ(in_every_form<NetworkPolicy>("{rate_limit: {requests: -1}}"),
            everywhere("invalid value: integer `-1`, expected u64"));
}

}  // namespace
}  // namespace corvane::config
