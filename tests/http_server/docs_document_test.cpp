// The OpenAPI document of configured interfaces: which interfaces are documented and under which
// path and method, their parameters, request bodies and responses, and a document that stays
// valid OpenAPI for odd configurations.

#include "http_server/docs_document.hpp"

#include <string>
#include <vector>

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "core/json_write.hpp"
#include "docs_support.hpp"

namespace corvane::http_server::testing {
namespace {

using Configs = std::vector<std::shared_ptr<const config::IntegrationConfig>>;

const std::string kObject = R"({"type":"object"})";

std::string ok(const std::string& schema, const std::string& example = {}) {
  return R"({"description":"Success","content":{"application/json":{"schema":)" + schema +
         (example.empty() ? "" : R"(,"example":)" + example) + "}}}";
}

std::string operation(const std::string& rest) {
  return R"({"tags":[],"summary":"","description":"",)" + rest + "}";
}

const std::string kPlainGet = operation(
    R"("parameters":[],"responses":{"200":)" + ok(kObject) +
    R"(,"400":{"description":"Bad Request"}})");
const std::string kPlainWithBody = operation(
    R"("parameters":[],"responses":{"200":)" + ok(kObject) +
    R"(,"400":{"description":"Bad Request"}},"requestBody":{"required":false,)"
    R"("content":{"application/json":{"schema":{"type":"object"}}}})");

TEST(DocsDocument, RootObject) {
  EXPECT_EQ(json::to_text(build_openapi_document({}, "http://0.0.0.0:4111", "", "")),
            R"({"openapi":"3.0.3","info":{"title":"","description":"","version":"1.0.0"},)"
            R"("servers":[{"url":"http://0.0.0.0:4111"}],"paths":{}})");
  Configs empty{read_config("name: nothing\ninterfaces: {}\n")};
  EXPECT_EQ(json::to_text(build_openapi_document(empty, "http://h:1", "T", "D")),
            R"({"openapi":"3.0.3","info":{"title":"T","description":"D","version":"1.0.0"},)"
            R"("servers":[{"url":"http://h:1"}],"paths":{}})");
}

TEST(DocsDocument, PathItems) {
  Configs configs{read_fixture("docs_document.yaml"), read_fixture("docs_document_b.yaml")};
  auto document = build_openapi_document(configs, "http://127.0.0.1:4111", "API", "");
  const auto& paths = document.at("paths").as_object();

  const std::string email_bullet =
      "- `email` *(required)* \xE2\x80\x94 must be an e-mail address\\n\\n  ```yaml\\n"
      "  is_email: true\\n  is_not_empty: true\\n  ```";
  struct Case {
    std::string path;
    std::string item;
  };
  const std::vector<Case> cases = {
      {"/checked",
       R"({"get":{"tags":["checks","reading"],"summary":"Checked request",)"
       R"("description":"Reads what the request carries.\n\nMind the headers.","parameters":[)"
       // The second assertion on x-api-key is left out: one parameter per name and place.
       R"({"name":"x-api-key","in":"header","required":true,)"
       R"("description":"The caller's key\nis_not_empty: true",)"
       R"("schema":{"type":"string","minLength":1}},)"
       R"({"name":"x-trace","in":"header","required":false,"description":"",)"
       R"("schema":{"type":"string"}},)"
       R"({"name":"page","in":"query","required":true,)"
       R"("description":"page starts at 1\nis_greater_than_or_equal_to: 1",)"
       R"("schema":{"type":"number","minimum":1}},)"
       // A value compared with numbers is a number; OpenAPI 3.0 flags its exclusive bounds.
       R"({"name":"limit","in":"query","required":true,)"
       R"("description":"is_less_than: 101\nis_greater_than: 0",)"
       R"("schema":{"type":"number","exclusiveMinimum":true,"exclusiveMaximum":true,)"
       R"("minimum":0,"maximum":101}}],)"
       R"("responses":{"200":)" + ok(kObject) + R"(,"422":{"description":"Error"}}}})"},
      // accepts.schema replaces the body schema; the body section still describes the fields.
      {"/contracted",
       R"({"patch":{"tags":[],"summary":"","description":"**Body fields:**\n\n)"
       R"(- `id` *(required)*\n\n  ```yaml\n  is_not_null: true\n  ```","parameters":[],)"
       R"("responses":{"200":)" + ok(R"({"type":"array"})", "[1]") +
       R"(,"400":{"description":"Bad Request"}},"requestBody":{"required":true,)"
       R"("content":{"application/json":{"schema":{"type":"object","properties":)"
       R"({"id":{"type":"integer"}}},"example":{"id":7}}}}}})"},
      {"/created", R"({"post":)" + kPlainWithBody + "}"},
      // A body-checking action brings a request body to any method.
      {"/body/check", R"({"delete":)" + kPlainWithBody + "}"},
      {"/", R"({"get":)" + kPlainGet + "}"},
      // An error code of 200 takes the success entry's place.
      {"/fine",
       R"({"get":{"tags":[],"summary":"","description":"","parameters":[],)"
       R"("responses":{"200":{"description":"Error"}}}})"},
      {"/items", R"({"get":)" + kPlainGet + R"(,"post":)" + kPlainWithBody + "}"},
      {"/odd",
       R"({"get":{"tags":[],"summary":"","description":"","parameters":[],)"
       R"("responses":{"200":)" + ok(kObject) + R"(,"default":{"description":"Error"}}}})"},
      {"/on_message_http", R"({"get":)" + kPlainGet + "}"},
      {"/sensors", R"({"put":)" + kPlainWithBody + "}"},
      {"/{}/:/x", R"({"get":)" + kPlainGet + "}"},
      // docs-b's GET replaces docs-a's in place; its POST joins the path item.
      {"/orders",
       R"({"get":{"tags":[],"summary":"from docs-b","description":"","parameters":[],)"
       R"("responses":{"200":)" + ok(kObject) + R"(,"400":{"description":"Bad Request"}}},)"
       R"("post":)" + kPlainWithBody + "}"},
      {"/scheduled", R"({"get":)" + kPlainGet + "}"},
      {"/search",
       R"({"get":)" + operation(
           R"("parameters":[)"
           R"({"name":"limit","in":"query","required":false,"description":"",)"
           R"("schema":{"type":"string","default":"10"}},)"
           R"({"name":"page","in":"query","required":true,"description":"",)"
           R"("schema":{"type":"string"}},)"
           R"({"name":"q","in":"query","required":true,"description":"q is required",)"
           R"("schema":{"type":"string"}}],)"
           R"("responses":{"200":)" + ok(kObject) +
           R"(,"400":{"description":"Bad Request"}})") + "}"},
      {"/signup",
       R"({"post":{"tags":[],"summary":"","description":"**Body fields:**\n\n)" + email_bullet +
       R"(\n\n- `age` *(required)*\n\n  ```yaml\n  is_number: true\n  ```)"
       R"(\n\n- `email`\n\n  ```yaml\n  regex: ^.+@.+$\n  ```","parameters":[],)"
       R"("responses":{"200":)" +
       ok(R"({"type":"object","properties":{"id":{"type":"integer"},"note":{"nullable":true}}})",
          R"({"id":1,"note":null})") +
       R"(,"400":{"description":"Error"}},"requestBody":{"required":true,)"
       R"("content":{"application/json":{"schema":{"type":"object","properties":{)"
       // The later assertion on email replaces the earlier one's schema at its place.
       R"("email":{"type":"string","pattern":"^.+@.+$","description":"regex: \"^.+@.+$\""},)"
       R"("age":{"type":"number","description":"is_number: true"}},"required":["email","age"]},)"
       R"("example":{"email":"a@b.c"}}}}}})"},
      {"/users/{id}/posts/:post",
       R"({"get":)" + operation(
           R"("parameters":[)"
           R"({"name":"id","in":"path","required":true,"schema":{"type":"string"}},)"
           R"({"name":"post","in":"path","required":true,"schema":{"type":"string"}}],)"
           R"("responses":{"200":)" + ok(kObject) +
           R"(,"400":{"description":"Bad Request"}})") + "}"},
  };
  std::vector<std::string> keys;
  for (const auto& member : paths) keys.emplace_back(member.key());
  std::vector<std::string> expected_keys;
  for (const auto& c : cases) expected_keys.push_back(c.path);
  // Interfaces only reached by messages or sockets, cli or silent ones, and methods OpenAPI has no
  // place for (PURGE) are not documented.
  EXPECT_EQ(keys, expected_keys);
  for (const auto& c : cases) {
    const auto* item = paths.if_contains(c.path);
    ASSERT_NE(item, nullptr) << c.path;
    EXPECT_EQ(json::to_text(*item), c.item) << c.path;
  }
}

// The codes an interface's own settings answer with are listed beside the two every operation
// has: an action's own success (with the result's schema) and error responses, a failing block or
// test, a refused parameter; a code listed already keeps its entry.
TEST(DocsDocument, TheCodesTheSettingsAnswerWithAreListed) {
  const auto config = read_config(R"(name: shop
interfaces:
  create:
    method: POST
    route: /items
    params:
      tag: {validate: {is_not_empty: true, http_code_on_error: 409}}
    actions:
      - name: Check
        input: a|body|
        assert:
          http_code_on_error: 422
          tests:
            - {value: qty, is_greater_than: 0, http_code_on_error: 406}
      - name: Store
        json_output: {id: 1}
        response_on_success: {http_code: 201}
        response_on_error: {http_code: 503}
)");
  const std::vector<std::shared_ptr<const config::IntegrationConfig>> configs{config};
  const auto document = build_openapi_document(configs, "http://h:1", "T", "D");
  const auto& responses =
      document.at("paths").at("/items").at("post").at("responses").as_object();
  std::vector<std::string> keys;
  for (const auto& member : responses) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"200", "400", "422", "406", "201", "503", "409"}));
  EXPECT_EQ(responses.at("201").at("description"), "Success");
  EXPECT_TRUE(responses.at("201").as_object().contains("content"));
  EXPECT_EQ(responses.at("422").at("description"), "Error");
  // The member the block checks is one a request must send.
  const auto& body = document.at("paths").at("/items").at("post").at("requestBody");
  EXPECT_EQ(body.at("content").at("application/json").at("schema").at("required"),
            boost::json::parse(R"(["qty"])"));
}

}  // namespace
}  // namespace corvane::http_server::testing
