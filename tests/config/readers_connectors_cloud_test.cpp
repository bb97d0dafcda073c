// The S3, Google and e-mail settings blocks with their nested records, and the named Google
// credentials of the global settings.

#include <gtest/gtest.h>

#include "config/types/aws.hpp"
#include "config/types/email.hpp"
#include "config/types/google.hpp"
#include "config/types/google_credential.hpp"
#include "readers_connectors_support.hpp"

namespace corvane::config {
namespace {

using namespace connector_tests;

TEST(CloudReading, Aws) {
  check_cases<std::optional<Aws>>({
      ok(kAll, "{}", "{}"),
      ok(kAll, "null", "null"),
      ok(kAll, R"({"credential": null, "get_signed_upload_url": null, "upload_object": null})",
         "{}"),
      ok(kAll, R"({"credential": ""})", R"({"credential":""})"),
      ok(kAll,
         R"({"get_signed_upload_url": {"bucket": "b", "key": "k"}, "upload_object": )"
         R"({"base64_bytes": "aGk=", "bucket": "b", "key": "k", "acl": "public-read"}})",
         R"({"get_signed_upload_url":{"bucket":"b","key":"k","acl":null},)"
         R"("upload_object":{"base64_bytes":"aGk=","bucket":"b","key":"k","acl":"public-read"}})"),
      err(kJson, R"({"credential": 5})", "invalid type: integer `5`, expected a string"),
      err(kAll, R"({"credential": {}})", "invalid type: map, expected a string"),
      err(kAll, R"({"region": "x"})",
          "unknown field `region`, expected one of `credential`, `get_signed_upload_url`, "
          "`upload_object`"),
      err(kAll, R"({"Credential": "x"})",
          "unknown field `Credential`, expected one of `credential`, `get_signed_upload_url`, "
          "`upload_object`"),
      err(kJsonText, R"({"credential": null, "credential": "main"})",
          "duplicate field `credential`"),
      ok(kJson, R"([null, {"bucket": "b", "key": "k"}, ["x", "b", "k", null]])",
         R"({"get_signed_upload_url":{"bucket":"b","key":"k","acl":null},)"
         R"("upload_object":{"base64_bytes":"x","bucket":"b","key":"k","acl":null}})"),
      err(kJson, "[null]", "invalid length 1, expected struct Aws with 3 elements"),
      err(kAll, R"("main")", R"(invalid type: string "main", expected struct Aws)"),
      err(kYaml, "[null, null, null]", "invalid type: sequence, expected struct Aws"),
      err(kYaml, "upload_object: [a]\n", "invalid type: sequence, expected struct AwsUploadObject"),
      err(kYaml, "upload_object: !x\n", "missing field `base64_bytes`"),
      // The two operations.
      err(kAll, R"({"upload_object": {"bucket": "b", "key": "k"}})",
          "missing field `base64_bytes`"),
      err(kAll, R"({"upload_object": {}})", "missing field `base64_bytes`"),
      err(kAll, R"({"get_signed_upload_url": {}})", "missing field `bucket`"),
      err(kAll, R"({"get_signed_upload_url": {"bucket": "b"}})", "missing field `key`"),
      ok(kAll, R"({"get_signed_upload_url": {"bucket": "", "key": "", "acl": "no-such-acl"}})",
         R"({"get_signed_upload_url":{"bucket":"","key":"","acl":"no-such-acl"}})"),
      err(kJsonText, R"({"upload_object": {"acl": null, "acl": "private"}})",
          "duplicate field `acl`"),
      err(kAll, R"({"upload_object": {"region": "x"}})",
          "unknown field `region`, expected one of `base64_bytes`, `bucket`, `key`, `acl`"),
      err(kAll, R"({"get_signed_upload_url": {"Bucket": "x"}})",
          "unknown field `Bucket`, expected one of `bucket`, `key`, `acl`"),
      err(kJson, R"({"upload_object": ["x", "b", "k"]})",
          "invalid length 3, expected struct AwsUploadObject with 4 elements"),
      err(kJsonValue, R"({"upload_object": ["x", "b", "k", null, 1]})",
          "invalid length 5, expected fewer elements in array"),
      err(kYaml, R"({"get_signed_upload_url": ["b", "k"]})",
          "invalid type: sequence, expected struct AwsGetSignedUploadUrl"),
      err(kJson, R"({"get_signed_upload_url": {"bucket": 7}})",
          "invalid type: integer `7`, expected a string"),
      err(kAll, R"({"get_signed_upload_url": {"bucket": "b", "key": "k", "acl": ["a"]}})",
          "invalid type: sequence, expected a string"),
      err(kYaml, "upload_object:\n  ? [a]\n  : b\n",
          "invalid type: sequence, expected field identifier"),
  });
}

TEST(CloudReading, Google) {
  check_cases<std::optional<Google>>({
      ok(kAll, "{}", "{}"),
      ok(kAll, R"({"credential": null, "get_signed_upload_url": null, "upload_object": null, )"
               R"("create_token": null, "create_token_raw": null})",
         "{}"),
      ok(kAll, R"({"credential": "main", "create_token": {}, "create_token_raw": {"audience": )"
               R"("a"}})",
         R"({"credential":"main","create_token":{},"create_token_raw":{"audience":"a"}})"),
      ok(kAll,
         R"({"get_signed_upload_url": {"bucket": "b", "key": "k"}, "upload_object": )"
         R"({"base64_bytes": "eA==", "bucket": "b", "key": "k"}})",
         R"({"get_signed_upload_url":{"bucket":"b","key":"k"},)"
         R"("upload_object":{"base64_bytes":"eA==","bucket":"b","key":"k"}})"),
      err(kJson, R"({"credential": true})", "invalid type: boolean `true`, expected a string"),
      err(kAll, R"({"bucket": "b"})",
          "unknown field `bucket`, expected one of `credential`, `get_signed_upload_url`, "
          "`upload_object`, "
          "`create_token`, `create_token_raw`"),
      err(kAll, R"({"create-token": {}})",
          "unknown field `create-token`, expected one of `credential`, `get_signed_upload_url`, "
          "`upload_object`, `create_token`, `create_token_raw`"),
      err(kJsonText, R"({"create_token": null, "create_token": {}})",
          "duplicate field `create_token`"),
      ok(kJson, R"([null, null, null, null, {"sub": "s"}])", R"({"create_token_raw":{"sub":"s"}})"),
      err(kJson, "[null, null, null]", "invalid length 3, expected struct Google with 5 elements"),
      err(kJson, "[]", "invalid length 0, expected struct Google with 5 elements"),
      err(kAll, R"("main")", R"(invalid type: string "main", expected struct Google)"),
      err(kYaml, "[null, null, null, null, null]",
          "invalid type: sequence, expected struct Google"),
      err(kYaml, "create_token_raw: [a]\n", "invalid type: sequence, expected struct CreateToken"),
      ok(kYaml, "create_token_raw: !x\n", R"({"create_token_raw":{}})"),
      ok(kYamlTree, "credential: !name main\n", R"({"credential":"main"})"),
      // Cloud Storage objects.
      err(kAll, R"({"upload_object": {"bucket": "b", "key": "k"}})",
          "missing field `base64_bytes`"),
      err(kAll, R"({"upload_object": {}})", "missing field `base64_bytes`"),
      err(kAll, R"({"get_signed_upload_url": {}})", "missing field `bucket`"),
      err(kAll, R"({"upload_object": {"acl": "x"}})",
          "unknown field `acl`, expected one of `base64_bytes`, `bucket`, `key`"),
      err(kAll, R"({"get_signed_upload_url": {"acl": "x"}})",
          "unknown field `acl`, expected `bucket` or `key`"),
      err(kAll, R"({"get_signed_upload_url": {"base64_bytes": "x"}})",
          "unknown field `base64_bytes`, expected `bucket` or `key`"),
      ok(kJson, R"({"upload_object": ["eA==", "b", "k"]})",
         R"({"upload_object":{"base64_bytes":"eA==","bucket":"b","key":"k"}})"),
      err(kJson, R"({"upload_object": ["eA==", "b"]})",
          "invalid length 2, expected struct GoogleUploadObject with 3 elements"),
      err(kJson, R"({"get_signed_upload_url": []})",
          "invalid length 0, expected struct GoogleGetSignedUploadUrl with 2 elements"),
      err(kJsonValue, R"({"upload_object": ["a", "b", "k", "x"]})",
          "invalid length 4, expected fewer elements in array"),
      err(kJsonText, R"({"upload_object": ["a", "b", "k", "x"]})", "trailing characters"),
      err(kJsonText, R"({"upload_object": ["a", "b", "k",]})", "trailing comma"),
      err(kYaml, R"({"get_signed_upload_url": ["b", "k"]})",
          "invalid type: sequence, expected struct GoogleGetSignedUploadUrl"),
      err(kJson, R"({"get_signed_upload_url": {"bucket": "b", "key": 7}})",
          "invalid type: integer `7`, expected a string"),
      err(kJson, R"({"get_signed_upload_url": {"bucket": null}})",
          "invalid type: null, expected a string"),
      err(kJsonText, R"({"get_signed_upload_url": {"bucket": "a", "bucket": "b"}})",
          "duplicate field `bucket`"),
  });
}

TEST(CloudReading, CreateToken) {
  check_cases<std::optional<CreateToken>>({
      ok(kAll, "{}", "{}"),
      ok(kAll, "null", "null"),
      ok(kAll, R"({"scopes": []})", R"({"scopes":[]})"),
      ok(kAll, R"({"scopes": null, "audience": ""})", R"({"audience":""})"),
      err(kAll, R"({"scopes": "email"})", R"(invalid type: string "email", expected a sequence)"),
      err(kJson, R"({"scopes": [null]})", "invalid type: null, expected a string"),
      err(kAll, R"({"use_id_token": "true"})",
          R"(invalid type: string "true", expected a boolean)"),
      err(kAll, R"({"Audience": "a"})",
          "unknown field `Audience`, expected one of `audience`, `scopes`, `sub`, `use_id_token`"),
      err(kJsonText, R"({"sub": "a", "sub": "b"})", "duplicate field `sub`"),
      ok(kJson, R"([null, ["email"], null, true])", R"({"scopes":["email"],"use_id_token":true})"),
      err(kJson, "[null, null, null]",
          "invalid length 3, expected struct CreateToken with 4 elements"),
      err(kJsonValue, "[null, null, null, null, null]",
          "invalid length 5, expected fewer elements in array"),
      err(kYaml, R"([null, ["email"], null, true])",
          "invalid type: sequence, expected struct CreateToken"),
      err(kAll, "true", "invalid type: boolean `true`, expected struct CreateToken"),
  });
}

// The ten texts of a credential, written always, null when absent.
std::string credential(const char* file, const char* json, const char* project) {
  auto text = [](const char* v) { return v ? "\"" + std::string(v) + "\"" : std::string("null"); };
  return "{\"file\":" + text(file) + ",\"json\":" + text(json) +
         ",\"type\":null,\"client_email\":null,\"private_key_id\":null,\"private_key\":null,"
         "\"auth_uri\":null,\"token_uri\":null,\"project_id\":" +
         text(project) + ",\"location_id\":null}";
}

TEST(CloudReading, GoogleCredentials) {
  using Credentials = std::optional<NameMap<GoogleCredential>>;
  const std::string empty = "{\"main\":" + credential(nullptr, nullptr, nullptr) + "}";
  const std::string project = "{\"main\":" + credential(nullptr, nullptr, "p") + "}";
  const std::string file_json = "{\"main\":" + credential("/k.json", "{}", nullptr) + "}";
  const std::string later = "{\"a\":" + credential("2", nullptr, nullptr) + "}";
  const std::string escaped = "{\"main\":" + credential("a\\\\nb", nullptr, nullptr) + "}";
  check_cases<Credentials>({
      ok(kAll, "null", "null"),
      ok(kAll, R"({"main": {}})", empty.c_str()),
      ok(kAll, R"({"main": {"file": null}})", empty.c_str()),
      ok(kYaml, "main:\n", empty.c_str()),
      ok(kYamlTree, "main: ~\n", empty.c_str()),
      err(kYamlText, "main: ~\n", "invalid type: unit value, expected struct GoogleCredential"),
      err(kJson, R"({"main": null})", "invalid type: null, expected struct GoogleCredential"),
      ok(kAll, R"({"main": {"project_id": "p"}})", project.c_str()),
      ok(kYamlText, "main: {project_id: p}\n", project.c_str()),
      err(kYamlTree | kJson, R"({"main": {"project_id": 5}})",
          "invalid type: integer `5`, expected a string"),
      err(kJsonText, R"({"main": {"file": null, "file": "/k.json"}})", "duplicate field `file`"),
      err(kAll, R"({"main": {"File": "x"}})",
          "unknown field `File`, expected one of `file`, `json`, `type`, `client_email`, "
          "`private_key_id`, "
          "`private_key`, `auth_uri`, `token_uri`, `project_id`, `location_id`"),
      err(kAll, R"({"main": {"client-email": "x"}})",
          "unknown field `client-email`, expected one of `file`, `json`, `type`, `client_email`, "
          "`private_key_id`, `private_key`, `auth_uri`, `token_uri`, `project_id`, `location_id`"),
      ok(kJson, R"({"main": ["/k.json", "{}", null, null, null, null, null, null, null, null]})",
         file_json.c_str()),
      err(kJson, R"({"main": []})",
          "invalid length 0, expected struct GoogleCredential with 10 elements"),
      err(kJson, R"({"main": [null, null, null, null, null, null, null, null, null]})",
          "invalid length 9, expected struct GoogleCredential with 10 elements"),
      err(kJsonValue, R"({"main": ["a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"]})",
          "invalid length 11, expected fewer elements in array"),
      err(kYaml, R"({"main": [null, null]})",
          "invalid type: sequence, expected struct GoogleCredential"),
      err(kJson, "[]", "invalid type: sequence, expected a map"),
      err(kAll, R"("main")", R"(invalid type: string "main", expected a map)"),
      ok(kJsonText, R"({"a": {"file": "1"}, "a": {"file": "2"}})", later.c_str()),
      ok(kAll, R"({"main": {"file": "a\\nb"}})", escaped.c_str()),
  });
}

// The fifteen keys an e-mail block is written with besides `attachments` when only the three
// required ones are given.
constexpr const char* kEmailWritten =
    R"({"aws_ses":null,"smtp":null,"from":"a@x","reply_to":null,"to":"b@x, c@x","cc":null,)"
    R"("bcc":null,)"
    R"("rows":null,"subject":"Hi","header":null,"html":null,"text":null,"params":null,)"
    R"("success_message":null,"error_message":null})";

TEST(CloudReading, Email) {
  check_cases<std::optional<Email>>({
      ok(kAll, R"({"from": "a@x", "to": "b@x, c@x", "subject": "Hi"})", kEmailWritten),
      ok(kAll, R"({"subject": "Hi", "cc": null, "to": "b@x, c@x", "from": "a@x"})", kEmailWritten),
      ok(kAll, "null", "null"),
      err(kAll, "{}", "missing field `from`"),
      err(kAll, R"({"from": "a", "subject": "s"})", "missing field `to`"),
      err(kAll, R"({"from": "a", "to": "b"})", "missing field `subject`"),
      err(kAll, R"({"from": "a"})", "missing field `to`"),
      err(kJson, R"({"from": null})", "invalid type: null, expected a string"),
      err(kYamlTree, "from: ~\n", "invalid type: unit value, expected a string"),
      err(kAll, R"({"to": ["a", "b"]})", "invalid type: sequence, expected a string"),
      err(kJson, R"({"aws_ses": "true"})", R"(invalid type: string "true", expected a boolean)"),
      err(kAll, R"({"params": "x"})", R"(invalid type: string "x", expected a sequence)"),
      err(kJson, R"({"params": ["a", 1]})", "invalid type: integer `1`, expected a string"),
      err(kJson, R"({"params": [null]})", "invalid type: null, expected a string"),
      err(kAll, R"({"attachments": {"filename": "f"}})", "invalid type: map, expected a sequence"),
      err(kAll, R"({"From": "a"})",
          "unknown field `From`, expected one of `aws_ses`, `smtp`, `from`, `reply_to`, `to`, `cc`,"
          " `bcc`, "
          "`rows`, `subject`, `header`, `html`, `text`, `params`, `attachments`, `success_message`,"
          " "
          "`error_message`"),
      err(kAll, R"({"from": "a", "to": "b", "subject": "s", "server": "x"})",
          "unknown field `server`, expected one of `aws_ses`, `smtp`, `from`, `reply_to`, `to`, "
          "`cc`, `bcc`, "
          "`rows`, `subject`, `header`, `html`, `text`, `params`, `attachments`, `success_message`,"
          " "
          "`error_message`"),
      err(kJsonText, R"({"subject": "a", "subject": "a"})", "duplicate field `subject`"),
      err(kYamlText, R"({"subject": "a", "subject": "a"})",
          R"(duplicate entry with key "subject")"),
      ok(kJson,
         R"([null, null, "a@x", null, "b@x, c@x", null, null, null, "Hi", null, null, null, null, )"
         R"(null, null, null])",
         kEmailWritten),
      err(kJson, R"([null, null, "a@x", null, "b@x", null, null, null, "Hi", null, null, null, )"
                 R"(null, null, null])",
          "invalid length 15, expected struct Email with 16 elements"),
      err(kJson, "[]", "invalid length 0, expected struct Email with 16 elements"),
      err(kJsonValue,
          R"([null, null, "a", null, "b", null, null, null, "s", null, null, null, null, null, )"
          R"(null, null, 1])",
          "invalid length 17, expected fewer elements in array"),
      err(kJson, R"([null, null, null])", "invalid type: null, expected a string"),
      err(kYaml, R"([null, null, "a@x", null, "b@x", null, null, null, "Hi", null, null, null, )"
                 R"(null, null, null, null])",
          "invalid type: sequence, expected struct Email"),
      err(kJsonText, "nul", "EOF while parsing a value"),
      err(kJsonText, "nulx", "expected ident"),
  });
}

TEST(CloudReading, EmailWithSmtpParamsAndAttachments) {
  check_cases<std::optional<Email>>({
      ok(kAll,
         R"({"aws_ses": true, "smtp": {"user": "u", "pass": "p", "server": "s"}, "from": "a", )"
         R"("to": "b", "subject": "s", "params": [], "attachments": []})",
         R"({"aws_ses":true,"smtp":{"user":"u","pass":"p","server":"s","tls":null},"from":"a",)"
         R"("reply_to":null,)"
         R"("to":"b","cc":null,"bcc":null,"rows":null,"subject":"s","header":null,"html":null,)"
         R"("text":null,)"
         R"("params":[],"attachments":[],"success_message":null,"error_message":null})"),
  });
}

TEST(CloudReading, EmailSmtp) {
  check_cases<std::optional<EmailSmtp>>({
      ok(kAll, R"({"user": "u", "pass": "p", "server": "s"})",
         R"({"user":"u","pass":"p","server":"s","tls":null})"),
      ok(kAll, R"({"tls": null, "port": null, "server": "", "pass": "", "user": ""})",
         R"({"user":"","pass":"","server":"","tls":null})"),
      ok(kAll, R"({"user": "a|x|", "pass": "p", "server": "s", "port": 0, "tls": false})",
         R"({"user":"a|x|","pass":"p","server":"s","port":0,"tls":false})"),
      ok(kAll, "null", "null"),
      err(kAll, "{}", "missing field `user`"),
      err(kAll, R"({"user": "u", "pass": "p"})", "missing field `server`"),
      err(kAll, R"({"server": "s"})", "missing field `user`"),
      err(kAll, R"({"port": 65536})", "invalid value: integer `65536`, expected u16"),
      ok(kAll, R"({"user": "u", "pass": "p", "server": "s", "port": 65535})",
         R"({"user":"u","pass":"p","server":"s","port":65535,"tls":null})"),
      err(kYamlTree | kJson, R"({"port": -1})", "invalid value: integer `-1`, expected u16"),
      err(kYamlText, R"({"port": -1})", "invalid value: integer `-1`, expected u16"),
      err(kAll, R"({"port": "587"})", R"(invalid type: string "587", expected u16)"),
      err(kAll, R"({"port": "a|port|"})", R"(invalid type: string "a|port|", expected u16)"),
      err(kAll, R"({"tls": "true"})", R"(invalid type: string "true", expected a boolean)"),
      ok(kYamlText, "{user: u, pass: 123, server: s, tls: ON}",
         R"({"user":"u","pass":"123","server":"s","tls":true})"),
      err(kYamlTree | kJson, R"({"user": "u", "pass": 123})",
          "invalid type: integer `123`, expected a string"),
      ok(kYamlText, "{user: ~, pass: p, server: s}",
         R"({"user":"~","pass":"p","server":"s","tls":null})"),
      err(kAll, R"({"from": "x"})",
          "unknown field `from`, expected one of `user`, `pass`, `server`, `port`, `tls`"),
      err(kJsonText, R"({"user": "a", "user": "b"})", "duplicate field `user`"),
      err(kYamlText, R"({"user": "a", "user": "b"})", R"(duplicate entry with key "user")"),
      ok(kJson, R"(["u", "p", "s", 587, true])",
         R"({"user":"u","pass":"p","server":"s","port":587,"tls":true})"),
      ok(kJson, R"(["u", "p", "s", null, null])",
         R"({"user":"u","pass":"p","server":"s","tls":null})"),
      err(kJson, R"(["u", "p", "s"])",
          "invalid length 3, expected struct EmailSmtp with 5 elements"),
      err(kJson, "[]", "invalid length 0, expected struct EmailSmtp with 5 elements"),
      err(kJsonValue, R"(["u", "p", "s", null, null, 1])",
          "invalid length 6, expected fewer elements in array"),
      err(kYaml, R"(["u", "p", "s", 587, true])",
          "invalid type: sequence, expected struct EmailSmtp"),
  });
}

TEST(CloudReading, EmailAttachments) {
  using Attachments = std::optional<std::vector<EmailAttachment>>;
  check_cases<Attachments>({
      ok(kAll, R"([{"filename": "f", "content": "c"}])", R"([{"filename":"f","content":"c"}])"),
      ok(kAll, R"([{"filename": "r.csv", "content": "a|BuildCsv::csv_b64|", "content_type": )"
               R"("text/csv", "encoding": "UTF8"}])",
         R"([{"filename":"r.csv","content":"a|BuildCsv::csv_b64|","content_type":"text/csv",)"
         R"("encoding":"UTF8"}])"),
      ok(kAll, "[]", "[]"),
      ok(kAll, "null", "null"),
      err(kAll, "[{}]", "missing field `filename`"),
      err(kAll, R"([{"filename": "f"}])", "missing field `content`"),
      err(kAll, R"([{"filename": "f", "content": "c"}, {"filename": "g"}])",
          "missing field `content`"),
      err(kJson, R"([{"filename": "f", "content": 5}])",
          "invalid type: integer `5`, expected a string"),
      err(kJson, R"([{"filename": null, "content": "c"}])",
          "invalid type: null, expected a string"),
      err(kAll, R"([{"filename": "f", "content": ["c"]}])",
          "invalid type: sequence, expected a string"),
      err(kAll, R"({"filename": "f"})", "invalid type: map, expected a sequence"),
      err(kAll, R"([{"mime": "x"}])",
          "unknown field `mime`, expected one of `filename`, `content`, `content_type`, "
          "`encoding`"),
      err(kJsonText, R"([{"filename": "f", "filename": "g"}])", "duplicate field `filename`"),
      ok(kJson, R"([["f", "c", null, "utf8"]])",
         R"([{"filename":"f","content":"c","encoding":"utf8"}])"),
      err(kJson, R"([["f", "c"]])",
          "invalid length 2, expected struct EmailAttachment with 4 elements"),
      err(kJsonValue, R"([["f", "c", null, null, 1]])",
          "invalid length 5, expected fewer elements in array"),
      err(kJsonText, R"([["f", "c", null, null, 1]])", "trailing characters"),
      err(kYaml, R"([["f", "c", null, "utf8"]])",
          "invalid type: sequence, expected struct EmailAttachment"),
      err(kYaml, "-\n", "missing field `filename`"),
      err(kJson, "[null]", "invalid type: null, expected struct EmailAttachment"),
      err(kAll, R"(["f"])", R"(invalid type: string "f", expected struct EmailAttachment)"),
  });
}

}  // namespace
}  // namespace corvane::config
