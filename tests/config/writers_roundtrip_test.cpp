// Written configurations read back equal: a corpus of documents covering every record and every
// variant of every choice, with awkward texts substituted into the free-text fields, is read,
// written as YAML and as JSON, and read again. The known exceptions are listed at the end.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "config/types/integration_config.hpp"
#include "config/writing/text.hpp"
#include "read_sources.hpp"

namespace corvane::config {
namespace {

// Texts that a careless YAML writer would turn into another kind or another text.
const std::vector<std::string> kAwkwardTexts = {
    "plain",       "true",         "False",         "yes",         "off",
    "~",           "null",         "",              "1.0",         "404",
    "-7",          "0x1F",         "1e3",           ".nan",        "-.inf",
    "2024-01-01",  "line one\nline two\n",          "no final break\nsecond",
    "ends in two breaks\n\n",      "\n",            "  leading and trailing  ",
    "a: b",        "- item",       "# not a comment",              "'single'",
    "\"double\"",  "{{vars.x}}",   "${ENV_NAME}",   "tab\there",   "\u00fcn\u00efc\u00f6d\u00e9",
    "@at",         "`tick",        "*star",         "&anchor",     "!tag",
    "%percent",    "|pipe",        ">fold",         "?question",   "[x, y]",
    "{k: v}",      "key:",         "1_000",         "+1",          "back\\slash",
    "carriage\r\nreturn",          "=",             "<<",
};

// Serialising as a JSON string adds the surrounding quotes and escapes quotes, backslashes and
// line breaks. A text holding a real line break therefore stays on one line of the document, and
// an empty text becomes a pair of quotes.
std::string quoted(std::string_view text) {
  return boost::json::serialize(boost::json::value(boost::json::string(text)));
}

// The document with every "@T@" replaced by `text` as a JSON string (JSON is YAML too).
std::string with_text(std::string_view document, std::string_view text) {
  // The placeholder stands unquoted in the documents because the quoted text brings its own
  // quotes. With the text 404, `{"url": @T@}` becomes `{"url": "404"}`, a string and not a number.
  std::string out;
  const std::string q = quoted(text);
  std::size_t from = 0;
  // Moves three characters past each placeholder, which is the length of @T@. The search runs over
  // the original document and not over the output, so inserted text is never scanned again.
  for (std::size_t at; (at = document.find("@T@", from)) != std::string_view::npos; from = at + 3) {
    out.append(document.substr(from, at - from));
    out += q;
  }
  // Appends what follows the last placeholder, or the whole document when there was none. If the
  // placeholder ends the document, from equals its size and substr gives an empty view.
  out.append(document.substr(from));
  return out;
}

// The interfaces are held through pointers, so comparing the two maps directly would compare
// addresses, which differ after a second read. The loop compares the pointed-to values instead.
// Equal sizes, together with finding each name of a in b, prove that both have the same names.
bool same(const IntegrationConfig& a, const IntegrationConfig& b) {
  if (a.interfaces.size() != b.interfaces.size()) return false;
  for (const auto& [name, interface] : a.interfaces) {
    auto it = b.interfaces.find(name);
    if (it == b.interfaces.end() || !(*interface == *it->second)) return false;
  }
  // The remaining fields are compared by hand. A field added to IntegrationConfig has to be added
  // here as well, or a loss during writing would go unnoticed.
  return a.cx_uuid == b.cx_uuid && a.cx_org_uuid == b.cx_org_uuid &&
         a.metrics_enabled == b.metrics_enabled && a.expose_metrics == b.expose_metrics &&
         a.version == b.version && a.description == b.description && a.name == b.name &&
         a.docs == b.docs && a.global == b.global && a.network == b.network &&
         a.mcp_servers == b.mcp_servers && a.on_error == b.on_error;
}

// Covers the other record types through their own equality operator. For IntegrationConfig,
// overload resolution prefers the non-template function above, so the shared check below can call
// the same name for any T.
template <class T>
bool same(const T& a, const T& b) {
  return a == b;
}

// Reads `document` from YAML text, then checks that the value's YAML text (read as text and as a
// tree), its JSON text and its JSON value all read back equal to it.
template <class T>
void expect_round_trip(std::string_view document) {
  // Adds the substituted document to any failure reported in this function. Without it a failure
  // would not tell which document and which text caused it, since one test runs many combinations.
  SCOPED_TRACE(std::string(document));
  T original{};
  auto st = read_from<Source::YamlText>(document, original);
  // ASSERT leaves only this function, so the caller's loop goes on to the next document. The
  // comparisons use EXPECT, so a difference in one format does not hide the result of the others.
  ASSERT_TRUE(st) << st.error().message;

  auto yaml = to_yaml_text(original);
  ASSERT_TRUE(yaml) << yaml.error();
  // Each read fills a fresh value. Reusing one would let a field left over from an earlier read
  // hide a key that the writer had dropped.
  T from_yaml{};
  st = read_from<Source::YamlText>(*yaml, from_yaml);
  ASSERT_TRUE(st) << st.error().message << "\n" << *yaml;
  EXPECT_TRUE(same(original, from_yaml)) << *yaml;
  // Reads the same YAML text by the second route, through a parsed tree, since both ways of
  // reading have to understand what the writer produces.
  T from_tree{};
  st = read_from<Source::YamlTree>(*yaml, from_tree);
  ASSERT_TRUE(st) << st.error().message << "\n" << *yaml;
  EXPECT_TRUE(same(original, from_tree)) << *yaml;

  // The text is kept in a variable because it is needed three times: as the reader's input, in
  // failure messages, and parsed again for the comparison with the value form.
  const std::string json = to_json_text(original);
  T from_json{};
  st = read_from<Source::JsonText>(json, from_json);
  ASSERT_TRUE(st) << st.error().message << "\n" << json;
  EXPECT_TRUE(same(original, from_json)) << json;

  // The value writer and the text writer must agree. Boost.JSON compares objects without regard to
  // key order, so this checks keys and contents; the order is checked at the end, by comparing
  // serialised texts.
  const boost::json::value value = to_json_value(original);
  EXPECT_EQ(value, boost::json::parse(json));
  // Written again, the value read back gives the same text apart from the order of map entries.
  EXPECT_EQ(boost::json::parse(to_json_text(from_json)), value);
  // The fourth read takes the JSON value itself, without going through text, so it checks
  // to_json_value together with the reader for in-memory values.
  T from_value{};
  JsonValueDeserializer d(value);
  st = read_value(d, from_value);
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_TRUE(same(original, from_value));
}

// Runs each document once with each awkward text, and all placeholders of a document receive the
// same text. With 48 texts, two documents make 96 round trips. A document without a placeholder
// simply runs unchanged each time.
template <class T>
void expect_round_trips(const std::vector<std::string_view>& documents) {
  for (auto document : documents) {
    for (const auto& text : kAwkwardTexts) expect_round_trip<T>(with_text(document, text));
  }
}

// The six documents together set the steps of a Transform, with the placeholder in the free-text
// fields and fixed literals for numbers and flags. Nested steps go two levels deep, and an empty
// nested list is included because it must not vanish.
TEST(WrittenRoundTrip, Transforms) {
  // Steps that take a text or a key and json_path record appear in both forms across the group,
  // such as encode_uri with a text and encode_uri_component with a record. With a text like {k:
  // v}, the text form must not come back as a record.
  expect_round_trips<Transform>({
      R"({"rename_attributes": {"a": @T@}, "remove_attributes": [@T@], "keep_attributes": [],
          "move_attributes": {"m": @T@}, "rename_keys": {"k": @T@}, "remove_keys": [@T@],
          "bcrypt": {"key": @T@, "value": @T@, "jq": @T@, "cost": 10},
          "add_attribute": {"x": @T@, "n": 1.5, "o": {"z": [true, null, @T@]}}, "return_row": 0,
          "extract_value": @T@, "extract_array": {"from": @T@, "paths": [@T@], "flatten": true,
          "dedupe": false}, "extract_with_json_path": @T@, "extract_with_jq": @T@})",
      R"({"extract_with_regex": {"value": @T@, "expr": @T@, "keys": [@T@]},
          "extract_with_css": {"value": @T@, "selector": @T@, "key": @T@, "attribute": @T@,
          "html": true, "all": false},
          "compress": {"value": @T@, "key": @T@, "algorithm": @T@, "encoding": @T@, "level": 9},
          "decompress": {"value": @T@, "key": @T@, "algorithm": @T@, "encoding": @T@,
          "json": true},
          "totp": {"secret": @T@, "key": @T@, "encoding": @T@, "digits": 6, "period": 30,
          "algorithm": @T@},
          "parse_xlsx": {"value": @T@, "key": @T@, "sheet": @T@, "headers": true, "limit": 5,
          "encoding": @T@}, "parse_pdf": {"value": @T@, "key": @T@, "encoding": @T@}})",
      R"({"add_jwt": {"key": @T@, "secret": @T@, "exp": @T@, "data": [@T@, {"a": 1}]},
          "read_jwt": {"key": @T@, "token": @T@}, "numerics": [@T@], "group_by": [@T@],
          "generate_password": {"key": @T@, "length": 16, "numbers": true, "symbols": false,
          "strict": true}, "replace_values": {"target_value": @T@, "target_key": @T@,
          "find_str": @T@, "new_str": @T@, "regex": @T@, "values": [@T@]},
          "flatten": {"key_separator": @T@, "prefix": @T@, "target": @T@},
          "b64_decode": @T@, "b64_decode_as_json": @T@})",
      R"({"b64_encode": @T@, "yaml_to_json": {"key": @T@, "json_path": @T@}, "json_to_yaml": @T@,
          "parse_xml": {"key": @T@, "json_path": @T@}, "parse_csv": @T@, "to_csv": @T@,
          "encode_uri": @T@, "encode_uri_component": {"key": @T@, "json_path": @T@},
          "decode_uri": @T@, "decode_uri_component": @T@, "generate_slug": @T@})",
      R"({"nested_transforms": {"items": [{"remove_keys": [@T@]},
          {"nested_transforms": {"deeper": [{"b64_decode": @T@}]}}], "empty": []},
          "math": {"target": @T@, "expressions": {"t": @T@}, "to_string": false,
          "decimal_places": -1, "eval_type": "bool"},
          "aggregate": {"over": @T@, "key": @T@, "sum": [@T@], "avg": [], "min": [@T@],
          "max": [@T@], "count": true, "group_by": [@T@]},
          "filter": {"target": @T@, "conditions": {"c": {"value": @T@, "is_equal_to": @T@}}},
          "generate_bytes": {"key": @T@, "length": 65535}})",
      R"({"encrypt_value": {"key": @T@, "data": @T@, "secret_key": @T@, "nonce": @T@},
          "hmac": {"key": @T@, "data": @T@, "secret": @T@, "algorithm": @T@, "encoding": @T@},
          "decrypt_value": {"key": @T@, "value": @T@, "nonce": @T@, "tag": @T@,
          "secret_key": @T@},
          "s3_generate_presigned_url": {"operation": @T@, "bucket": @T@, "file_key": @T@,
          "expiration_secs": 3600, "endpoint": @T@, "region": @T@, "access_key_id": @T@,
          "secret_access_key": @T@, "key": @T@, "json_path": @T@}})",
  });
}

// A key can take just one shape in a document, so operands with several shapes recur. The contains
// operand is a text, then values with at_least, then a list; is_valid_jwt is a text, a record of
// keys and an empty record; compare_value names a target or a file_path.
TEST(WrittenRoundTrip, Assertions) {
  // The type is written config::Test because the bare name inside a TEST body would find
  // testing::Test, the base class of the generated test. Operands such as is_equal_to accept any
  // JSON value, so the text 404 has to return as a string and not as a number.
  expect_round_trips<config::Test>({
      R"({"name": @T@, "description": @T@, "value": @T@, "action": @T@, "action_value": @T@,
          "custom_value": @T@, "jq": @T@, "pointer": @T@, "http_code_on_error": 422,
          "success_message": @T@, "error_message": @T@, "hide_errors": true,
          "http_response": {"a": @T@}, "case_insensitive": false, "is_equal_to": @T@,
          "is_not_equal_to": 4, "is_less_than": 1.5, "is_less_than_or_equal_to": @T@,
          "is_greater_than": 0, "is_greater_than_or_equal_to": -2, "starts_with": @T@,
          "not_starts_with": @T@, "ends_with": @T@, "not_ends_with": @T@, "contains_text": true,
          "contains_number": true, "contains_upper": false, "contains_lower": true,
          "contains_special": true, "contains": @T@, "like": @T@, "ilike": @T@,
          "not_contains": {"allowed": [@T@], "disallowed": [1]}, "regex": @T@})",
      R"({"is_not_null": true, "is_not_empty": true, "is_null": false, "is_uuid": true,
          "is_array": false, "is_empty": true, "is_string": true, "is_number": false,
          "is_boolean": true, "is_object": false, "is_in": [@T@, 1, null], "not_in": [],
          "is_between": {"min": 0.1, "max": 1e300}, "data_type": @T@, "is_before": @T@,
          "is_after": @T@, "is_on_or_before": @T@, "is_on_or_after": @T@,
          "is_same_time_as": @T@, "is_not_same_time_as": @T@, "is_date": true,
          "not_regex": @T@, "not_like": @T@, "not_ilike": @T@, "is_email": true,
          "is_url": false, "is_ip": true, "is_valid_jwt": @T@,
          "is_valid_hmac": {"secret": @T@, "body": @T@, "algorithm": @T@, "prefix": @T@,
          "encoding": @T@}, "contains": {"values": [@T@, 2], "at_least": 1}})",
      R"({"is_valid_totp": {"secret": @T@, "encoding": @T@, "digits": 8, "period": 60,
          "algorithm": @T@, "skew": 2}, "is_authorization": true, "result_key": @T@,
          "expression": @T@, "compare_value": {"target": @T@, "data_type": "json",
          "ignore_fields": [@T@]}, "bcrypt_verify": @T@, "verify_bcrypt": @T@,
          "verify_signature": {"public_key": @T@, "signature": @T@},
          "verify_schema": {"disallow_unknown_keys": true, "structure": {"a": {"data_type":
          "string", "validate": {"value": @T@}}, "b": [{"data_type": "number"}],
          "c": {"d": {"data_type": "bool"}}}}, "semver_matches": @T@, "size_limit": @T@,
          "is_valid_jwt": {"secret": @T@, "public_key": @T@, "jwks_url": @T@, "alg": @T@,
          "iss": @T@, "aud": @T@}})",
      R"({"compare_value": {"file_path": @T@, "data_type": "xml"}, "is_valid_jwt": {},
          "verify_schema": {"structure": [{"data_type": "string"}]},
          "contains": [@T@, {"k": @T@}], "not_contains": @T@})",
  });
  // The empty object among the tests is an assertion with nothing set, and it must still count as
  // a list entry. The second document checks that an empty list of tests does not turn into a
  // missing one.
  expect_round_trips<Assert>({
      R"({"success_message": @T@, "error_message": @T@, "http_code_on_error": 400,
          "http_code_on_success": 201, "tests": [{"value": @T@}, {}]})",
      R"({"tests": []})",
  });
}

// The three documents run through the shapes of the choices: expect_status as a list, a number and
// a status class, and proxy_headers as names, a flag and an empty list. Both forms of
// multipart_files stand side by side in one list.
TEST(WrittenRoundTrip, HttpRequests) {
  // The body can be a tree or a bare text. In the second document it is the placeholder itself, so
  // a text such as null or [x, y] has to be quoted in YAML, or it would be read back as a null or
  // a list.
  expect_round_trips<HttpRequest>({
      R"({"url": @T@, "expect_status": [200, "3xx", "any"], "idempotency": {"key": @T@,
          "header": @T@}, "digest_auth_user": @T@, "digest_auth_pass": @T@, "user": @T@,
          "pass": @T@, "proxy": @T@, "headers": {"X-A": @T@}, "body": {"b": [@T@, 1, 2.5]},
          "base64_bytes": @T@, "method": @T@, "data_type": "ndjson", "bearer_auth": @T@,
          "multipart": [{"name": @T@, "value": @T@, "b64": @T@, "file_path": @T@,
          "filename": @T@, "mime": @T@}], "multipart_form": {"f": @T@},
          "multipart_files": [{"key": @T@, "value": @T@, "mime_str": @T@},
          {"file_path": @T@, "file_name": @T@, "b64": @T@, "mime_str": @T@, "part_name": @T@}],
          "accept_invalid_certs": true, "ca": @T@, "root_certificates": [@T@], "timeout": @T@,
          "connect_timeout": @T@, "stream": false, "idle_timeout": @T@,
          "pagination": {"original_url": @T@, "next_link": @T@, "no_pages": 3, "page_marker": 1,
          "cursor_marker": @T@, "increment": 2, "max_pages": 10, "max_pages_key": @T@,
          "page_start": -1, "page_next_key": @T@, "page_limit": 50, "page_limit_key": @T@,
          "payload_key": @T@, "next_cursor_key": @T@, "max_cursor_key": @T@,
          "next_link_key": @T@, "next_link_host": @T@}, "proxy_body": true,
          "proxy_method": false, "proxy_headers": [@T@], "proxy_query": true})",
      R"({"url": @T@, "expect_status": 404, "idempotency": {}, "proxy_headers": true,
          "body": @T@})",
      R"({"url": @T@, "expect_status": "2xx", "proxy_headers": [], "headers": {}})",
  });
}

// The first document carries the settings common to actions, including nested actions and the
// records for retries, logs and conditions. Most of those after it hold one connector each, so a
// failure points to that connector. The state operations get a document apiece because each
// document sets just one of them.
TEST(WrittenRoundTrip, ActionsWithEveryConnector) {
  // Choices with several shapes are spread over separate documents: expect_exit as a list, a
  // negative number and a word, code as a text and a record, and port as a number and a
  // placeholder. The retain flag of mqtt_publish also takes a text, so the text true must not come
  // back as the boolean. The temperature 0.30000000000000004 needs all 17 significant digits,
  // since fewer would read back as a neighbouring number.
  expect_round_trips<Action>({
      R"({"replayable": true, "timeout": 5000, "name": @T@, "description": @T@, "input": @T@,
          "input_fallbacks": [@T@], "conditional_input": [{"input": @T@,
          "tests": [{"value": @T@, "is_equal_to": @T@}]}],
          "pre_log": [{"msg": @T@, "level": @T@, "json": true}], "post_log": [],
          "error_log": [{"msg": @T@, "level": "error"}], "success_log": [{"msg": @T@,
          "level": "info", "json": false}], "retry_log": [{"msg": @T@, "level": "warn"}],
          "retry": {"attempts": -1, "delay": 10, "exponential_backoff": true,
          "on": [404, "5xx", "timeout"], "except": ["connect"], "respect_retry_after": false,
          "jitter": "none", "max_delay": 100}, "lookup": @T@, "item_timeout": "30s",
          "lookup_concurrency": 4, "lookup_partition": true, "lookup_inherit_jq": {"a": @T@},
          "lookup_inherit": {"b": @T@}, "actions": [{"name": @T@, "lookup": @T@,
          "actions": [{"query": @T@}]}],
          "json_output": {"k": @T@}, "http": {"url": @T@},
          "depends_on": {"at_least": 1, "actions": [@T@], "http_code_on_error": 500},
          "run_when_succeeded": [@T@], "run_when_failed": {"actions": []},
          "run_on_assertion": {"tests": [{"value": @T@}]}, "params": [@T@, 1, null, true],
          "post_transforms": [{"b64_decode": @T@}, {"parse_csv": {"key": @T@,
          "json_path": @T@}}], "multi": false, "output": @T@,
          "assert": {"error_message": @T@, "tests": []}, "hide_action": true,
          "hide_data_on_success": false, "hide_data_on_error": true, "hide_data_on_empty": true,
          "hide_errors": false, "hide_metrics": true,
          "response_on_success": {"http_code": 201, "headers": {"X": @T@}, "body": @T@},
          "response_on_error": {}})",
      R"({"conditional_input": [@T@, "b"], "database": @T@, "query": @T@,
          "conn_string": @T@, "delay": "5s", "url": @T@, "action": @T@})",
      R"({"command": {"timeout": @T@, "name": @T@, "shell": @T@, "run": @T@,
          "parse": {"data_type": "csv", "disable_auto_extract": true, "delimiter": @T@,
          "split_start": @T@, "split_end": @T@, "line_start": -3, "line_end": 7,
          "keys": [@T@], "split_by": @T@, "split_whitespace": false,
          "matches": [{"keys": [@T@], "regex": @T@, "split_by": @T@,
          "split_whitespace": true}, {"keys": []}], "ignore_output": false},
          "parse_stderr": {}, "expect_exit": [0, 2]}, "output_stdout": true})",
      R"({"command": {"run": @T@, "parse": {"matches": []}, "expect_exit": -1}})",
      R"({"command": {"run": @T@, "expect_exit": "any"}})",
      R"({"google": {"credential": @T@, "get_signed_upload_url": {"bucket": @T@, "key": @T@},
          "upload_object": {"base64_bytes": @T@, "bucket": @T@, "key": @T@},
          "create_token": {"audience": @T@, "scopes": [@T@], "sub": @T@,
          "use_id_token": true}, "create_token_raw": {}}})",
      R"({"aws": {"credential": @T@, "get_signed_upload_url": {"bucket": @T@, "key": @T@,
          "acl": @T@}, "upload_object": {"base64_bytes": @T@, "bucket": @T@, "key": @T@}}})",
      R"({"state": {"get": {"key": @T@, "namespace": @T@, "default": {"d": @T@}}}})",
      R"({"state": {"set": {"key": @T@, "value": [@T@], "namespace": @T@, "ttl": @T@,
          "expected_version": -4}}})",
      R"({"state": {"advance": {"key": @T@, "value": @T@}}})",
      R"({"state": {"delete": {"key": @T@}}})",
      R"({"state": {"seen": {"key": @T@, "id": @T@, "namespace": @T@, "ttl": @T@}}})",
      R"({"sftp": {"host": @T@, "port": 2222, "user": @T@, "password": @T@,
          "private_key": @T@, "private_key_passphrase": @T@, "host_key": @T@,
          "accept_any_host_key": true, "timeout": @T@, "operation": @T@, "path": @T@, "to": @T@,
          "content": @T@, "encoding": @T@}})",
      R"({"only_new": {"id": @T@, "key": @T@, "namespace": @T@, "ttl": @T@,
          "skip_when_empty": true}})",
      R"({"discover": {"dns": {"name": @T@, "exclude_self": @T@}, "static": [@T@],
          "include": {"name": @T@, "image": @T@, "namespace": @T@}, "exclude": {},
          "port": 8080, "scheme": @T@, "cache_ttl_secs": 30, "fail_when_empty": true}})",
      R"({"discover": {"kubernetes": {"namespace": @T@, "label_selector": @T@,
          "field_selector": @T@, "port_name": @T@, "ready_only": true}, "port": "{{p}}"}})",
      R"({"discover": {"docker": {"labels": {"l": @T@}, "network": @T@, "socket": @T@}}})",
      R"({"wait_for_callback": {"token": @T@, "timeout": @T@}})",
      R"({"email": {"aws_ses": false, "smtp": {"user": @T@, "pass": @T@, "server": @T@,
          "port": 587, "tls": true}, "from": @T@, "reply_to": @T@, "to": @T@, "cc": @T@,
          "bcc": @T@, "rows": @T@, "subject": @T@, "header": @T@, "html": @T@, "text": @T@,
          "params": [@T@], "attachments": [{"filename": @T@, "content": @T@,
          "content_type": @T@, "encoding": @T@}, {"filename": @T@, "content": @T@}],
          "success_message": @T@, "error_message": @T@}})",
      R"({"emit_metric": {"name": @T@, "type": "histogram", "value": @T@,
          "labels": {"l": @T@, "n": 2}}})",
      R"({"ws_publish": {"channels": [@T@], "data": {"d": @T@}, "retain": true}})",
      R"({"mqtt_publish": {"topics": @T@, "data": @T@, "qos": 2, "retain": @T@}})",
      R"({"agent": {"url": @T@, "model": @T@, "headers": {"h": @T@}, "system": @T@,
          "input": [{"role": "user", "content": @T@}], "tools": [@T@],
          "mcp": [{"url": @T@, "headers": {"h": @T@}, "only": [@T@]}, {"url": @T@}],
          "schema": {"type": "object"}, "max_iterations": 5, "memory": {"key": @T@,
          "window": 10, "ttl": @T@, "namespace": @T@}, "temperature": 0.30000000000000004,
          "timeout": 60}})",
      R"({"code": @T@})",
      R"({"code": {"source": @T@, "mode": "each_item", "input": @T@, "timeout_ms": 100,
          "memory_bytes": 1048576, "language": "js",
          "dependencies": {"zod": @T@, "date-fns": @T@}}})",
      R"({"document_operation": {"database": @T@, "collection": @T@, "operation": @T@,
          "filter": {"f": @T@}, "pipeline": [@T@], "insert": @T@, "delete": @T@,
          "update": {"$set": {"a": 1}}, "options": {"upsert": true}}})",
  });
}

// Modes, address ranges and country codes are fixed literals here, and the awkward texts go into
// the denial body and header, which take free text. The empty sections in the second document and
// the empty policy in the third check that a section which is present but empty stays different
// from an absent one.
TEST(WrittenRoundTrip, NetworkPolicies) {
  expect_round_trips<NetworkPolicy>({
      R"({"mode": "monitor", "inherit": false, "source": "real_ip",
          "trusted_proxies": ["10.0.0.0/8"], "ip": {"allow": ["1.2.3.4"], "deny": [],
          "deny_check": "all"}, "geo": {"allow": ["DE"], "deny": ["XX"],
          "require_resolution": true}, "asn": {"allow": [13335], "deny": [1, 2],
          "require_resolution": false}, "rate_limit": {"per": "ip", "requests": 10,
          "window": "1m", "burst": 5}, "on_deny": {"status": 403, "body": {"e": @T@},
          "headers": {"X": @T@}}})",
      R"({"ip": {}, "geo": {}, "asn": {}, "rate_limit": {"requests": 0},
          "on_deny": {"body": @T@}})",
      R"({})",
  });
}

// Shared by the whole-document round trip, the entry-point test and the key-order test, so a
// change here affects all three. Placeholders stay unquoted because with_text supplies the quotes.
// The literal ends at the first closing parenthesis followed directly by a double quote, so that
// pair must not occur inside. Three interfaces are needed because one interface holds one form of
// capture: a full record, a bare word, or a record with just a mode.
constexpr std::string_view kConfiguration = R"({
  "cx_uuid": @T@, "cx_org_uuid": @T@, "metrics_enabled": true, "expose_metrics": false,
  "version": @T@, "description": @T@, "name": @T@, "docs": true,
  "interfaces": {
    "full": {"capture": {"mode": "all", "for_minutes": 5, "for_runs": 3},
      "defaults": {"expect_status": [200, "3xx"]}, "summary": @T@, "description": @T@,
      "log": {"level": @T@, "body": true, "params": false, "headers": true}, "tags": [@T@],
      "templates": {"t": @T@}, "mqtt": @T@, "ws": @T@, "respond": "early",
      "stream": {"from": @T@, "to": "channel", "channel": {"c": @T@}, "flush_ms": 10,
      "flush_chars": 20}, "subscribe_authorizer": @T@, "public": true,
      "silence": false, "method": "POST", "route": "/full", "show_error_detail": true,
      "actions": [{"name": @T@, "http": {"url": @T@}}], "url": @T@, "conn_string": @T@,
      "query": @T@, "params": {"p": {"value": @T@, "default_value": @T@,
      "error_message": @T@, "validate": {"is_string": true}}, "empty": {}},
      "tests": [{"value": @T@}], "assert": {"tests": [{"is_not_null": true}]},
      "output": "cli", "response": {"http_code_on_error": 500,
      "http_code_inherit_error": [@T@], "headers": {"h": @T@}, "custom_body": @T@,
      "http_code_fallback": 502, "http_code_fallback_strategy": "any_action",
      "logs": [{"on": "error", "database": @T@}, {"on": "any"}]}, "disable_fastpath": true,
      "accepts": {"schema": {"type": "object"}, "example": @T@}, "produces": {},
      "request_example": [@T@], "response_example": @T@, "notes": @T@,
      "network": {"mode": "enforce"}, "mcp": {"enabled": true, "tool_name": @T@,
      "description": @T@, "list_authorizer": @T@, "server": @T@}},
    "plain": {"capture": "errors", "defaults": {}, "actions": [],
      "schedule": {"cron": "*/5 * * * *", "enabled": true, "max_attempts": 3,
      "retry_backoff_seconds": 10, "retry_backoff_multiplier": 1.5,
      "max_backoff_seconds": 600, "timezone": "Europe/Berlin"}},
    "window": {"capture": {"mode": "errors"}, "actions": [],
      "schedule": {"cron": "0 0 * * *", "enabled": false, "retry_backoff_multiplier": 2.0}}
  },
  "global": {"variables": {"v": @T@, "n": 1, "o": {"a": [@T@, null]}},
    "templates": {"t": @T@},
    "databases": {"db": {"driver": @T@, "conn_string": @T@, "user": @T@, "pass": @T@,
      "host": @T@, "port": 5432, "dbname": @T@, "params": @T@, "auth_source": @T@,
      "max_open_conns": 10, "max_idle_conns": 2, "conn_max_lifetime": 300, "timeout": @T@,
      "synchronous": @T@}},
    "websockets": {"ws": {"conn_string": @T@}},
    "secrets": {"local": {"kind": "local", "data": @T@, "format": "equal"},
      "vault": {"kind": "vault", "ttl": @T@, "http": {"url": @T@}, "format": "json"},
      "kms": {"kind": "aws-kms", "region": @T@, "credential_file": @T@, "config_file": @T@,
      "file": @T@, "format": "raw"}, "cmd": {"kind": "command"}},
    "http": {"url": @T@, "timeout": @T@},
    "google_credentials": {"g": {"file": @T@, "json": @T@, "type": @T@, "client_email": @T@,
      "private_key_id": @T@, "private_key": @T@, "auth_uri": @T@, "token_uri": @T@,
      "project_id": @T@, "location_id": @T@}},
    "aws_credentials": {"a": {"region": @T@, "access_key_id": @T@,
      "secret_access_key": @T@}}},
  "network": {"inherit": true},
  "mcp_servers": {"m": {"title": @T@, "instructions": @T@, "default": true}, "n": {}},
  "on_error": {"interface": "plain", "status": [500, 502], "max_per_minute": 10}
})";

TEST(WrittenRoundTrip, WholeConfigurations) {
  // The second document complements the full one with no interfaces and an empty global section,
  // which must come back as present but empty. Both are compared through the hand-written overload
  // of same, which looks inside the interface pointers.
  expect_round_trips<IntegrationConfig>(
      {kConfiguration, R"({"name": @T@, "interfaces": {}, "global": {}})"});
}

TEST(WrittenRoundTrip, SampleConfigurations) {
  // Without the environment variable the path is taken relative to the working directory, so the
  // tests then have to run from the source root.
  const char* root = std::getenv("CORVANE_SOURCE_DIR");
  const std::filesystem::path dir =
      std::filesystem::path(root ? root : ".") / "tests/config/samples/root";
  // The sample files are ordinary documents without placeholders, so they go straight to the
  // single round trip instead of being repeated for each awkward text.
  for (const char* name : {"minimal.yaml", "orders.yaml"}) {
    std::ifstream file(dir / name);
    std::stringstream text;
    text << file.rdbuf();
    expect_round_trip<IntegrationConfig>(text.str());
  }
}

// Floats are written as the shortest text that reads back to the same number, with ".0" on whole
// numbers; in YAML the non-finite values keep their own spelling and read back.
TEST(WrittenRoundTrip, FloatsKeepTheirValue) {
  // The values stress different parts of number writing: 0.1 has no exact binary form,
  // 0.30000000000000004 is the neighbour of 0.3, 1.0 and -2.0 are whole, 1e300 is very large, and
  // 5e-324 is the smallest positive double.
  for (double f : {0.1, 0.30000000000000004, 1.0, -2.0, 1e300, 5e-324, 123456789.125}) {
    // Setting max to the negated value sends each number through the writer with both signs.
    BetweenRange range{.min = f, .max = -f};
    auto yaml = to_yaml_text(range);
    ASSERT_TRUE(yaml);
    BetweenRange back{};
    ASSERT_TRUE(read_from<Source::YamlText>(*yaml, back)) << *yaml;
    // Exact equality is intended here, not a tolerance: the shortest text that identifies a double
    // reads back to that same double.
    EXPECT_EQ(back, range) << *yaml;
    // The same object is read into again, which works because both of its fields are present in
    // the JSON and so are overwritten.
    ASSERT_TRUE(read_from<Source::JsonText>(to_json_text(range), back));
    EXPECT_EQ(back, range) << to_json_text(range);
  }
  // Non-finite values are kept out of the loop above because NaN is unequal even to itself, so
  // comparing whole ranges would fail after a correct read. NaN is checked with isnan instead,
  // while infinity can be compared normally.
  const double inf = std::numeric_limits<double>::infinity();
  BetweenRange non_finite{.min = std::nan(""), .max = inf};
  auto yaml = to_yaml_text(non_finite);
  ASSERT_TRUE(yaml);
  EXPECT_EQ(*yaml, "min: .nan\nmax: .inf\n");
  BetweenRange back{};
  ASSERT_TRUE(read_from<Source::YamlText>(*yaml, back));
  EXPECT_TRUE(std::isnan(back.min));
  EXPECT_EQ(back.max, inf);
  // Negative infinity has its own spelling with the sign before the dot, so it is checked apart
  // from the positive one.
  non_finite.max = -inf;
  EXPECT_EQ(*to_yaml_text(non_finite), "min: .nan\nmax: -.inf\n");
}

// What does not come back as it was written, and why.
TEST(WrittenRoundTrip, KnownExceptions) {
  // JSON has no spelling for a float that is not finite: it is written as null, and a reader of
  // a float refuses the null (an optional float reads it as absent).
  BetweenRange range{.min = std::nan(""), .max = 1};
  const std::string json = to_json_text(range);
  EXPECT_EQ(json, R"({"min":null,"max":1.0})");
  // Column 11 is the last letter of null: the brace is column 1, the quoted key takes 2 to 6, the
  // colon 7, and null 8 to 11. The extra parentheses around the call are needed because the
  // preprocessor would otherwise split the macro arguments at the comma between the template
  // arguments.
  EXPECT_EQ((message_from<Source::JsonText, BetweenRange>(json)),
            "invalid type: null, expected f64 at line 1 column 11");
  Schedule schedule{.cron = "* * * * *", .enabled = true};
  // Infinity is used instead of NaN because it equals itself, so the YAML result can be compared
  // directly at the end.
  schedule.retry_backoff_multiplier = std::numeric_limits<double>::infinity();
  Schedule back;
  ASSERT_TRUE(read_from<Source::JsonText>(to_json_text(schedule), back));
  // Through JSON the multiplier was written as null and is now absent, so the value is lost
  // without an error, unlike the required float above. The YAML read that follows fills the same
  // object and does bring the infinity back.
  EXPECT_FALSE(back.retry_backoff_multiplier.has_value());
  ASSERT_TRUE(read_from<Source::YamlText>(*to_yaml_text(schedule), back));
  EXPECT_EQ(back.retry_backoff_multiplier, schedule.retry_backoff_multiplier);

  // An interface's `actions` is a required key, so it is written even when the list is empty:
  // an interface with nothing else set has the ten null keys and `actions`.
  EXPECT_EQ(to_json_text(Interface{}),
            R"({"summary":null,"description":null,"log":null,"tags":null,"templates":null,)"
            R"("mqtt":null,"ws":null,"respond":null,"stream":null,"schedule":null,"actions":[]})");

  // An empty list of conditional-input records is written as an empty list, which reads back as
  // the first shape, an empty list of references: the two mean the same (no inputs).
  ConditionalInput records{std::vector<ConditionalInputConfig>{}};
  ConditionalInput read{};
  // The written text is just [], which has no element that could tell records from names, so the
  // reader settles on the alternative it tries first. A list with one record would hold an object
  // and could not be taken for a list of names.
  ASSERT_TRUE(read_from<Source::JsonText>(to_json_text(records), read));
  EXPECT_TRUE(std::holds_alternative<std::vector<std::string>>(read));

  // A containment operand held as a plain value that has the shape of one of the record forms
  // reads back as that record form.
  ContainOptions shaped{boost::json::parse(R"({"allowed":["a"],"disallowed":null})")};
  // The value starts out in the plain alternative of the variant, and the JSON text has no mark of
  // that choice. Comparing the two variants would report a difference although their JSON is the
  // same, so the test checks which alternative is held.
  ContainOptions shaped_back{};
  ASSERT_TRUE(read_from<Source::JsonText>(to_json_text(shaped), shaped_back));
  EXPECT_TRUE(std::holds_alternative<ContainsAny>(shaped_back));
}

// The texts held by the untagged choices that also take a number or a word come back as texts.
TEST(WrittenRoundTrip, ChoicesHoldingTexts) {
  // These fields accept a text next to another kind, so the quoting decides which alternative is
  // picked on reading. With -7 as the expected exit, an unquoted text would come back as the
  // number -7, and with 404 as the port it would come back as a numeric port.
  expect_round_trips<Action>({
      R"({"discover": {"port": @T@}})",
      R"({"command": {"run": "x", "expect_exit": @T@}})",
      R"({"run_when_failed": [@T@], "conditional_input": [@T@]})",
      R"({"code": {"source": @T@}})",
  });
  // For parse_csv the texts null, ~ and the empty text matter most: an unquoted form would read as
  // null, which is also how an absent parse_csv is written, and the step would be lost.
  expect_round_trips<Transform>(
      {R"({"parse_csv": @T@, "to_csv": {"key": @T@, "json_path": "$"}})"});
}

// Map keys are texts too, whatever they look like.
TEST(WrittenRoundTrip, AwkwardMapKeys) {
  // An implicit YAML key has to fit on one line, so texts with line breaks are a harder case as
  // keys than as values. The text << is also special in this position, since YAML 1.1 uses it as
  // the merge key. In add_attribute the same text is a key at two levels, inside free-form JSON.
  expect_round_trips<Transform>({
      R"({"rename_keys": {@T@: "x"}, "add_attribute": {@T@: {@T@: [1]}},
          "nested_transforms": {@T@: [{"math": {"expressions": {@T@: "1"}}}]}})",
  });
  // Covers the maps of the configuration itself, including the interface names, by which same
  // looks up the matching entry. A key that came back changed would therefore count as a missing
  // interface.
  expect_round_trips<IntegrationConfig>({
      R"({"name": "n", "interfaces": {@T@: {"actions": [], "params": {@T@: {}}}},
          "global": {"variables": {@T@: @T@}, "templates": {@T@: "t"},
          "secrets": {@T@: {"kind": "local"}}}, "mcp_servers": {@T@: {}}})",
  });
}

// The YAML layout the readers rely on: texts that would read as another kind are quoted, texts
// with line breaks are literal blocks, and every step carries its parse_csv, nested ones too.
TEST(WrittenYaml, TextsReadBackAsTexts) {
  // These texts would read as a boolean, a number or a null if they were written bare. The empty
  // text becomes a pair of quotes, which keeps it apart from the bare null of parse_csv on the
  // next line.
  for (const char* text : {"true", "123", "~", "", "404"}) {
    Transform step;
    step.b64_decode = text;
    EXPECT_EQ(*to_yaml_text(step), "b64_decode: \"" + std::string(text) + "\"\nparse_csv: null\n");
  }
  Transform step;
  // The first text ends in one line break and gets a plain | block, while the second has no final
  // break and gets |-, which strips it on reading. The block adds two spaces to each line and
  // keeps the text's own indentation, so the line that starts with two spaces appears with four.
  step.extract_with_jq = ".a |\n  .b\n";
  step.b64_decode = "x\ny";
  // The optional must hold a map before the next line dereferences it twice and creates the items
  // entry with one empty step. That step is written as parse_csv: null, and its dash stands at the
  // same depth as the items key.
  step.nested_transforms.emplace();
  (**step.nested_transforms)["items"].push_back(Transform());
  EXPECT_EQ(*to_yaml_text(step),
            "extract_with_jq: |\n  .a |\n    .b\nb64_decode: |-\n  x\n  y\nparse_csv: null\n"
            "nested_transforms:\n  items:\n  - parse_csv: null\n");
}

TEST(WrittenYaml, WholeConfigurationEntryPoints) {
  IntegrationConfig config;
  // The substituted text has double quotes in the middle, which with_text escapes for the JSON
  // document; after reading, the fields hold the bare quotes again.
  auto st = read_from<Source::YamlText>(with_text(kConfiguration, "secret \"pass\""), config);
  ASSERT_TRUE(st) << st.error().message;
  auto yaml = serialize_integration_config_to_yaml(config);
  ASSERT_TRUE(yaml) << yaml.error();
  // Values go out as held, secrets included.
  EXPECT_NE(yaml->find("      pass: secret \"pass\"\n"), std::string::npos) << *yaml;
  IntegrationConfig back;
  ASSERT_TRUE(read_from<Source::YamlText>(*yaml, back));
  EXPECT_TRUE(same(config, back));

  // The string starts with the opening of an array to check that the JSON entry point appends to
  // the text it is given. The result is an array whose second element is the configuration. If the
  // call replaced the contents instead, the added bracket would leave text that does not parse.
  std::string cached = "[\"org\",";
  serialize_integration_config_to_json(config, cached);
  cached += "]";
  boost::json::value stored = boost::json::parse(cached);
  IntegrationConfig from_cache;
  // Reads the configuration from its place inside the larger stored value, at index 1 after the
  // organisation text, and not from a document of its own.
  JsonValueDeserializer d(stored.as_array().at(1));
  ASSERT_TRUE(read_value(d, from_cache));
  EXPECT_TRUE(same(config, from_cache));

  // The byte 0xff never occurs in valid UTF-8, so the YAML entry point has to report a failure for
  // this name instead of returning a text.
  config.name = "not \xff UTF-8";
  EXPECT_FALSE(serialize_integration_config_to_yaml(config));
}

// Both formats carry the same keys in the same order: the YAML text, parsed and seen as JSON, is
// the JSON form.
TEST(WrittenYaml, SameKeysInTheSameOrderAsJson) {
  // The four texts cover the ways a value is laid out in YAML: bare, quoted because it looks like
  // a boolean, as a literal block, and as an empty quoted text. None of these layouts may change
  // the keys or their order.
  for (const char* text : {"plain", "true", "line one\nline two\n", ""}) {
    IntegrationConfig config;
    ASSERT_TRUE(read_from<Source::YamlText>(with_text(kConfiguration, text), config));
    auto yaml = to_yaml_text(config);
    ASSERT_TRUE(yaml);
    auto tree = yaml::parse(*yaml);
    ASSERT_TRUE(tree);
    // Compares serialised texts and not the JSON values, because equality of Boost.JSON objects
    // ignores key order, while serialising follows the order in which the keys were inserted. A
    // key that moved in just one of the two formats would show up here.
    EXPECT_EQ(boost::json::serialize(yaml::to_json(*tree)),
              boost::json::serialize(to_json_value(config)));
  }
}

}  // namespace
}  // namespace corvane::config
