// The written JSON form of every configuration record: which keys are written, in which order,
// and which absent values are left out or written as null. Each case reads a small YAML document
// and compares the compact JSON text byte for byte.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "config/types/integration_config.hpp"
#include "config/writing/text.hpp"
#include "read_sources.hpp"

namespace corvane::config {
namespace {

// Reads short YAML texts into configuration records and compares the compact JSON written from
// them with expected strings. Rows of WrittenCase go to expect_written, which calls the row's
// json_of instantiation; that reads the text into a T and hands it to to_json_text. A failed read
// comes back as ordinary text, so it surfaces as a mismatch that carries the reader's message.
// Some values, such as NaN or an explicitly chosen variant alternative, are built in C++ and go
// straight to the writer. Longer expectations are assembled by small helpers whose arguments carry
// their own commas.
template <class T>
std::string json_of(std::string_view yaml) {
  // The braces value-initialise the record, so a number or flag that the YAML leaves out and that
  // has no default of its own starts at zero or false, not at an indeterminate value.
  T value{};
  if (auto st = read_from<Source::YamlText>(yaml, value); !st) {
    return "read failed: " + st.error().message;
  }
  return to_json_text(value);
}

// The writer is a plain function pointer because json_of has the same signature for each T, which
// lets one table mix rows for different record types. The two views own nothing: literals live for
// the whole program, but a local std::string used as a row's json must outlive the call to
// expect_written.
struct WrittenCase {
  std::string (*write)(std::string_view);
  std::string_view yaml;
  std::string_view json;
};

// Uses EXPECT_EQ so that a mismatch in one row does not stop the rows after it. The YAML text is
// streamed into the failure message because the rows have no other name.
void expect_written(const std::vector<WrittenCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(c.write(c.yaml), c.json) << c.yaml;
}

// Holds eight null keys in written order, without a trailing comma; the "http":null that
// action_json adds makes the ninth. These keys appear in an action even when it sets nothing,
// unlike keys such as name or retry, which are left out when absent.
constexpr std::string_view kNineNulls =
    R"("input":null,"input_fallbacks":null,"conditional_input":null,"pre_log":null,)"
    R"("post_log":null,"error_log":null,"success_log":null,"retry_log":null)";

// Builds the JSON expected for an Action from the fixed null keys and the parts around
// "http":null. Text in before_http must end with a comma and text in after_http must start with
// one. For example, before_http `"item_timeout":"30s",` with an empty after_http ends the object
// with `"item_timeout":"30s","http":null}`. With both parts empty the result is the form of an
// action that sets nothing.
std::string action_json(std::string_view before_http, std::string_view after_http) {
  std::string out = "{" + std::string(kNineNulls) + ",";
  out += before_http;
  out += "\"http\":null";
  out += after_http;
  return out + "}";
}

// An absent parse_csv is written as null in its fixed place between the other steps, while other
// absent steps are left out. Records inside a step follow their own rules: bcrypt drops missing
// keys, extract_array writes them as null, and s3_generate_presigned_url does both, leaving out
// operation but writing "json_path":null.
TEST(WrittenForms, TransformSteps) {
  // Empty containers must stay distinct from absent ones, so remove_keys: [] gives
  // "remove_keys":[] and math keeps "expressions":{}. A step that takes a text or a record keeps
  // the shape it was given: to_csv: y stays "y", and the key and json_path form stays an object.
  // The free-form data of add_jwt keeps its key order, b before a.
  expect_written({
      {json_of<Transform>, "rename_keys: {a: b}", R"({"rename_keys":{"a":"b"},"parse_csv":null})"},
      {json_of<Transform>, "{b64_encode: x, parse_csv: $, to_csv: y}",
       R"({"b64_encode":"x","parse_csv":"$","to_csv":"y"})"},
      {json_of<Transform>, "to_csv: {key: csv, json_path: $}",
       R"({"parse_csv":null,"to_csv":{"key":"csv","json_path":"$"}})"},
      {json_of<Transform>, "bcrypt: {key: .password}",
       R"({"bcrypt":{"key":".password"},"parse_csv":null})"},
      {json_of<Transform>, "bcrypt: {}", R"({"bcrypt":{},"parse_csv":null})"},
      {json_of<Transform>, "extract_array: {from: items}",
       R"({"extract_array":{"from":"items","paths":null,"flatten":null,"dedupe":null},)"
       R"("parse_csv":null})"},
      {json_of<Transform>,
       "s3_generate_presigned_url: {bucket: b, file_key: f, expiration_secs: 60, endpoint: e,"
       " region: r, access_key_id: a, secret_access_key: s, key: k}",
       R"({"parse_csv":null,"s3_generate_presigned_url":{"bucket":"b","file_key":"f",)"
       R"("expiration_secs":60,"endpoint":"e","region":"r","access_key_id":"a",)"
       R"("secret_access_key":"s","key":"k","json_path":null}})"},
      {json_of<Transform>, "generate_password: {key: p, length: 12}",
       R"({"generate_password":{"key":"p","length":12,"numbers":null,"lowercase_letters":null,)"
       R"("uppercase_letters":null,"symbols":null,"spaces":null,)"
       R"("exclude_similar_characters":null,"strict":null},"parse_csv":null})"},
      {json_of<Transform>, "math: {expressions: {}}",
       R"({"parse_csv":null,"math":{"target":null,"expressions":{},"to_string":null,)"
       R"("decimal_places":null,"eval_type":null}})"},
      {json_of<Transform>, "math: {expressions: {t: a + b}, decimal_places: -1, eval_type: float}",
       R"({"parse_csv":null,"math":{"target":null,"expressions":{"t":"a + b"},)"
       R"("to_string":null,"decimal_places":-1,"eval_type":"float"}})"},
      {json_of<Transform>, "{return_row: 0, generate_bytes: {key: k, length: 65535}}",
       R"({"return_row":0,"parse_csv":null,"generate_bytes":{"key":"k","length":65535}})"},
      {json_of<Transform>, "nested_transforms: {items: []}",
       R"({"parse_csv":null,"nested_transforms":{"items":[]}})"},
      {json_of<Transform>, "nested_transforms: {}", R"({"parse_csv":null,"nested_transforms":{}})"},
      {json_of<Transform>, "nested_transforms: {items: [{remove_keys: [a]}, {b64_decode: x}]}",
       R"({"parse_csv":null,"nested_transforms":{"items":[{"remove_keys":["a"],)"
       R"("parse_csv":null},{"b64_decode":"x","parse_csv":null}]}})"},
      {json_of<Transform>, "remove_keys: []", R"({"remove_keys":[],"parse_csv":null})"},
      {json_of<Transform>, "totp: {secret: s, key: k}",
       R"({"totp":{"secret":"s","key":"k"},"parse_csv":null})"},
      {json_of<Transform>, "flatten: {key_separator: .}",
       R"({"flatten":{"key_separator":".","prefix":null,"target":null},"parse_csv":null})"},
      {json_of<Transform>, "add_jwt: {key: k, secret: s, data: {b: 1, a: 2}}",
       R"({"add_jwt":{"key":"k","secret":"s","data":{"b":1,"a":2}},"parse_csv":null})"},
      {json_of<Transform>, "filter: {conditions: {}}",
       R"({"parse_csv":null,"filter":{"target":null,"conditions":{}}})"},
      {json_of<Transform>, "hmac: {key: k, data: d, secret: s}",
       R"({"parse_csv":null,"hmac":{"key":"k","data":"d","secret":"s"}})"},
      {json_of<Transform>, "parse_xlsx: {value: v, key: k}",
       R"({"parse_xlsx":{"value":"v","key":"k"},"parse_csv":null})"},
      {json_of<Transform>, "aggregate: {over: o}",
       R"({"parse_csv":null,"aggregate":{"over":"o","key":null,"sum":null,"avg":null,)"
       R"("min":null,"max":null,"count":null,"group_by":null}})"},
      {json_of<Transform>, "replace_values: {target_value: t}",
       R"({"replace_values":{"target_value":"t","target_key":null,"find_str":null,)"
       R"("new_str":null,"regex":null,"values":null},"parse_csv":null})"},
      {json_of<Transform>, "extract_with_css: {value: v, selector: s, key: k}",
       R"({"extract_with_css":{"value":"v","selector":"s","key":"k"},"parse_csv":null})"},
      {json_of<Transform>, "compress: {value: v, key: k}",
       R"({"compress":{"value":"v","key":"k"},"parse_csv":null})"},
  });
}

// Several input keys are alternative spellings that are written back under one name:
// lookup_timeout becomes item_timeout, input_json becomes json_output, and run_when_finished
// becomes depends_on. The choice of action_json argument also fixes the position, since retry and
// item_timeout come before http, while name, depends_on and post_transforms come after it.
TEST(WrittenForms, ActionsAndTheirRecords) {
  // Retry conditions keep their kinds in a mixed list: 404 is written as a number and 5xx as a
  // text. Retry and ActionResponse leave out what is absent, whereas LogMessage writes "json":null
  // and RunCondition writes "http_code_on_error":null.
  expect_written({
      {json_of<Action>, "{}", action_json("", "")},
      {json_of<Action>, "name: a", action_json("", R"(,"name":"a")")},
      {json_of<Action>, "lookup_timeout: 30s", action_json(R"("item_timeout":"30s",)", "")},
      {json_of<Action>, "input_json: {a: 1}", action_json(R"("json_output":{"a":1},)", "")},
      {json_of<Action>, "run_when_finished: [a]", action_json("", R"(,"depends_on":["a"])")},
      {json_of<Action>, "post_transforms: []", action_json("", R"(,"post_transforms":[])")},
      {json_of<Action>, "retry: {attempts: -1}", action_json(R"("retry":{"attempts":-1},)", "")},
      {json_of<Retry>, "{attempts: 2, on: [404, 5xx], jitter: none}",
       R"({"attempts":2,"on":[404,"5xx"],"jitter":"none"})"},
      {json_of<Retry>, "{attempts: 2, jitter: full}", R"({"attempts":2,"jitter":"full"})"},
      {json_of<LogMessage>, "{msg: m, level: info}", R"({"msg":"m","level":"info","json":null})"},
      {json_of<RunCondition>, "actions: [a]", R"({"actions":["a"],"http_code_on_error":null})"},
      {json_of<ActionResponse>, "{}", "{}"},
      {json_of<ActionResponse>, "http_code: 201", R"({"http_code":201})"},
      {json_of<ConditionalInput>, "[a, b]", R"(["a","b"])"},
  });
  // A nested list sits between lookup_inherit and json_output, to any depth, under the same rules.
  std::string nested = json_of<Action>(
      "{lookup: x, lookup_inherit: {a: b}, json_output: 1,"
      " actions: [{lookup: y, actions: [{name: c}]}]}");
  // The expectation is nested the same way as the input. The innermost action has just a name, yet
  // it carries the full set of null keys; its enclosing list is closed by `],`, whose comma is the
  // one action_json needs before "http":null. The input gives json_output before actions, but the
  // output has them the other way round, so the order comes from the record and not from the
  // document.
  EXPECT_EQ(nested, action_json(R"("lookup":"x","lookup_inherit":{"a":"b"},"actions":[)" +
                                    action_json(R"("lookup":"y","actions":[)" +
                                                    action_json("", R"(,"name":"c")") + "],",
                                                "") +
                                    R"(],"json_output":1,)",
                                ""));
  // Input fallbacks given as an empty list stay an empty list.
  Action with_fallbacks;
  // An emplaced optional holds an empty list, which has to be written as [] and not as the null of
  // an absent one.
  with_fallbacks.input_fallbacks.emplace();
  // The search text starts at the null that belongs to input_fallbacks, because that is the null
  // directly followed by the conditional_input key. Replacing its four characters with [] leaves
  // the comma and the next key in place. The position is looked up in the view and used on a copy
  // holding the same characters, so it fits both.
  EXPECT_EQ(to_json_text(with_fallbacks),
            "{" + std::string(kNineNulls).replace(kNineNulls.find("null,\"conditional"), 4, "[]") +
                ",\"http\":null}");
  // The run-time marker of an action is never written.
  Action marked;
  marked.needs_interpolation = true;
  // The expected text equals that of an untouched action, so the marker must be missing
  // altogether, not written as true or false.
  EXPECT_EQ(to_json_text(marked), action_json("", ""));
  // The record alternative is chosen explicitly here, whereas the `[a, b]` row above exercises the
  // alternative that holds names. The record's tests list is never filled, yet it is written as
  // "tests":[].
  ConditionalInput records{std::vector<ConditionalInputConfig>{{.input = "a"}}};
  EXPECT_EQ(to_json_text(records), R"([{"input":"a","tests":[]}])");
}

// An HttpRequest leaves out idempotency and expect_status when they are absent and writes its
// other missing settings as null. Both optional keys sit directly after url, so one insertion
// point is enough for all the request rows.
TEST(WrittenForms, HttpRequests) {
  // These keys are in written order and all null, so the text fits just those requests that set
  // nothing from this list. Reordering the fields in the writer means reordering them here.
  constexpr std::string_view kNulls =
      R"("digest_auth_user":null,"digest_auth_pass":null,"user":null,"pass":null,"proxy":null,)"
      R"("headers":null,"body":null,"base64_bytes":null,"method":null,"data_type":null,)"
      R"("bearer_auth":null,"multipart":null,"multipart_form":null,"multipart_files":null,)"
      R"("accept_invalid_certs":null,"ca":null,"root_certificates":null,"timeout":null,)"
      R"("connect_timeout":null,"stream":null,"idle_timeout":null,"pagination":null,)"
      R"("proxy_body":null,"proxy_method":null,"proxy_headers":null,"proxy_query":null)";
  // The inserted part must bring its own trailing comma. For instance, `"expect_status":404,`
  // yields `{"url":"u","expect_status":404,"digest_auth_user":null` and so on, while an empty part
  // puts the null keys right after the url.
  auto request = [&](std::string_view between) {
    return R"({"url":"u",)" + std::string(between) + std::string(kNulls) + "}";
  };
  // The shape of a choice has to survive: expect_status stays a number, a text or a mixed list,
  // and ProxyHeaders keeps false apart from an empty list. The two MultipartData shapes write
  // different keys, so the key and value form has no file_path, whereas the file form shows each
  // of its missing keys as null.
  expect_written({
      {json_of<HttpRequest>, "url: u", request("")},
      {json_of<HttpRequest>, "{url: u, idempotency: {}}", request(R"("idempotency":{},)")},
      {json_of<HttpRequest>, "{url: u, expect_status: 2xx}", request(R"("expect_status":"2xx",)")},
      {json_of<HttpRequest>, "{url: u, expect_status: [200, 3xx]}",
       request(R"("expect_status":[200,"3xx"],)")},
      {json_of<HttpRequest>, "{url: u, expect_status: 404}", request(R"("expect_status":404,)")},
      {json_of<Idempotency>, "header: h", R"({"header":"h"})"},
      {json_of<ProxyHeaders>, "true", "true"},
      {json_of<ProxyHeaders>, "false", "false"},
      {json_of<ProxyHeaders>, "[]", "[]"},
      {json_of<std::vector<MultipartData>>, "[{key: k, value: v}, {file_name: f}]",
       R"([{"key":"k","value":"v","mime_str":null},)"
       R"({"file_path":null,"file_name":"f","b64":null,"mime_str":null,"part_name":null}])"},
      {json_of<MultipartPart>, "name: n",
       R"({"name":"n","value":null,"b64":null,"file_path":null,"filename":null,"mime":null})"},
  });
  // The record is built directly, and the expectation takes no_pages and page_marker from the
  // object itself. The test therefore pins that both counters are written, and where, without
  // pinning their default values. Unset optional fields such as next_link are left out.
  Pagination pages;
  pages.page_start = -1;
  pages.increment = 2;
  EXPECT_EQ(to_json_text(pages), R"({"no_pages":)" + std::to_string(pages.no_pages) +
                                     R"(,"page_marker":)" + std::to_string(pages.page_marker) +
                                     R"(,"increment":2,"page_start":-1})");
  // Looks for fragments instead of comparing the whole text, since just three fields matter here.
  // The headers are emplaced but empty and must give {}, the body must keep z before a, and the
  // enumerator must be written in lower case.
  HttpRequest body_request;
  body_request.body = boost::json::parse(R"({"z":1,"a":[true,null]})");
  body_request.headers.emplace();
  body_request.data_type = DataType::Ndjson;
  std::string text = to_json_text(body_request);
  EXPECT_NE(text.find(R"("headers":{},"body":{"z":1,"a":[true,null]})"), std::string::npos);
  EXPECT_NE(text.find(R"("data_type":"ndjson")"), std::string::npos);
}

// Whether an absent value is null or left out is decided field by field, not connector by
// connector. EmailSmtp writes "tls":null but leaves out port, Email leaves out attachments among
// many nulls, and CommandRun leaves out expect_exit while writing "parse":null. The acl null
// appears in the Aws upload and not in the Google one.
TEST(WrittenForms, ConnectorRecords) {
  // A placeholder such as {{vars.port}} is written unchanged as a text, while a literal port stays
  // a number. Dependencies come out sorted by name, so zod given before date-fns is written after
  // it. EmitMetric writes "type":"counter" although the input names no type.
  expect_written({
      {json_of<Sftp>, "{host: h, user: u, operation: get, path: /p}",
       R"({"host":"h","user":"u","operation":"get","path":"/p"})"},
      {json_of<Sftp>, "{host: h, user: u, password: '{{secrets.sftp}}', operation: get, path: /p}",
       R"({"host":"h","user":"u","password":"{{secrets.sftp}}","operation":"get","path":"/p"})"},
      {json_of<Email>, "{from: f, to: t, subject: s}",
       R"({"aws_ses":null,"smtp":null,"from":"f","reply_to":null,"to":"t","cc":null,)"
       R"("bcc":null,"rows":null,"subject":"s","header":null,"html":null,"text":null,)"
       R"("params":null,"success_message":null,"error_message":null})"},
      {json_of<EmailSmtp>, "{user: u, pass: p, server: s}",
       R"({"user":"u","pass":"p","server":"s","tls":null})"},
      {json_of<EmailAttachment>, "{filename: f, content: c}", R"({"filename":"f","content":"c"})"},
      {json_of<StateAction>, "advance: {key: k, value: 1}", R"({"advance":{"key":"k","value":1}})"},
      {json_of<StateAction>, "delete: {key: k}", R"({"delete":{"key":"k"}})"},
      {json_of<StateAction>, "seen: {key: k, id: i, ttl: 1h}",
       R"({"seen":{"key":"k","id":"i","ttl":"1h"}})"},
      {json_of<DocumentOperation>, "{database: d, collection: c, operation: find}",
       R"({"database":"d","collection":"c","operation":"find","filter":null,"pipeline":null})"},
      {json_of<Aws>, "upload_object: {base64_bytes: b, bucket: bk, key: k}",
       R"({"upload_object":{"base64_bytes":"b","bucket":"bk","key":"k","acl":null}})"},
      {json_of<Google>, "upload_object: {base64_bytes: b, bucket: bk, key: k}",
       R"({"upload_object":{"base64_bytes":"b","bucket":"bk","key":"k"}})"},
      {json_of<Google>, "create_token: {}", R"({"create_token":{}})"},
      {json_of<OnlyNew>, "key: k", R"({"key":"k"})"},
      {json_of<CommandRun>, "run: ls",
       R"({"timeout":null,"name":null,"shell":null,"run":"ls","parse":null,"parse_stderr":null})"},
      {json_of<ExitExpectation>, "[0, 2]", "[0,2]"},
      {json_of<ExitExpectation>, "any", R"("any")"},
      {json_of<ExitExpectation>, "-1", "-1"},
      {json_of<CodeAction>, "return 1", R"("return 1")"},
      {json_of<CodeAction>, "source: s", R"({"source":"s"})"},
      {json_of<CodeAction>, "{source: s, dependencies: {zod: ^3, date-fns: ^2}}",
       R"({"source":"s","dependencies":{"date-fns":"^2","zod":"^3"}})"},
      {json_of<AgentAction>, "{url: u, model: m}", R"({"url":"u","model":"m"})"},
      {json_of<Discover>, "port: 8080", R"({"port":8080})"},
      {json_of<Discover>, "port: '{{vars.port}}'", R"({"port":"{{vars.port}}"})"},
      {json_of<Discover>, "include: {}", R"({"include":{}})"},
      {json_of<MqttPublish>, "{topics: t, retain: true}", R"({"topics":"t","retain":true})"},
      {json_of<MqttPublish>, "{topics: t, retain: '{{x}}'}", R"({"topics":"t","retain":"{{x}}"})"},
      {json_of<EmitMetric>, "name: n", R"({"name":"n","type":"counter"})"},
      {json_of<WaitForCallback>, "{token: t, timeout: 2h}", R"({"token":"t","timeout":"2h"})"},
  });
  // Temperature is set in code so that it can hold NaN. JSON has no such number, so the key is
  // written with null; that differs from an absent temperature, whose key is missing, as the
  // AgentAction row above shows.
  AgentAction agent{.url = "u", .model = "m"};
  agent.temperature = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(to_json_text(agent), R"({"url":"u","model":"m","temperature":null})");
  agent.temperature = 0.7;
  EXPECT_EQ(to_json_text(agent), R"({"url":"u","model":"m","temperature":0.7})");
  // A whole number keeps its fraction, 1.0 and not 1, so the written value still looks like a
  // float.
  agent.temperature = 1.0;
  EXPECT_EQ(to_json_text(agent), R"({"url":"u","model":"m","temperature":1.0})");
}

// CommandParse writes all twelve of its keys, with null for the missing ones. The other
// expectations are copies of that text with a single null replaced, so they show that setting one
// key leaves its neighbours alone.
TEST(WrittenForms, CommandParseSettings) {
  constexpr std::string_view kAllNull =
      R"({"data_type":null,"disable_auto_extract":null,"delimiter":null,"split_start":null,)"
      R"("split_end":null,"line_start":null,"line_end":null,"keys":null,"split_by":null,)"
      R"("split_whitespace":null,"matches":null,"ignore_output":null})";
  std::string with_matches(kAllNull);
  // The count 14 is the length of `"matches":null`: nine characters for the quoted key, one for
  // the colon and four for null. If the search text were not found, the position would be npos and
  // replace would throw std::out_of_range, so a renamed key cannot slip through.
  with_matches.replace(with_matches.find(R"("matches":null)"), 14,
                       R"("matches":[{"keys":["a"],"regex":null,"split_by":null,)"
                       R"("split_whitespace":null}])");
  std::string with_line(kAllNull);
  // Here the replaced part is `"line_start":null`, which is 12 + 1 + 4 = 17 characters.
  with_line.replace(with_line.find(R"("line_start":null)"), 17, R"("line_start":-3)");
  std::string empty_matches(kAllNull);
  empty_matches.replace(empty_matches.find(R"("matches":null)"), 14, R"("matches":[])");
  // The rows hold views into the strings above, which must stay alive and unchanged until this
  // call returns.
  expect_written({
      {json_of<CommandParse>, "{}", std::string_view(kAllNull)},
      {json_of<CommandParse>, "matches: [{keys: [a]}]", with_matches},
      {json_of<CommandParse>, "line_start: -3", with_line},
      {json_of<CommandParse>, "matches: []", empty_matches},
  });
}

// An absent not_contains is written as null in any assertion, while other absent checks are left
// out. Assert does the same with http_code_on_success, and it keeps tests: [] apart from a missing
// tests key.
TEST(WrittenForms, Assertions) {
  // The qualified config::Test is needed because a TEST body is a member of a class derived from
  // testing::Test, so the bare name would find that base class first. Alternative spellings are
  // written under one name, contains_value as contains and type as data_type, but bcrypt_verify
  // and verify_bcrypt are separate keys and both survive. The whole bounds 1 and 10 come out as
  // 1.0 and 10.0.
  expect_written({
      {json_of<config::Test>, "{}", R"({"not_contains":null})"},
      {json_of<config::Test>, "contains_value: x", R"({"contains":"x","not_contains":null})"},
      {json_of<config::Test>, "contains: {allowed: [a]}",
       R"({"contains":{"allowed":["a"],"disallowed":null},"not_contains":null})"},
      {json_of<config::Test>, "contains: {values: [1, 2], at_least: 2}",
       R"({"contains":{"values":[1,2],"at_least":2},"not_contains":null})"},
      {json_of<config::Test>, "is_valid_jwt: s", R"({"not_contains":null,"is_valid_jwt":"s"})"},
      {json_of<config::Test>, "is_valid_jwt: {jwks_url: u}",
       R"({"not_contains":null,"is_valid_jwt":{"jwks_url":"u"}})"},
      {json_of<config::Test>, "is_valid_jwt: {}", R"({"not_contains":null,"is_valid_jwt":{}})"},
      {json_of<config::Test>, "compare_value: {file_path: f}",
       R"({"not_contains":null,"compare_value":{"file_path":"f"}})"},
      {json_of<config::Test>, "compare_value: {target: t, data_type: xml, ignore_fields: []}",
       R"({"not_contains":null,"compare_value":{"target":"t","data_type":"xml",)"
       R"("ignore_fields":[]}})"},
      {json_of<config::Test>, "verify_schema: {structure: {type: string}}",
       R"({"not_contains":null,"verify_schema":{"disallow_unknown_keys":null,)"
       R"("structure":{"data_type":"string"}}})"},
      {json_of<config::Test>, "is_between: {min: 1, max: 10}",
       R"({"not_contains":null,"is_between":{"min":1.0,"max":10.0}})"},
      {json_of<config::Test>, "{bcrypt_verify: a, verify_bcrypt: b}",
       R"({"not_contains":null,"bcrypt_verify":"a","verify_bcrypt":"b"})"},
      {json_of<config::Test>,
       "{http_code_on_error: 422, is_valid_totp: {secret: s, digits: 6, skew: 1}}",
       R"({"http_code_on_error":422,"not_contains":null,)"
       R"("is_valid_totp":{"secret":"s","digits":6,"skew":1}})"},
      {json_of<config::Test>, "is_valid_hmac: {secret: s, body: b}",
       R"({"not_contains":null,"is_valid_hmac":{"secret":"s","body":"b"}})"},
      {json_of<Assert>, "tests: [{}]",
       R"({"http_code_on_success":null,"tests":[{"not_contains":null}]})"},
      {json_of<Assert>, "tests: []", R"({"http_code_on_success":null,"tests":[]})"},
      {json_of<Assert>, "{}", R"({"http_code_on_success":null})"},
      {json_of<Assert>, "{error_message: e, http_code_on_success: 201}",
       R"({"error_message":"e","http_code_on_success":201})"},
  });
  // A bound that is NaN becomes null, because min is a required key and cannot be left out; the
  // integer 10 is stored as a double and so written as 10.0.
  BetweenRange range{.min = std::nan(""), .max = 10};
  EXPECT_EQ(to_json_text(range), R"({"min":null,"max":10.0})");
}

// Nothing is filled with null here: an empty policy is {}, yet an empty ip section stays "ip":{}.
// The body of on_deny is free-form and keeps b before a.
TEST(WrittenForms, NetworkPolicies) {
  expect_written({
      {json_of<NetworkPolicy>, "mode: monitor", R"({"mode":"monitor"})"},
      {json_of<NetworkPolicy>, "{}", "{}"},
      {json_of<NetworkPolicy>, "ip: {}", R"({"ip":{}})"},
      {json_of<NetworkPolicy>, "ip: {deny_check: all}", R"({"ip":{"deny_check":"all"}})"},
      {json_of<NetworkPolicy>, "asn: {allow: [13335, 15169]}",
       R"({"asn":{"allow":[13335,15169]}})"},
      {json_of<NetworkPolicy>, "rate_limit: {requests: 5}", R"({"rate_limit":{"requests":5}})"},
      {json_of<NetworkPolicy>, "on_deny: {status: 403, body: {b: 1, a: x}}",
       R"({"on_deny":{"status":403,"body":{"b":1,"a":"x"}}})"},
  });
}

TEST(WrittenForms, Interfaces) {
  // Holds nine null keys and a trailing comma; the "schedule":null added by the lambda below is
  // the tenth. Schedule is kept apart because method and route are written between it and actions.
  constexpr std::string_view kTen =
      R"("summary":null,"description":null,"log":null,"tags":null,"templates":null,)"
      R"("mqtt":null,"ws":null,"respond":null,"stream":null,)";
  // Both arguments must end with a comma when they are not empty. Capture and defaults belong in
  // the first, before the summary; method and route belong in the second, between schedule and
  // actions. The helper fits interfaces with an empty action list.
  auto interface = [&](std::string_view before, std::string_view schedule_to_actions) {
    return "{" + std::string(before) + std::string(kTen) + R"("schedule":null,)" +
           std::string(schedule_to_actions) + R"("actions":[]})";
  };
  // Capture keeps the form it was given, a bare word or a record with a mode. StreamOut writes
  // "to":"channel" although the input gives only from, while an empty Param or InterfaceResponse
  // gives {}.
  expect_written({
      {json_of<Interface>, "actions: []", interface("", "")},
      {json_of<Interface>, "{capture: errors, actions: []}",
       interface(R"("capture":"errors",)", "")},
      {json_of<Interface>, "{capture: {mode: errors}, actions: []}",
       interface(R"("capture":{"mode":"errors"},)", "")},
      {json_of<Interface>, "{defaults: {}, actions: []}", interface(R"("defaults":{},)", "")},
      {json_of<Interface>, "{defaults: {expect_status: 404}, actions: []}",
       interface(R"("defaults":{"expect_status":404},)", "")},
      {json_of<Interface>, "{method: GET, route: /r, actions: []}",
       interface("", R"("method":"GET","route":"/r",)")},
      {json_of<StreamOut>, "from: x", R"({"from":"x","to":"channel"})"},
      {json_of<Param>, "{}", "{}"},
      {json_of<InterfaceResponse>, "{}", "{}"},
      {json_of<InterfaceLog>, "on: error", R"({"on":"error","database":null})"},
      {json_of<CustomLog>, "level: info",
       R"({"level":"info","body":null,"params":null,"headers":null})"},
      {json_of<McpTool>, "enabled: true", R"({"enabled":true})"},
  });
  // The reader fills the retry settings of a schedule with their defaults, so the bare form is
  // built here.
  Schedule schedule{.cron = "* * * * *", .enabled = true};
  EXPECT_EQ(
      to_json_text(schedule),
      R"({"cron":"* * * * *","enabled":true,"max_attempts":null,"retry_backoff_seconds":null,)"
      R"("retry_backoff_multiplier":null,"max_backoff_seconds":null,"timezone":null})");
  // NaN separates the two formats: JSON falls back to null, while YAML has its own spelling and
  // writes .nan. The line break in the YAML search text makes sure that nothing follows the value.
  schedule.retry_backoff_multiplier = std::numeric_limits<double>::quiet_NaN();
  EXPECT_NE(to_json_text(schedule).find(R"("retry_backoff_multiplier":null)"), std::string::npos);
  EXPECT_NE(to_yaml_text(schedule)->find("retry_backoff_multiplier: .nan\n"), std::string::npos);
  // The interface's JSON text writer and the generic writer give the same text.
  Interface read;
  // These steps use ASSERT because the later comparison needs a filled interface and a text that
  // was really written.
  ASSERT_TRUE(read_from<Source::YamlText>("{route: /r, assert: {tests: []}, actions: []}", read));
  std::string text;
  ASSERT_TRUE(serialize_interface_to_json(read, text));
  EXPECT_EQ(text, to_json_text(read));
  EXPECT_NE(text.find(R"("assert":{"http_code_on_success":null,"tests":[]})"), std::string::npos);
}

// A document with just a name still writes cx_uuid, metrics_enabled, interfaces and global, as
// null, false or {}. Other absent keys, such as version, docs and network, do not appear.
TEST(WrittenForms, ConfigurationDocument) {
  IntegrationConfig config;
  config.name = "orders";
  EXPECT_EQ(to_json_text(config),
            R"({"cx_uuid":null,"metrics_enabled":false,"name":"orders","interfaces":{},)"
            R"("global":null})");
  auto yaml = to_yaml_text(config);
  // Stops the test before the result is dereferenced if no text was produced.
  ASSERT_TRUE(yaml);
  EXPECT_EQ(*yaml,
            "cx_uuid: null\nmetrics_enabled: false\nname: orders\ninterfaces: {}\nglobal: null\n");
  // GlobalConfig shows each absent section as null, but a Database leaves out driver, conn_string
  // and synchronous when they are missing. The connection lifetime stays the number 30 next to the
  // text "5s", and McpServer writes its default flag even when it is false.
  expect_written({
      {json_of<GlobalConfig>, "{}",
       R"({"variables":null,"templates":null,"databases":null,"websockets":null,)"
       R"("secrets":null,"http":null,"google_credentials":null,"aws_credentials":null})"},
      {json_of<Database>, "conn_string: c",
       R"({"conn_string":"c","user":null,"pass":null,"host":null,"port":null,"dbname":null,)"
       R"("params":null,"auth_source":null,"max_open_conns":null,"max_idle_conns":null,)"
       R"("conn_max_lifetime":null,"timeout":null})"},
      {json_of<Database>, "{driver: d, conn_max_lifetime: 30, timeout: 5s, synchronous: full}",
       R"({"driver":"d","user":null,"pass":null,"host":null,"port":null,"dbname":null,)"
       R"("params":null,"auth_source":null,"max_open_conns":null,"max_idle_conns":null,)"
       R"("conn_max_lifetime":30,"timeout":"5s","synchronous":"full"})"},
      {json_of<Secret>, "kind: command",
       R"({"kind":"command","ttl":null,"region":null,"http":null,"credential_file":null,)"
       R"("config_file":null,"data":null,"file":null,"format":null})"},
      {json_of<McpServer>, "{}", R"({"default":false})"},
      {json_of<OnError>, "interface: x", R"({"interface":"x"})"},
      {json_of<AwsCredential>, "region: r",
       R"({"region":"r","access_key_id":null,"secret_access_key":null})"},
  });
}

}  // namespace
}  // namespace corvane::config
