// The declarations of the HTTP request family and the small action records it travels with: each
// document reads the same from all four sources, and the messages show key order and key sets.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "config/read_sources.hpp"
#include "config/types/action_response.hpp"
#include "config/types/http_request.hpp"
#include "config/types/log_message.hpp"
#include "config/types/retry.hpp"
#include "config/types/run_condition.hpp"

namespace corvane::config {
namespace {

// A JSON array of `count` values: `first`, then nulls.
std::string array_of(std::string_view first, int count) {
  std::string text = "[" + std::string(first);
  for (int i = 1; i < count; ++i) text += ", null";
  return text + "]";
}

template <class T>
bool holds_code(const StatusMatcher& m, T code) {
  return std::holds_alternative<std::uint16_t>(m) && std::get<std::uint16_t>(m) == code;
}

bool holds_name(const StatusMatcher& m, std::string_view name) {
  return std::holds_alternative<std::string>(m) && std::get<std::string>(m) == name;
}

TEST(HttpTypes, FullRequestReadsAlikeFromEverySource) {
  auto r = read_from_every_source<HttpRequest>(R"(
url: https://api.example.com/items?page=${page}
expect_status: [2xx, 404]
idempotency:
  header: X-Request-Key
headers:
  Content-Type: application/json
  X-Trace: a|trace_id|
body:
  name: widget
  count: 3
  tags: [a, b]
method: PROPFIND
data_type: ndjson
multipart:
  - name: doc
    value: hello
  - name: image
    b64: aGk=
    filename: photo.png
    mime: image/png
multipart_files:
  - key: note
    value: text
  - file_name: report.pdf
    file_path: /tmp/report.pdf
root_certificates: []
timeout: 20s
stream: false
pagination:
  page_limit: 50
  payload_key: data.items
proxy_headers: [authorization, x-trace]
proxy_query: true
)",
                                            R"({
"url": "https://api.example.com/items?page=${page}",
"expect_status": ["2xx", 404],
"idempotency": {"header": "X-Request-Key"},
"headers": {"Content-Type": "application/json", "X-Trace": "a|trace_id|"},
"body": {"name": "widget", "count": 3, "tags": ["a", "b"]},
"method": "PROPFIND",
"data_type": "ndjson",
"multipart": [{"name": "doc", "value": "hello"},
              ["image", null, "aGk=", null, "photo.png", "image/png"]],
"multipart_files": [{"key": "note", "value": "text"},
                    {"file_name": "report.pdf", "file_path": "/tmp/report.pdf"}],
"root_certificates": [],
"timeout": "20s",
"stream": false,
"pagination": {"page_limit": 50, "payload_key": "data.items"},
"proxy_headers": ["authorization", "x-trace"],
"proxy_query": true
})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->url, "https://api.example.com/items?page=${page}");
  ASSERT_TRUE(r->expect_status.has_value());
  const auto& many = std::get<std::vector<StatusMatcher>>(*r->expect_status);
  ASSERT_EQ(many.size(), 2u);
  EXPECT_TRUE(holds_name(many[0], "2xx"));
  EXPECT_TRUE(holds_code(many[1], 404));
  ASSERT_TRUE(r->idempotency.has_value());
  EXPECT_FALSE(r->idempotency->key.has_value());
  EXPECT_EQ(r->idempotency->header, "X-Request-Key");
  EXPECT_EQ(r->headers->at("X-Trace"), "a|trace_id|");
  EXPECT_EQ(r->body->at("count"), 3);
  EXPECT_EQ(r->data_type, DataType::Ndjson);
  ASSERT_EQ(r->multipart->size(), 2u);
  EXPECT_EQ((*r->multipart)[0].value, "hello");
  EXPECT_EQ((*r->multipart)[1].b64, "aGk=");
  EXPECT_FALSE((*r->multipart)[1].file_path.has_value());
  ASSERT_EQ(r->multipart_files->size(), 2u);
  EXPECT_EQ(std::get<MultipartText>((*r->multipart_files)[0]).value, "text");
  EXPECT_EQ(std::get<MultipartFile>((*r->multipart_files)[1]).file_path, "/tmp/report.pdf");
  // Empty lists and false are values, not absence.
  ASSERT_TRUE(r->root_certificates.has_value());
  EXPECT_TRUE(r->root_certificates->empty());
  EXPECT_EQ(r->stream, false);
  EXPECT_EQ(r->pagination->page_limit, 50);
  EXPECT_EQ(r->pagination->increment, 1);
  EXPECT_EQ(r->pagination->page_start, 1);
  EXPECT_EQ(std::get<std::vector<std::string>>(*r->proxy_headers),
            (std::vector<std::string>{"authorization", "x-trace"}));
  EXPECT_EQ(r->proxy_query, true);
  EXPECT_FALSE(r->user.has_value());
  EXPECT_FALSE(r->proxy_body.has_value());
}

TEST(HttpTypes, ShortAndPositionalFormsReadAlike) {
  // A request with only its URL; the array form holds all 29 positions.
  HttpRequest minimal;
  minimal.url = "x";
  EXPECT_TRUE(read_from_every_source<HttpRequest>("url: x\n", array_of(R"("x")", 29)) == minimal);

  // Pagination may stop early: the rest take their absent values.
  auto empty = read_from_every_source<Pagination>("{}\n", "[]");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->no_pages, 0);
  EXPECT_EQ(empty->page_marker, 0);
  EXPECT_EQ(empty->increment, 1);
  EXPECT_EQ(empty->page_start, 1);
  EXPECT_FALSE(empty->max_pages.has_value());
  auto one = read_from_every_source<Pagination>("original_url: https://x/${page}\nincrement: -1\n",
                                                R"(["https://x/${page}", null, 0, 0, null, -1])");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->original_url, "https://x/${page}");
  EXPECT_EQ(one->increment, -1);
  EXPECT_EQ(one->page_start, 1);

  // The key `on` is quoted: the YAML layer reads a plain on as the boolean true.
  auto retry = read_from_every_source<Retry>(
      "attempts: 3\ndelay: 1000\nexponential_backoff: true\n'on': [503, 5xx, timeout]\n"
      "except: []\njitter: none\nmax_delay: 60000\n",
      R"([3, 1000, true, [503, "5xx", "timeout"], [], null, "none", 60000])");
  ASSERT_TRUE(retry);
  EXPECT_EQ(retry->attempts, 3);
  ASSERT_EQ(retry->on->size(), 3u);
  EXPECT_TRUE(holds_code((*retry->on)[0], 503));
  EXPECT_TRUE(holds_name((*retry->on)[1], "5xx"));
  EXPECT_TRUE(retry->except.has_value() && retry->except->empty());
  EXPECT_FALSE(retry->respect_retry_after.has_value());
  EXPECT_EQ(retry->jitter, Jitter::None);
  EXPECT_EQ(retry->max_delay, 60000);

  auto response = read_from_every_source<ActionResponse>(
      "http_code: 201\nheaders:\n  X-Retry: 3\n  X-Nested: {a: [1, true]}\n"
      "body: '{\"status\":\"ok\"}'\n",
      R"([201, {"X-Retry": 3, "X-Nested": {"a": [1, true]}}, "{\"status\":\"ok\"}"])");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->http_code, 201);
  EXPECT_EQ(response->headers->at("X-Retry"), 3);  // header values keep their shape
  EXPECT_EQ(response->body, R"({"status":"ok"})");

  auto logs = read_from_every_source<std::vector<LogMessage>>(
      "- msg: Starting validation\n  level: info\n"
      "- msg: Retrying...\n  level: warn\n  json: true\n",
      R"([{"msg": "Starting validation", "level": "info"}, ["Retrying...", "warn", true]])");
  ASSERT_TRUE(logs);
  ASSERT_EQ(logs->size(), 2u);
  EXPECT_FALSE((*logs)[0].json.has_value());
  EXPECT_EQ((*logs)[1].level, "warn");
  EXPECT_EQ((*logs)[1].json, true);

  auto idempotency = read_from_every_source<Idempotency>("header: X-Key\n", R"([null, "X-Key"])");
  ASSERT_TRUE(idempotency);
  EXPECT_FALSE(idempotency->key.has_value());
}

TEST(HttpTypes, ChoicesPickTheirFormAlikeFromEverySource) {
  auto record = read_from_every_source<RunCondition>(
      "at_least: 2\nactions: [A, B]\nhttp_code_on_error: 409\n", R"([2, ["A", "B"], 409])");
  ASSERT_TRUE(record);
  const auto& some = std::get<RunOnConfig>(*record);
  EXPECT_EQ(some.at_least, 2u);
  EXPECT_EQ(some.actions, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(some.http_code_on_error, 409);
  auto names = read_from_every_source<RunCondition>("[A, B]\n", R"(["A", "B"])");
  ASSERT_TRUE(names);
  EXPECT_EQ(std::get<std::vector<std::string>>(*names).size(), 2u);
  auto none = read_from_every_source<RunCondition>("[]\n", "[]");
  ASSERT_TRUE(none);
  EXPECT_TRUE(std::get<std::vector<std::string>>(*none).empty());

  // An unquoted number is a code, a quoted one a pattern.
  auto code = read_from_every_source<StatusExpectation>("404\n", "404");
  ASSERT_TRUE(code);
  EXPECT_TRUE(holds_code(std::get<StatusMatcher>(*code), 404));
  auto name = read_from_every_source<StatusExpectation>("'404'\n", R"("404")");
  ASSERT_TRUE(name);
  EXPECT_TRUE(holds_name(std::get<StatusMatcher>(*name), "404"));
  auto empty = read_from_every_source<StatusExpectation>("[]\n", "[]");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(std::get<std::vector<StatusMatcher>>(*empty).empty());

  auto pass_all = read_from_every_source<ProxyHeaders>("true\n", "true");
  ASSERT_TRUE(pass_all);
  EXPECT_EQ(std::get<bool>(*pass_all), true);
  auto pass_none = read_from_every_source<ProxyHeaders>("[]\n", "[]");
  ASSERT_TRUE(pass_none);
  EXPECT_TRUE(std::get<std::vector<std::string>>(*pass_none).empty());

  // The positional forms of the two multipart entries differ in length.
  auto file = read_from_every_source<MultipartData>("file_name: a.txt\n",
                                                    R"([null, "a.txt", null, null, null])");
  ASSERT_TRUE(file);
  EXPECT_EQ(std::get<MultipartFile>(*file).file_name, "a.txt");
  auto text = read_from_every_source<MultipartData>("key: k\nvalue: v\nmime_str: text/plain\n",
                                                    R"(["k", "v", "text/plain"])");
  ASSERT_TRUE(text);
  EXPECT_EQ(std::get<MultipartText>(*text).mime_str, "text/plain");
}

struct Message {
  std::string got;
  const char* expected;
};

TEST(HttpTypes, UnknownFieldMessagesListEveryKeyInOrder) {
  const Message cases[] = {
      {from_json_value<HttpRequest>(R"({"url": "x", "query": 1})"),
       "unknown field `query`, expected one of `url`, `expect_status`, `idempotency`, "
       "`digest_auth_user`, `digest_auth_pass`, `user`, `pass`, `proxy`, `headers`, `body`, "
       "`base64_bytes`, `method`, `data_type`, `bearer_auth`, `multipart`, `multipart_form`, "
       "`multipart_files`, `accept_invalid_certs`, `ca`, `root_certificates`, `timeout`, "
       "`connect_timeout`, `stream`, `idle_timeout`, `pagination`, `proxy_body`, `proxy_method`, "
       "`proxy_headers`, `proxy_query`"},
      {from_json_value<Pagination>(R"({"page_size": 1})"),
       "unknown field `page_size`, expected one of `original_url`, `next_link`, `no_pages`, "
       "`page_marker`, `cursor_marker`, `increment`, `max_pages`, `max_pages_key`, `page_start`, "
       "`page_next_key`, `page_limit`, `page_limit_key`, `payload_key`, `next_cursor_key`, "
       "`max_cursor_key`, `next_link_key`, `next_link_host`"},
      {from_json_value<Retry>(R"({"attempts": 1, "retries": 2})"),
       "unknown field `retries`, expected one of `attempts`, `delay`, `exponential_backoff`, `on`, "
       "`except`, `respect_retry_after`, `jitter`, `max_delay`"},
      {from_json_value<MultipartPart>(R"({"name": "a", "file": "b"})"),
       "unknown field `file`, expected one of `name`, `value`, `b64`, `file_path`, `filename`, "
       "`mime`"},
      {from_json_value<MultipartFile>(R"({"file_name": "a", "key": "b"})"),
       "unknown field `key`, expected one of `file_path`, `file_name`, `b64`, `mime_str`, "
       "`part_name`"},
      {from_json_value<MultipartText>(R"({"key": "a", "file_name": "b"})"),
       "unknown field `file_name`, expected one of `key`, `value`, `mime_str`"},
      {from_json_value<ActionResponse>(R"({"http_code": 200, "status": 1})"),
       "unknown field `status`, expected one of `http_code`, `headers`, `body`"},
      {from_json_value<LogMessage>(R"({"msg": "hi", "level": "info", "message": "x"})"),
       "unknown field `message`, expected one of `msg`, `level`, `json`"},
      {from_json_value<Idempotency>(R"({"Key": "k"})"),
       "unknown field `Key`, expected `key` or `header`"},
      {from_json_value<RunOnConfig>(R"({"actions": [], "names": []})"),
       "unknown field `names`, expected one of `at_least`, `actions`, `http_code_on_error`"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(HttpTypes, RequiredFieldsAndSequenceLengths) {
  const Message cases[] = {
      {from_json_value<HttpRequest>(R"({"method": "GET"})"), "missing field `url`"},
      {from_json_value<HttpRequest>(R"({"url": null})"), "invalid type: null, expected a string"},
      {from_json_value<HttpRequest>(array_of(R"("x")", 28)),
       "invalid length 28, expected struct HttpRequest with 29 elements"},
      {from_json_value<Retry>(R"({})"), "missing field `attempts`"},
      {from_json_value<Retry>(R"([3])"), "invalid length 1, expected struct Retry with 8 elements"},
      // `msg` is reported before `level` when both are missing.
      {from_json_value<LogMessage>(R"({})"), "missing field `msg`"},
      {from_json_value<LogMessage>(R"({"msg": "hi"})"), "missing field `level`"},
      {from_json_value<LogMessage>(R"(["hi", "warn"])"),
       "invalid length 2, expected struct LogMessage with 3 elements"},
      {from_json_value<MultipartPart>(R"({"value": "v", "b64": "aGk="})"), "missing field `name`"},
      {from_json_value<MultipartPart>(R"(["a", null, null, null, null])"),
       "invalid length 5, expected struct MultipartPart with 6 elements"},
      {from_json_value<MultipartFile>(R"({"file_path": "/a"})"), "missing field `file_name`"},
      {from_json_value<MultipartText>(R"({})"), "missing field `key`"},
      {from_json_value<MultipartText>(R"({"key": "k"})"), "missing field `value`"},
      {from_json_value<RunOnConfig>(R"({"at_least": 1})"), "missing field `actions`"},
      {from_json_value<ActionResponse>(R"([404])"),
       "invalid length 1, expected struct ActionResponse with 3 elements"},
      {from_json_value<Idempotency>(R"([null])"),
       "invalid length 1, expected struct Idempotency with 2 elements"},
      {from_json_value<Pagination>(R"([null, null, 0, 0, null, 1, null, null, 1, null, null, null,
                                         null, null, null, null, null, null])"),
       "invalid length 18, expected fewer elements in array"},
      {from_json_value<Idempotency>("true"),
       "invalid type: boolean `true`, expected struct Idempotency"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(HttpTypes, ValueKindsWordsAndChoices) {
  const char* no_expectation = "data did not match any variant of untagged enum StatusExpectation";
  const char* no_proxy = "data did not match any variant of untagged enum ProxyHeaders";
  const char* no_multipart = "data did not match any variant of untagged enum MultipartData";
  const char* no_condition = "data did not match any variant of untagged enum RunCondition";
  const Message cases[] = {
      // Integer widths: i32 and i64 in retry and paging, u16 for status codes, u32 for at_least.
      {from_json_value<Pagination>(R"({"max_pages": 2147483648})"),
       "invalid value: integer `2147483648`, expected i32"},
      {from_json_value<Pagination>(R"({"no_pages": null})"), "invalid type: null, expected i32"},
      {from_json_value<Pagination>(R"({"max_pages": null, "page_start": 0})"), "ok"},
      {from_json_value<Retry>(R"({"attempts": 3000000000})"),
       "invalid value: integer `3000000000`, expected i32"},
      {from_json_value<Retry>(R"({"attempts": 1, "delay": "2s"})"),
       "invalid type: string \"2s\", expected i32"},
      {from_json_value<Retry>(R"({"attempts": 1, "max_delay": 1.5})"),
       "invalid type: floating point `1.5`, expected i64"},
      {from_json_value<ActionResponse>(R"({"http_code": 70000})"),
       "invalid value: integer `70000`, expected u16"},
      {from_json_value<RunOnConfig>(R"({"at_least": 4294967296, "actions": []})"),
       "invalid value: integer `4294967296`, expected u32"},
      // Text where text belongs, a map of texts, any value under body.
      {from_json_value<ActionResponse>(R"({"body": {"status": "ok"}})"),
       "invalid type: map, expected a string"},
      {from_json_value<HttpRequest>(R"({"url": "x", "timeout": 30})"),
       "invalid type: integer `30`, expected a string"},
      {from_json_value<HttpRequest>(R"({"url": "x", "headers": {"X-Retry": 3}})"),
       "invalid type: integer `3`, expected a string"},
      {from_json_value<HttpRequest>(R"({"url": "x", "stream": "true"})"),
       "invalid type: string \"true\", expected a boolean"},
      {from_json_value<HttpRequest>(R"({"url": "x", "body": [1, "a"], "multipart": []})"), "ok"},
      // Words.
      {from_json_value<HttpRequest>(R"({"url": "x", "data_type": "JSON"})"),
       "unknown variant `JSON`, expected one of `text`, `json`, `ndjson`, `csv`, `xml`"},
      {from_json_value<HttpRequest>(R"({"url": "x", "data_type": {"xml": null}})"), "ok"},
      {from_json_value<Retry>(R"({"attempts": 1, "jitter": "Full"})"),
       "unknown variant `Full`, expected `full` or `none`"},
      // Status lists: a list of matchers, each a code or a text.
      {from_json_value<Retry>(R"({"attempts": 1, "on": "5xx"})"),
       "invalid type: string \"5xx\", expected a sequence"},
      {from_json_value<Retry>(R"({"attempts": 1, "on": [503, 70000]})"),
       "data did not match any variant of untagged enum StatusMatcher"},
      {from_json_value<StatusExpectation>("70000"), no_expectation},
      {from_json_value<StatusExpectation>("404.5"), no_expectation},
      {from_json_value<StatusExpectation>(R"(["2xx", true])"), no_expectation},
      {from_json_value<HttpRequest>(R"({"url": "x", "expect_status": {"code": 200}})"),
       no_expectation},
      {from_json_value<ProxyHeaders>("5"), no_proxy},
      {from_json_value<ProxyHeaders>(R"("authorization")"), no_proxy},
      {from_json_value<ProxyHeaders>(R"(["a", 1])"), no_proxy},
      // The keys of an entry decide its form; the shape of a current part fits neither.
      {from_json_value<MultipartData>(R"({"name": "a", "value": "b"})"), no_multipart},
      {from_json_value<MultipartData>(R"({"key": "k"})"), no_multipart},
      {from_json_value<MultipartData>(R"(["a", "b", "c", "d"])"), no_multipart},
      {from_json_value<RunCondition>(R"({"at_least": 1})"), no_condition},
      {from_json_value<RunCondition>(R"(["A", 7])"), no_condition},
      {from_json_value<RunCondition>(R"("A")"), no_condition},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

}  // namespace
}  // namespace corvane::config
