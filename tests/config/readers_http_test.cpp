// The HTTP request reader and the records an action holds beside it (pagination, multipart parts,
// retry, custom responses, log entries, idempotency), read from every source with the messages
// each source gives; and the run-time tests of status entries.

#include <gtest/gtest.h>

#include "config/types/action.hpp"
#include "readers_actions_sources.hpp"

namespace corvane::config {
namespace {

using action_tests::from_events;
using action_tests::from_text;
using action_tests::from_tree;
using action_tests::from_value;
using action_tests::read_everywhere;

// A document in YAML and in JSON with the outcome from each source; an empty document or
// expectation is not tried.
struct Case {
  // The one YAML document goes to both YAML readers and the one JSON document to both JSON
  // readers. The two need not say the same: a row may pair `stream: yes` in YAML with
  // `accept_invalid_certs: 1` in JSON, since each side has its own expectations.
  std::string yaml, json;
  // Outcomes in the order brace rows list them: YAML text, YAML tree, JSON value, JSON text. Each
  // is "ok" or the complete message, compared as a whole string, so a change of wording in a
  // reader breaks the row.
  std::string events, tree, value, text;
};

// One outcome from every source.
Case all(std::string yaml, std::string json, const std::string& expected) {
  // One expectation is copied to the four sources, so this form fits when the wording agrees
  // everywhere. The documents may still differ, as `attempts: 0` beside `{"attempts": -2}`, where
  // both are accepted.
  return {std::move(yaml), std::move(json), expected, expected, expected, expected};
}

// YAML text takes any scalar as a text; the tree and JSON do not.
Case scalar_text(std::string yaml, std::string json, const std::string& strict) {
  // The three strict sources must share one wording. Rows about null can't use this form, because
  // the tree says "unit value" where JSON says "null"; those rows are written out in full.
  return {std::move(yaml), std::move(json), "ok", strict, strict, strict};
}

// A JSON array form: longer than the record fails differently in a value and in text.
Case too_long(std::string json) {
  // Both YAML expectations stay empty because YAML refuses a sequence for these records whatever
  // its length. The `{n}` is a placeholder that `check` fills with the array's element count; the
  // JSON text message carries no count.
  return {"",
          std::move(json),
          "",
          "",
          "invalid length {n}, expected fewer elements in array",
          "trailing characters"};
}

// Tries one row against up to four sources. The checks are EXPECTs, so a mismatch in one source
// still lets the others and the later rows run. `T` may be a record or a list of records, as long
// as the four helpers can read it.
template <class T>
void check(const Case& c) {
  // Two separate reasons to skip: a row without YAML must not be read as an empty document, and an
  // empty expectation leaves out this one source while the tree can still be tried.
  if (!c.yaml.empty() && !c.events.empty()) {
    EXPECT_EQ(from_events<T>(c.yaml), c.events) << "YAML text:\n" << c.yaml;
  }
  if (!c.yaml.empty() && !c.tree.empty()) {
    EXPECT_EQ(from_tree<T>(c.yaml), c.tree) << "YAML tree:\n" << c.yaml;
  }
  // Must come after the YAML checks, since it ends the function. Rows with a YAML tag such as
  // `!xml` or `!none` have no JSON counterpart and stop here.
  if (c.json.empty()) return;
  // A copy, because the row is const and the placeholder is replaced below.
  std::string value = c.value;
  // Counting the elements here keeps the number in step with the document:
  // `too_long(array_of(R"("x")", 30))` expects "invalid length 30, expected fewer elements in
  // array". The document is parsed as an array, so the placeholder belongs only in rows whose JSON
  // is one.
  if (auto n = value.find("{n}"); n != std::string::npos) {
    auto elements = boost::json::parse(c.json).as_array().size();
    // The 3 is the length of "{n}". One occurrence is replaced, so a message may hold the
    // placeholder once.
    value.replace(n, 3, std::to_string(elements));
  }
  if (!value.empty()) {
    EXPECT_EQ(from_value<T>(c.json), value) << "JSON value: " << c.json;
  }
  if (!c.text.empty()) {
    EXPECT_EQ(from_text<T>(c.json), c.text) << "JSON text: " << c.json;
  }
}

// A JSON array of `count` values: `first`, then nulls.
std::string array_of(std::string_view first, int count) {
  // `first` is pasted in as JSON source, so a text must bring its own quotes: `array_of(R"("x")",
  // 3)` gives `["x", null, null]`. The first element is always written, so a count of 0 still
  // gives one element.
  std::string text = "[" + std::string(first);
  for (int i = 1; i < count; ++i) text += ", null";
  return text + "]";
}

// The parameter type picks the number alternative of the matcher, while `name` picks the text one.
// `code(404)` and `name("404")` are therefore different values that both match status 404.
StatusMatcher code(std::uint16_t c) { return StatusMatcher(c); }
StatusMatcher name(std::string n) { return StatusMatcher(std::move(n)); }

// Texts are quoted and numbers are not, so a failure message tells `name("404")` from `code(404)`.
std::string shown(const StatusMatcher& m) {
  if (const auto* c = std::get_if<std::uint16_t>(&m)) return std::to_string(*c);
  return '"' + std::get<std::string>(m) + '"';
}

// Calls the matching function directly, with no document involved, so a failure here points to the
// matching rules and not to a reader.
TEST(StatusTest, WhichStatusesAnEntryNames) {
  struct Row {
    StatusMatcher matcher;
    std::uint16_t status;
    bool matches;
  };
  // Many refusals are paired with the status a sloppy conversion would produce. "65536" is tried
  // against 0, which 16-bit wrapping would give, and the twenty-digit text against 65535, which
  // clamping would give. "+" and "-" are tried against 0, so a text without digits must not count
  // as zero. "404" against 40 and "5" against 500 rule out prefix matches.
  const Row rows[] = {
      {code(404), 404, true},
      {code(404), 405, false},
      {code(0), 0, true},
      {name("404"), 404, true},
      {name("404"), 40, false},
      // Classes 1xx to 5xx, any letter case, white space around.
      {name("2xx"), 200, true},
      {name("2xx"), 299, true},
      {name("2xx"), 300, false},
      {name("2xx"), 199, false},
      {name("2XX"), 250, true},
      {name("1xx"), 100, true},
      {name("5xx"), 599, true},
      {name(" 5Xx\t"), 503, true},
      {name("5xx"), 600, false},
      {name("6xx"), 600, false},
      {name("0xx"), 50, false},
      {name("2xy"), 200, false},
      {name("any"), 0, true},
      {name("any"), 65535, true},
      {name(" Any "), 999, true},
      {name("ANY"), 204, true},
      {name("abc"), 200, false},
      // Codes as text: one plus sign, leading zeros, white space (Unicode too) around.
      {name("+404"), 404, true},
      {name("0404"), 404, true},
      {name("0000000000000404"), 404, true},
      {name(" 404 "), 404, true},
      {name("\u00a0404\u3000"), 404, true},
      {name("4 04"), 404, false},
      {name("++404"), 404, false},
      {name("-404"), 404, false},
      {name("5"), 5, true},
      {name("5"), 500, false},
      {name("65535"), 65535, true},
      {name("65536"), 0, false},
      {name("99999999999999999999"), 65535, false},
      {name("404.0"), 404, false},
      {name("2xx,404"), 200, false},
      {name("2xx 404"), 404, false},
      // Texts that name nothing.
      {name(""), 200, false},
      {name("  "), 200, false},
      {name("+"), 0, false},
      {name("-"), 0, false},
      {name("timeout"), 408, false},
      {name("connect"), 502, false},
      {name("transport"), 0, false},
  };
  for (const auto& row : rows) {
    // The row is printed as, for example, `"2xx" vs 300`, because the table has no other label for
    // finding the failing entry.
    EXPECT_EQ(status_matches(row.matcher, row.status), row.matches)
        << shown(row.matcher) << " vs " << row.status;
  }
}

// An expectation is either a single matcher or a list of them, and a list succeeds as soon as one
// entry matches: `many` accepts 204 through its class and 404 through its code.
TEST(StatusTest, ExpectationsAndTheDefaultSuccessStatuses) {
  const StatusExpectation one = code(404);
  const StatusExpectation many = std::vector<StatusMatcher>{name("2xx"), code(404)};
  // An empty list is not the same as no expectation. The list replaces the default and names
  // nothing, so even 200 fails, while `std::nullopt` falls back to the default statuses.
  const StatusExpectation none = std::vector<StatusMatcher>{};
  struct Row {
    std::optional<StatusExpectation> expectation;
    std::uint16_t status;
    bool succeeds;
  };
  const Row rows[] = {
      {one, 404, true},
      {one, 200, false},
      {many, 204, true},
      {many, 404, true},
      {many, 500, false},
      {none, 200, false},
      {none, 404, false},
      // Without an expectation: 200 to 299 and 304.
      {std::nullopt, 200, true},
      {std::nullopt, 299, true},
      {std::nullopt, 304, true},
      {std::nullopt, 300, false},
      {std::nullopt, 199, false},
      {std::nullopt, 404, false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(status_succeeds(row.expectation, row.status), row.succeeds) << row.status;
    // With an expectation present, success and matching must agree. The guard is needed because
    // the rows for the default hold no expectation to dereference.
    if (row.expectation) {
      EXPECT_EQ(status_matches(*row.expectation, row.status), row.succeeds);
    }
  }

  // What a configuration says is what the test applies.
  const auto read =
      read_everywhere<HttpRequest>("url: x\nexpect_status: [2xx, '304', 404]\n",
                                   R"({"url": "x", "expect_status": ["2xx", "304", 404]})");
  // The three list entries are a class, a code written as text and a plain number, and each must
  // take effect: 200 and 299 pass through `2xx`, 304 through the text and 404 through the number.
  for (std::uint16_t s : {200, 299, 304, 404})
    EXPECT_TRUE(status_succeeds(read.expect_status, s)) << s;
  // 301 and 403 sit close to the listed 304 and 404, so a match by hundreds would show up here.
  for (std::uint16_t s : {301, 403, 500}) EXPECT_FALSE(status_succeeds(read.expect_status, s)) << s;
}

// Retry lists use the same matcher type, but here it is asked about a request that ended without
// any response, so there is no status to compare.
TEST(StatusTest, TransportFailuresInRetryLists) {
  struct Row {
    StatusMatcher matcher;
    bool timeout;
    bool connect;
  };
  // Status entries never stand for a transport failure, even where the meaning seems close: 408,
  // "504" and "5xx" match neither kind. `any` and `transport` cover both kinds, while `timeout`
  // and `connect` cover one each. Letter case and surrounding white space are ignored, but "time
  // out" and "timeouts" are not the word.
  const Row rows[] = {
      {code(408), false, false},        {code(0), false, false},
      {name("any"), true, true},        {name(" ANY "), true, true},
      {name("transport"), true, true},  {name("Transport\n"), true, true},
      {name("timeout"), true, false},   {name(" TimeOut"), true, false},
      {name("connect"), false, true},   {name("CONNECT "), false, true},
      {name("time out"), false, false}, {name("timeouts"), false, false},
      {name("5xx"), false, false},      {name("504"), false, false},
      {name(""), false, false},
  };
  for (const auto& row : rows) {
    // Both failures are asked for each matcher because the answers are independent: one, both or
    // neither may hold.
    EXPECT_EQ(transport_matches(row.matcher, TransportFailure::Timeout), row.timeout)
        << shown(row.matcher);
    EXPECT_EQ(transport_matches(row.matcher, TransportFailure::Connect), row.connect)
        << shown(row.matcher);
  }
}

// The order counts, since the readers print the accepted keys in this order and the text is
// compared exactly. It holds 29 names; a new key changes this list and also the lengths 28, 29 and
// 30 used for the array form in the request tests.
constexpr std::string_view kRequestKeys =
    "`url`, `expect_status`, `idempotency`, `digest_auth_user`, `digest_auth_pass`, `user`, "
    "`pass`, `proxy`, `headers`, `body`, `base64_bytes`, `method`, `data_type`, `bearer_auth`, "
    "`multipart`, `multipart_form`, `multipart_files`, `accept_invalid_certs`, `ca`, "
    "`root_certificates`, `timeout`, `connect_timeout`, `stream`, `idle_timeout`, `pagination`, "
    "`proxy_body`, `proxy_method`, `proxy_headers`, `proxy_query`";

// Fits records with three or more keys. With two keys the wording becomes "expected `key` or
// `header`", so the idempotency rows spell their message out.
std::string unknown(std::string_view key, std::string_view keys) {
  return "unknown field `" + std::string(key) + "`, expected one of " + std::string(keys);
}

// Unknown keys are reported before missing ones: `URL: x` has no `url` either, yet the expected
// message is about the unknown field. Key names are also matched by exact letter case.
TEST(HttpRequestReader, KeysShapesAndValueKinds) {
  const std::string data_types = "`text`, `json`, `ndjson`, `csv`, `xml`";
  // Array lengths bracket the 29 positions: 28 elements are one too few and 30 one too many. A
  // repeated `url` has three outcomes: both YAML sources refuse the duplicate entry, a JSON value
  // reads without complaint, and JSON text reports a duplicate field. For that reason the rows
  // with repeated keys can't use `all`.
  const Case cases[] = {
      all("url: x\nheadrs: {a: b}\n", R"({"url": "x", "headrs": {"a": "b"}})",
          unknown("headrs", kRequestKeys)),
      all("url: x\nquery: a\n", R"({"url": "x", "query": "a"})", unknown("query", kRequestKeys)),
      all("URL: x\n", R"({"URL": "x"})", unknown("URL", kRequestKeys)),
      all("{}\n", "{}", "missing field `url`"),
      all("method: GET\n", R"({"method": "GET"})", "missing field `url`"),
      // A YAML text gives the text "null" for a required text; elsewhere null is no text.
      {"url: null\n", R"({"url": null})", "ok", "invalid type: unit value, expected a string",
       "invalid type: null, expected a string", "invalid type: null, expected a string"},
      scalar_text("url: x\ntimeout: 30\n", R"({"url": "x", "timeout": 30})",
                  "invalid type: integer `30`, expected a string"),
      scalar_text("url: x\nheaders: {X-Retry: 3}\n", R"({"url": "x", "headers": {"X-Retry": 3}})",
                  "invalid type: integer `3`, expected a string"),
      scalar_text("url: x\nroot_certificates: [a.pem, 5]\n",
                  R"({"url": "x", "root_certificates": ["a.pem", 5]})",
                  "invalid type: integer `5`, expected a string"),
      all("url: x\nheaders: [a]\n", R"({"url": "x", "headers": ["a"]})",
          "invalid type: sequence, expected a map"),
      all("url: x\nroot_certificates: a.pem\n", R"({"url": "x", "root_certificates": "a.pem"})",
          "invalid type: string \"a.pem\", expected a sequence"),
      // Booleans: YAML text also reads yes and no, the tree and JSON only true and false.
      all("url: x\nstream: 'true'\n", R"({"url": "x", "stream": "true"})",
          "invalid type: string \"true\", expected a boolean"),
      {"url: x\nstream: yes\n", R"({"url": "x", "accept_invalid_certs": 1})", "ok",
       "invalid type: string \"yes\", expected a boolean",
       "invalid type: integer `1`, expected a boolean",
       "invalid type: integer `1`, expected a boolean"},
      // Words of the body format: exact, and in the word notations.
      all("url: x\ndata_type: yaml\n", R"({"url": "x", "data_type": "yaml"})",
          "unknown variant `yaml`, expected one of " + data_types),
      all("url: x\ndata_type: JSON\n", R"({"url": "x", "data_type": "JSON"})",
          "unknown variant `JSON`, expected one of " + data_types),
      all("url: x\ndata_type: {csv: ~}\n", R"({"url": "x", "data_type": {"csv": null}})", "ok"),
      {"url: x\ndata_type: !xml\n", "", "ok", "ok", "", ""},
      // The sequence form is JSON's alone and holds all 29 positions.
      {"- x\n", array_of(R"("x")", 28), "invalid type: sequence, expected struct HttpRequest",
       "invalid type: sequence, expected struct HttpRequest",
       "invalid length 28, expected struct HttpRequest with 29 elements",
       "invalid length 28, expected struct HttpRequest with 29 elements"},
      too_long(array_of(R"("x")", 30)),
      all("url\n", R"("url")", "invalid type: string \"url\", expected struct HttpRequest"),
      // Combinations are the HTTP client's to judge.
      all("url: x\nbody: {a: 1}\nmultipart: []\nmultipart_form: {}\nmultipart_files: []\n"
          "user: u\ndigest_auth_user: d\n",
          R"({"url": "x", "body": {"a": 1}, "multipart": [], "multipart_form": {},
              "multipart_files": [], "user": "u", "digest_auth_user": "d"})",
          "ok"),
      // JSON text reaches the record reader with a repeated key, also after a null.
      {"", R"({"url": "x", "method": "GET", "method": "POST"})", "", "", "ok",
       "duplicate field `method`"},
      {"", R"({"url": "x", "headers": null, "headers": {"a": "b"}})", "", "", "ok",
       "duplicate field `headers`"},
      {"url: x\nurl: y\n", R"({"url": "x", "url": "y"})", R"(duplicate entry with key "url")",
       R"(duplicate entry with key "url")", "ok", "duplicate field `url`"},
  };
  for (const auto& c : cases) check<HttpRequest>(c);
}

TEST(HttpRequestReader, WhatIsReadIsKeptAsWritten) {
  HttpRequest minimal;
  // `url` is the one required key, so this record stands for a request where nothing else was
  // given.
  minimal.url = "x";
  // The array has exactly 29 elements, "x" and 28 nulls. Comparing with `minimal` shows that a
  // null in a position equals a key left out.
  EXPECT_TRUE(read_everywhere<HttpRequest>("url: x\n", array_of(R"("x")", 29)) == minimal);
  // A null body must read as no body at all, and not as a body that holds JSON null; otherwise the
  // comparison with `minimal` would fail.
  EXPECT_TRUE(read_everywhere<HttpRequest>("url: x\nbody: ~\nheaders: null\n",
                                           R"({"url": "x", "body": null, "headers": null})") ==
              minimal);

  // Values that are empty, false or odd but still present must survive as they are. Together with
  // the null cases above, this fixes the difference between "given as empty" and "not given".
  const auto r = read_everywhere<HttpRequest>(
      "url: x\nmethod: get\nbody: ''\nheaders: {}\nroot_certificates: []\nstream: false\n"
      "timeout: not a duration\ndata_type: ndjson\n",
      R"({"url": "x", "method": "get", "body": "", "headers": {}, "root_certificates": [],
          "stream": false, "timeout": "not a duration", "data_type": "ndjson"})");
  EXPECT_EQ(r.method, "get");
  // An empty text is a body, unlike the null body above, which leaves the field unset.
  EXPECT_EQ(*r.body, "");
  // Presence is tested first because the second half dereferences the optional.
  EXPECT_TRUE(r.headers.has_value() && r.headers->empty());
  EXPECT_TRUE(r.root_certificates.has_value() && r.root_certificates->empty());
  EXPECT_EQ(r.stream, false);
  // The reader stores the timeout as text and does not parse it, so a text that is no duration is
  // no reading error.
  EXPECT_EQ(r.timeout, "not a duration");
  EXPECT_EQ(r.data_type, DataType::Ndjson);

  // YAML text takes scalars as written, null included; header names keep their case.
  HttpRequest lenient;
  EXPECT_EQ(
      from_events<HttpRequest>(
          "url: ~\ntimeout: 30\nheaders: {Content-Type: 1, content-type: null, X: ~}\n", &lenient),
      "ok");
  // The required text keeps the characters of the document. `~` stays "~" and is turned neither
  // into an empty text nor into "null".
  EXPECT_EQ(lenient.url, "~");
  EXPECT_EQ(lenient.timeout, "30");
  EXPECT_EQ(lenient.headers->at("Content-Type"), "1");
  // The two header names differ in letter case alone and must remain two entries; merging them
  // would lose one of the values "1" and "null".
  EXPECT_EQ(lenient.headers->at("content-type"), "null");
  EXPECT_EQ(lenient.headers->at("X"), "~");

  // A JSON value keeps the later of two equal header names.
  HttpRequest later;
  EXPECT_EQ(from_value<HttpRequest>(R"({"url": "x", "headers": {"a": "1", "a": "2"}})", &later),
            "ok");
  EXPECT_EQ(later.headers->at("a"), "2");
}

// Lists 17 keys in the order the message prints them. The over-long array in the next test has 18
// elements for this reason, so a new key means changing both.
constexpr std::string_view kPaginationKeys =
    "`original_url`, `next_link`, `no_pages`, `page_marker`, `cursor_marker`, `increment`, "
    "`max_pages`, `max_pages_key`, `page_start`, `page_next_key`, `page_limit`, `page_limit_key`, "
    "`payload_key`, `next_cursor_key`, `max_cursor_key`, `next_link_key`, `next_link_host`";

TEST(PaginationReader, DefaultsIntegersAndShortSequences) {
  // The over-long array can't simply be filled with nulls, because `no_pages`, `page_marker`,
  // `increment` and `page_start` refuse null. Their positions (third, fourth, sixth and ninth)
  // hold 0, 0, 1 and 1, so the length is what fails. 2147483648 is one above the largest i32, and
  // `2.0` is refused although it is a whole number.
  const Case cases[] = {
      all("max_page: 3\n", R"({"max_page": 3})", unknown("max_page", kPaginationKeys)),
      all("Max_pages: 3\n", R"({"Max_pages": 3})", unknown("Max_pages", kPaginationKeys)),
      all("increment: '2'\n", R"({"increment": "2"})", "invalid type: string \"2\", expected i32"),
      all("increment: 0\npage_start: 0\nmax_pages: -1\n",
          R"({"increment": 0, "page_start": 0, "max_pages": -1})", "ok"),
      all("max_pages: 2147483648\n", R"({"max_pages": 2147483648})",
          "invalid value: integer `2147483648`, expected i32"),
      all("max_pages: 2.0\n", R"({"max_pages": 2.0})",
          "invalid type: floating point `2.0`, expected i32"),
      all("max_pages: '5'\n", R"({"max_pages": "5"})", "invalid type: string \"5\", expected i32"),
      all("max_pages: ~\npage_limit: ~\n", R"({"max_pages": null, "page_limit": null})", "ok"),
      // Null is no integer where the key has a value of its own.
      {"no_pages: ~\n", R"({"page_start": null})", "invalid type: unit value, expected i32",
       "invalid type: unit value, expected i32", "invalid type: null, expected i32",
       "invalid type: null, expected i32"},
      scalar_text("payload_key: 42\n", R"({"payload_key": 42})",
                  "invalid type: integer `42`, expected a string"),
      {"", R"({"max_pages": 1, "max_pages": 2})", "", "", "ok", "duplicate field `max_pages`"},
      too_long(R"([null, null, 0, 0, null, 1, null, null, 1, null, null, null, null, null, null,
                   null, null, null])"),
  };
  for (const auto& c : cases) check<Pagination>(c);
  // A YAML sequence is refused for its shape, so its element is never looked at. This is checked
  // outside the table because the array rows there have no YAML side.
  EXPECT_EQ(from_events<Pagination>("- a\n"), "invalid type: sequence, expected struct Pagination");
  EXPECT_EQ(from_value<Pagination>(R"("a")"),
            "invalid type: string \"a\", expected struct Pagination");

  // An empty array reads here, whereas a request array with 28 of its 29 elements fails. Positions
  // that are not there take the same values as keys left out.
  const auto empty = read_everywhere<Pagination>("{}\n", "[]");
  EXPECT_EQ(empty.no_pages, 0);
  EXPECT_EQ(empty.page_marker, 0);
  EXPECT_EQ(empty.increment, 1);
  EXPECT_EQ(empty.page_start, 1);
  // Both ones are set by hand, so the comparison states the expected values itself and does not
  // depend on what the struct starts with.
  Pagination defaults;
  defaults.increment = 1;
  defaults.page_start = 1;
  EXPECT_TRUE(empty == defaults);
  // Two elements fill the first two positions and the other fifteen take their defaults.
  // `increment` is the sixth position, so its value of 1 comes from the default. The `${page}`
  // reference is kept unexpanded.
  const auto two = read_everywhere<Pagination>("original_url: https://x/${page}\nnext_link: ~\n",
                                               R"(["https://x/${page}", null])");
  EXPECT_EQ(two.original_url, "https://x/${page}");
  EXPECT_EQ(two.increment, 1);
  const auto blank =
      read_everywhere<Pagination>("next_cursor_key: ''\n", R"({"next_cursor_key": ""})");
  // An empty text stays a given value and is not turned into "not set".
  EXPECT_EQ(blank.next_cursor_key, "");
}

// Six keys, in the same order as the positions of the array form. The tests use arrays of five and
// seven elements to miss that length on both sides.
constexpr std::string_view kPartKeys = "`name`, `value`, `b64`, `file_path`, `filename`, `mime`";

TEST(MultipartPartReader, OnlyTheNameIsRequired) {
  using Parts = std::optional<std::vector<MultipartPart>>;
  // The first row gives all the other keys, so the missing name is the one thing left to complain
  // about. `file` and `file_name` are near misses of `file_path` and `filename`, which shows that
  // no similar spelling is accepted.
  const Case cases[] = {
      all("value: v\nb64: aGk=\nfile_path: /a\nfilename: a\nmime: text/plain\n",
          R"({"value": "v", "b64": "aGk=", "file_path": "/a", "filename": "a",
              "mime": "text/plain"})",
          "missing field `name`"),
      all("name: a\nfile: b\n", R"({"name": "a", "file": "b"})", unknown("file", kPartKeys)),
      all("name: a\nfile_name: b\n", R"({"name": "a", "file_name": "b"})",
          unknown("file_name", kPartKeys)),
      scalar_text("name: a\nvalue: 42\n", R"({"name": "a", "value": 42})",
                  "invalid type: integer `42`, expected a string"),
      // An empty name is a name; from the tree and JSON a null one is no text.
      {"name:\n", R"({"name": null})", "ok", "invalid type: unit value, expected a string",
       "invalid type: null, expected a string", "invalid type: null, expected a string"},
      all("name: a\nvalue: [v]\n", R"({"name": "a", "value": ["v"]})",
          "invalid type: sequence, expected a string"),
      {"- a\n", R"(["a", null, null, null, null])",
       "invalid type: sequence, expected struct MultipartPart",
       "invalid type: sequence, expected struct MultipartPart",
       "invalid length 5, expected struct MultipartPart with 6 elements",
       "invalid length 5, expected struct MultipartPart with 6 elements"},
      too_long(array_of(R"("a")", 7)),
      {"", R"({"name": "a", "name": "b"})", "", "", "ok", "duplicate field `name`"},
  };
  for (const auto& c : cases) check<MultipartPart>(c);

  // The list: null is none, an empty list is a list, an object is no list.
  const Case lists[] = {
      all("~\n", "null", "ok"),
      all("[]\n", "[]", "ok"),
      all("name: a\n", R"({"name": "a"})", "invalid type: map, expected a sequence"),
      {"-\n", "[null]", "missing field `name`", "missing field `name`",
       "invalid type: null, expected struct MultipartPart",
       "invalid type: null, expected struct MultipartPart"},
  };
  // Reading as an optional list is what lets a bare null pass. Failures inside an entry keep the
  // entry's own message: the YAML list `-` reports "missing field `name`" without naming its
  // position in the list.
  for (const auto& c : lists) check<Parts>(c);

  // Sources the reader does not police: none, several, or empty ones all read.
  const auto parts = read_everywhere<std::vector<MultipartPart>>(
      "- name: only\n- name: both\n  value: ''\n  b64: aGk=\n- {name: image, b64: aGk=, filename: "
      "photo.png, mime: image/png}\n",
      R"([{"name": "only"}, {"name": "both", "value": "", "b64": "aGk="},
          ["image", null, "aGk=", null, "photo.png", "image/png"]])");
  // ASSERT rather than EXPECT, because the lines below index the first three parts and must not
  // run on a shorter list.
  ASSERT_EQ(parts.size(), 3u);
  // The initializer sets the name alone, so equality also shows that the other fields were left
  // unset.
  EXPECT_TRUE(parts[0] == MultipartPart{.name = "only"});
  // The empty value is kept although `b64` is given as well; neither of the two pushes the other
  // out.
  EXPECT_EQ(parts[1].value, "");
  EXPECT_EQ(parts[1].b64, "aGk=");
  // In JSON this part is an array, with nulls where `value` and `file_path` would be. In YAML it
  // is written by key. A shift by one position would put the file name into the wrong field.
  EXPECT_EQ(parts[2].filename, "photo.png");
  EXPECT_EQ(parts[2].mime, "image/png");
}

TEST(MultipartPartReader, YamlTextTakesScalarsAsWritten) {
  MultipartPart part;
  EXPECT_EQ(from_events<MultipartPart>("name:\nvalue: 42\n", &part), "ok");
  // A name with nothing after the colon gives an empty text, while `~` below gives the
  // one-character text "~". The two are both null to the tree, which refuses them.
  EXPECT_EQ(part.name, "");
  EXPECT_EQ(part.value, "42");
  EXPECT_EQ(from_events<MultipartPart>("name: ~\nmime: ~\n", &part), "ok");
  EXPECT_EQ(part.name, "~");
  // The same `~` means "none" for an optional text but is taken literally for the required name
  // just above.
  EXPECT_FALSE(part.mime.has_value());
}

// Eight keys, again in the order of the array positions. The array rows use one element and nine
// elements to miss that length.
constexpr std::string_view kRetryKeys =
    "`attempts`, `delay`, `exponential_backoff`, `on`, `except`, `respect_retry_after`, `jitter`, "
    "`max_delay`";

TEST(RetryReader, KeysValuesAndSequenceForm) {
  // Numbers are limited by their type and not by sense, so 0 and -2 attempts read. `delay` is an
  // i32 and `max_delay` an i64, so 9223372036854775807, the largest i64, is accepted there. In a
  // status list 70000 is above 65535 and is no text either, so it fits no matcher alternative.
  // `[3]` fails although `attempts` alone is enough in the keyed form.
  const Case cases[] = {
      all("{}\n", "{}", "missing field `attempts`"),
      all("attempts: 1\nretries: 2\n", R"({"attempts": 1, "retries": 2})",
          unknown("retries", kRetryKeys)),
      all("attempts: 0\n", R"({"attempts": -2})", "ok"),
      all("attempts: 3000000000\n", R"({"attempts": 3000000000})",
          "invalid value: integer `3000000000`, expected i32"),
      all("attempts: '3'\n", R"({"attempts": "3"})", "invalid type: string \"3\", expected i32"),
      {"attempts: ~\n", R"({"attempts": null})", "invalid type: unit value, expected i32",
       "invalid type: unit value, expected i32", "invalid type: null, expected i32",
       "invalid type: null, expected i32"},
      all("attempts: 1\ndelay: 2s\n", R"({"attempts": 1, "delay": "2s"})",
          "invalid type: string \"2s\", expected i32"),
      all("attempts: 1\ndelay: 1.5\n", R"({"attempts": 1, "delay": 1.5})",
          "invalid type: floating point `1.5`, expected i32"),
      all("attempts: 1\nmax_delay: 1.5\n", R"({"attempts": 1, "max_delay": 1.5})",
          "invalid type: floating point `1.5`, expected i64"),
      all("attempts: 1\nmax_delay: 9223372036854775807\n",
          R"({"attempts": 1, "max_delay": 9223372036854775807})", "ok"),
      all("attempts: 1\nexponential_backoff: 'true'\n",
          R"({"attempts": 1, "exponential_backoff": "true"})",
          "invalid type: string \"true\", expected a boolean"),
      all("attempts: 1\non: 503\n", R"({"attempts": 1, "on": 503})",
          "invalid type: integer `503`, expected a sequence"),
      all("attempts: 1\nexcept: [70000]\n", R"({"attempts": 1, "except": [70000]})",
          "data did not match any variant of untagged enum StatusMatcher"),
      {"", "[3]", "", "", "invalid length 1, expected struct Retry with 8 elements",
       "invalid length 1, expected struct Retry with 8 elements"},
      too_long(R"([3, 1000, true, null, null, null, "none", 60000, 1])"),
      {"", R"({"attempts": 1, "attempts": 2})", "", "", "ok", "duplicate field `attempts`"},
  };
  for (const auto& c : cases) check<Retry>(c);
  // The table's array rows are JSON only, so the refusal of a YAML sequence is checked here.
  EXPECT_EQ(from_tree<Retry>("- 3\n"), "invalid type: sequence, expected struct Retry");
  EXPECT_EQ(from_value<Retry>("3"), "invalid type: integer `3`, expected struct Retry");

  const auto only = read_everywhere<Retry>("attempts: 3\n", R"({"attempts": 3})");
  // Equality with a record that sets `attempts` alone shows that the reader fills in no delay,
  // jitter or other default.
  EXPECT_TRUE(only == Retry{.attempts = 3});
  // The YAML keys stand in a different order from the JSON positions and must still give the same
  // record. The sixth element is null because that position belongs to `respect_retry_after`,
  // which the YAML leaves out.
  const auto full = read_everywhere<Retry>(
      "attempts: 3\ndelay: 1000\nexponential_backoff: true\njitter: none\nmax_delay: 60000\n"
      "on: [503, 5xx, timeout, any]\nexcept: []\n",
      R"([3, 1000, true, [503, "5xx", "timeout", "any"], [], null, "none", 60000])");
  EXPECT_EQ(full.delay, 1000);
  EXPECT_EQ(full.on->size(), 4u);
  // An empty `except` list is kept as a list and is not folded into "not given".
  EXPECT_TRUE(full.except.has_value() && full.except->empty());
  EXPECT_FALSE(full.respect_retry_after.has_value());
  EXPECT_EQ(full.max_delay, 60000);
}

// The jitter word in every notation; the refusals of other shapes are each source's own.
TEST(RetryReader, JitterWordShapes) {
  // The shared ending of the tree reader's refusals; the start of the message names the shape it
  // found.
  const std::string leaf =
      "expected a leaf for empty enum, otherwise map naming the fields for enum";
  // Sources differ in how much they know about a wrong shape. For `jitter: 5`, YAML text sees a
  // word and calls `5` an unknown variant, the tree and the JSON value know it is an integer, and
  // JSON text says just "expected value". A map must have exactly one key with a null value:
  // `{full: ~}` reads, while `{none: 1}`, `{}` and two keys fail.
  const Case cases[] = {
      all("attempts: 1\njitter: Full\n", R"({"attempts": 1, "jitter": "Full"})",
          "unknown variant `Full`, expected `full` or `none`"),
      all("attempts: 1\njitter: {full: ~}\n", R"({"attempts": 1, "jitter": {"full": null}})", "ok"),
      all("attempts: 1\njitter: ~\n", R"({"attempts": 1, "jitter": null})", "ok"),
      {"attempts: 1\njitter: !none\n", "", "ok", "ok", "", ""},
      {"attempts: 1\njitter: !none x\n", "", "invalid type: string \"x\", expected unit",
       "invalid type: string \"x\", expected unit", "", ""},
      {"attempts: 1\njitter: {none: 1}\n", R"({"attempts": 1, "jitter": {"none": 1}})",
       "invalid type: integer `1`, expected unit", "invalid type: integer `1`, expected unit",
       "invalid type: integer `1`, expected unit", "invalid type: integer `1`, expected unit"},
      {"attempts: 1\njitter: {}\n", R"({"attempts": 1, "jitter": {}})",
       "invalid length 0, expected map containing 1 entry", "invalid type: map, " + leaf,
       "invalid value: map, expected map with a single key", "expected value"},
      {"attempts: 1\njitter: {none: ~, full: ~}\n",
       R"({"attempts": 1, "jitter": {"none": null, "full": null}})",
       "invalid length 2, expected map containing 1 entry", "invalid type: map, " + leaf,
       "invalid value: map, expected map with a single key", "expected value"},
      {"attempts: 1\njitter: 5\n", R"({"attempts": 1, "jitter": 5})",
       "unknown variant `5`, expected `full` or `none`", "invalid type: integer `5`, " + leaf,
       "invalid type: integer `5`, expected string or map", "expected value"},
      {"attempts: 1\njitter: true\n", R"({"attempts": 1, "jitter": true})",
       "unknown variant `true`, expected `full` or `none`", "invalid type: boolean `true`, " + leaf,
       "invalid type: boolean `true`, expected string or map", "expected value"},
      {"attempts: 1\njitter: [none]\n", R"({"attempts": 1, "jitter": ["none"]})",
       "invalid type: sequence, expected a YAML tag starting with '!'",
       "invalid type: sequence, " + leaf, "invalid type: sequence, expected string or map",
       "expected value"},
  };
  for (const auto& c : cases) check<Retry>(c);

  // The table above proves that a notation is accepted; this loop proves which word it gives. It
  // stays with the two YAML readers because the tag notation doesn't exist in JSON.
  for (const char* yaml : {"attempts: 1\njitter: none\n", "attempts: 1\njitter: {none: ~}\n",
                           "attempts: 1\njitter: !none\n", "attempts: 1\njitter: 'none'\n"}) {
    // Fresh records for each notation, so a value left by an earlier one can't make a later check
    // pass.
    Retry events, tree;
    EXPECT_EQ(from_events<Retry>(yaml, &events), "ok") << yaml;
    EXPECT_EQ(from_tree<Retry>(yaml, &tree), "ok") << yaml;
    EXPECT_EQ(events.jitter, Jitter::None) << yaml;
    EXPECT_EQ(tree.jitter, Jitter::None) << yaml;
  }
}

TEST(ActionResponseReader, CodesHeadersAndBodies) {
  // Any u16 is accepted as a code, 0 and 65535 included, so the reader does not limit it to real
  // HTTP statuses. The body must be a text: an object is refused, but the same JSON inside a
  // quoted string is fine. Unlike pagination, a short array fails even though none of the three
  // keys is required.
  const Case cases[] = {
      all("http_code: 200\nstatus: ok\n", R"({"http_code": 200, "status": "ok"})",
          "unknown field `status`, expected one of `http_code`, `headers`, `body`"),
      all("http_code: 0\n", R"({"http_code": 65535})", "ok"),
      all("http_code: '200'\n", R"({"http_code": "200"})",
          "invalid type: string \"200\", expected u16"),
      all("http_code: 200.0\n", R"({"http_code": 200.0})",
          "invalid type: floating point `200.0`, expected u16"),
      all("body: {status: ok}\n", R"({"body": {"status": "ok"}})",
          "invalid type: map, expected a string"),
      all("body: '{\"status\": \"ok\"}'\n", R"({"body": "{\"status\": \"ok\"}"})", "ok"),
      scalar_text("body: 123\n", R"({"body": 123})",
                  "invalid type: integer `123`, expected a string"),
      all("headers: [a]\n", R"({"headers": ["a"]})", "invalid type: sequence, expected a map"),
      {"", "[404]", "", "", "invalid length 1, expected struct ActionResponse with 3 elements",
       "invalid length 1, expected struct ActionResponse with 3 elements"},
      {"", "[404, null]", "", "",
       "invalid length 2, expected struct ActionResponse with 3 elements",
       "invalid length 2, expected struct ActionResponse with 3 elements"},
      too_long("[404, null, null, null]"),
      {"", R"({"body": "a", "body": "b"})", "", "", "ok", "duplicate field `body`"},
  };
  for (const auto& c : cases) check<ActionResponse>(c);
  // Values outside 0 to 65535 are refused and not wrapped: 65536 would otherwise become 0 and -1
  // would become 65535. The message is "invalid value", since the type is right and just the range
  // is wrong.
  EXPECT_EQ(from_tree<ActionResponse>("http_code: 70000\n"),
            "invalid value: integer `70000`, expected u16");
  EXPECT_EQ(from_value<ActionResponse>(R"({"http_code": 65536})"),
            "invalid value: integer `65536`, expected u16");
  EXPECT_EQ(from_value<ActionResponse>(R"({"http_code": -1})"),
            "invalid value: integer `-1`, expected u16");
  EXPECT_EQ(from_tree<ActionResponse>("- 1\n"),
            "invalid type: sequence, expected struct ActionResponse");
  EXPECT_EQ(from_value<ActionResponse>(R"("x")"),
            "invalid type: string \"x\", expected struct ActionResponse");

  const auto r = read_everywhere<ActionResponse>(
      "headers: {X-Retry: 3, X-Text: a, X-Nested: {a: [1, true]}, X-Null: ~}\nbody: not found\n",
      R"([null, {"X-Retry": 3, "X-Text": "a", "X-Nested": {"a": [1, true]}, "X-Null": null},
          "not found"])");
  EXPECT_FALSE(r.http_code.has_value());
  // Response headers keep their JSON kind, so 3 stays a number here. Request headers are texts,
  // and the same `X-Retry: 3` is refused there by the tree and by JSON.
  EXPECT_EQ(r.headers->at("X-Retry"), 3);
  EXPECT_EQ(r.headers->at("X-Nested"), boost::json::parse(R"({"a": [1, true]})"));
  // A header set to null remains in the map as an entry that holds null. This differs from a null
  // for the whole `headers` key, which leaves the field unset.
  EXPECT_TRUE(r.headers->at("X-Null").is_null());
  EXPECT_EQ(r.body, "not found");
  // No keys at all and three nulls by position must give the same empty record.
  EXPECT_TRUE(read_everywhere<ActionResponse>("{}\n", "[null, null, null]") == ActionResponse{});
}

TEST(LogMessageReader, EntriesAndLists) {
  using Logs = std::optional<std::vector<LogMessage>>;
  // When both required keys are absent, `msg` is the one reported. The integer key `1` splits the
  // YAML sources: the text reader treats it as an unknown name, the tree refuses it as a key. JSON
  // keys are always strings, so that row has no JSON side. `["hi", "warn"]` fails although both
  // required values are there, since the array form needs all three positions.
  const Case entries[] = {
      all("level: info\n", R"({"level": "info"})", "missing field `msg`"),
      all("msg: hi\n", R"({"msg": "hi"})", "missing field `level`"),
      all("{}\n", "{}", "missing field `msg`"),
      all("msg: hi\nlevel: info\nmessage: x\n", R"({"msg": "hi", "level": "info", "message": "x"})",
          "unknown field `message`, expected one of `msg`, `level`, `json`"),
      all("msg: hi\nlvl: info\n", R"({"msg": "hi", "lvl": "info"})",
          "unknown field `lvl`, expected one of `msg`, `level`, `json`"),
      scalar_text("msg: 42\nlevel: info\n", R"({"msg": 42, "level": "info"})",
                  "invalid type: integer `42`, expected a string"),
      all("msg: hi\nlevel: info\njson: 'yes'\n", R"({"msg": "hi", "level": "info", "json": "yes"})",
          "invalid type: string \"yes\", expected a boolean"),
      all("msg: [hi]\nlevel: info\n", R"({"msg": ["hi"], "level": "info"})",
          "invalid type: sequence, expected a string"),
      {"msg: hi\nlevel: x\n1: y\n", "", "unknown field `1`, expected one of `msg`, `level`, `json`",
       "invalid type: integer `1`, expected field identifier", "", ""},
      {"- hi\n", R"(["hi", "warn"])", "invalid type: sequence, expected struct LogMessage",
       "invalid type: sequence, expected struct LogMessage",
       "invalid length 2, expected struct LogMessage with 3 elements",
       "invalid length 2, expected struct LogMessage with 3 elements"},
      too_long(R"(["hi", "warn", null, null])"),
      {"", R"({"msg": "a", "level": "b", "msg": "c"})", "", "", "ok", "duplicate field `msg`"},
  };
  for (const auto& c : entries) check<LogMessage>(c);

  const Case lists[] = {
      all("~\n", "null", "ok"),
      all("[]\n", "[]", "ok"),
      all("msg: hi\nlevel: info\n", R"({"msg": "hi", "level": "info"})",
          "invalid type: map, expected a sequence"),
      all("[Starting validation]\n", R"(["Starting validation"])",
          "invalid type: string \"Starting validation\", expected struct LogMessage"),
      // An empty YAML item is an entry without keys; JSON null is no entry.
      {"-\n", "[null]", "missing field `msg`", "missing field `msg`",
       "invalid type: null, expected struct LogMessage",
       "invalid type: null, expected struct LogMessage"},
      // The first failing entry ends the list.
      all("- {msg: a, level: info}\n- {msg: b}\n- {}\n",
          R"([{"msg": "a", "level": "info"}, {"msg": "b"}, {}])", "missing field `level`"),
  };
  // In the last row the third entry would fail with "missing field `msg`"; the expected message
  // belongs to the second, which shows that reading stops there.
  for (const auto& c : lists) check<Logs>(c);

  // Levels are free texts: "Warning" and "notice" are kept as written, with no check against a
  // list of known levels. The last JSON entry is in array form and must equal its keyed YAML twin.
  const auto logs = read_everywhere<Logs>(
      "- {msg: Starting validation, level: info}\n- {msg: Retrying..., level: Warning, json: "
      "true}\n"
      "- {msg: x, level: notice, json: ~}\n- {msg: hi, level: warn, json: false}\n",
      R"([{"msg": "Starting validation", "level": "info"},
          {"msg": "Retrying...", "level": "Warning", "json": true},
          {"msg": "x", "level": "notice", "json": null}, ["hi", "warn", false]])");
  // The entries are indexed below, so a list of another length has to end the test here.
  ASSERT_EQ(logs->size(), 4u);
  EXPECT_FALSE((*logs)[0].json.has_value());
  EXPECT_EQ((*logs)[1].level, "Warning");
  EXPECT_EQ((*logs)[1].json, true);
  EXPECT_FALSE((*logs)[2].json.has_value());
  // An optional compares equal to false only when it holds false, so this also proves the flag was
  // given. The first and third entries, with `json` absent and null, hold nothing.
  EXPECT_EQ((*logs)[3].json, false);
  LogMessage yaml_number;
  // YAML text reads unquoted numbers as texts, for the message and the level alike; the `msg: 42`
  // row above shows the other sources refusing it.
  EXPECT_EQ(from_events<LogMessage>("msg: 42\nlevel: 3\n", &yaml_number), "ok");
  EXPECT_EQ(yaml_number.msg, "42");
  EXPECT_EQ(yaml_number.level, "3");
}

TEST(IdempotencyReader, TwoOptionalTexts) {
  // Both keys are optional, so `{}` reads, but a bare `true` is no short form for switching the
  // feature on. The array form still needs exactly two elements: one is too few, even if it is
  // null, and three are too many.
  const Case cases[] = {
      all("{}\n", "{}", "ok"),
      all("true\n", "true", "invalid type: boolean `true`, expected struct Idempotency"),
      all("Key: a\n", R"({"Key": "a"})", "unknown field `Key`, expected `key` or `header`"),
      all("key: a\nheader: b\nttl: 1\n", R"({"key": "a", "header": "b", "ttl": 1})",
          "unknown field `ttl`, expected `key` or `header`"),
      all("key: {a: 1}\n", R"({"key": {"a": 1}})", "invalid type: map, expected a string"),
      scalar_text("key: 5\n", R"({"key": 5})", "invalid type: integer `5`, expected a string"),
      {"- a\n", "[null]", "invalid type: sequence, expected struct Idempotency",
       "invalid type: sequence, expected struct Idempotency",
       "invalid length 1, expected struct Idempotency with 2 elements",
       "invalid length 1, expected struct Idempotency with 2 elements"},
      too_long(R"([null, "X-Key", "z"])"),
      {"key: a\nkey: b\n", R"({"key": "a", "key": "b"})", R"(duplicate entry with key "key")",
       R"(duplicate entry with key "key")", "ok", "duplicate field `key`"},
  };
  for (const auto& c : cases) check<Idempotency>(c);

  // An empty map still gives a record, one with neither text set. That differs from a null under
  // the request's `idempotency` key, checked at the end of this test.
  EXPECT_TRUE(read_everywhere<Idempotency>("{}\n", "[null, null]") == Idempotency{});
  // The header can be given without a key, and in the array form a null holds the key's place.
  const auto header =
      read_everywhere<Idempotency>("header: X-Request-Key\n", R"([null, "X-Request-Key"])");
  EXPECT_FALSE(header.key.has_value());
  EXPECT_EQ(header.header, "X-Request-Key");
  // Stored as written: a template reference, and an empty (or blank) key, are kept for the HTTP
  // action to judge.
  const auto templated =
      read_everywhere<Idempotency>("key: 'a|body::order_id|'\n", R"({"key": "a|body::order_id|"})");
  EXPECT_EQ(templated.key, "a|body::order_id|");
  const auto blank = read_everywhere<Idempotency>("key: '  '\n", R"({"key": "  "})");
  // Two spaces come back as two spaces: nothing is trimmed, and a blank key is not turned into
  // "not set".
  EXPECT_EQ(blank.key, "  ");

  // Null and absent both leave the request without an idempotency header.
  const auto none = read_everywhere<HttpRequest>("url: x\nidempotency:\n",
                                                 R"({"url": "x", "idempotency": null})");
  // In YAML the key has nothing after its colon, which counts as null for this optional record and
  // not as an empty one.
  EXPECT_FALSE(none.idempotency.has_value());
}

}  // namespace
}  // namespace corvane::config
