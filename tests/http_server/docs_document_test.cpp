// The OpenAPI document of configured interfaces: which interfaces are documented and under which
// path and method, their parameters, request bodies and responses, and a document that stays
// valid OpenAPI for odd configurations.

#include "http_server/docs_document.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "core/json_write.hpp"
#include "docs_support.hpp"
#include "plan/interface_schema.hpp"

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
      // docs-a's GET is the one the route answers (the first configuration by name), so docs-b's
      // is not described; docs-b's POST joins the path item.
      {"/orders", R"({"get":)" + kPlainGet + R"(,"post":)" + kPlainWithBody + "}"},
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

// Of interfaces that claim one path and method, the document describes the one the route table
// answers with, whatever order the configurations come in, and none when that one is left out of
// the documentation: an undocumented interface that answers keeps a shadowed one off the page.
TEST(DocsDocument, DescribesTheInterfaceTheRouteAnswers) {
  const auto alpha = read_config(R"(name: alpha
interfaces:
  list_users: {route: /users, summary: alpha list_users, actions: []}
  users_too: {route: users, summary: alpha users_too, actions: []}
  shop: {summary: alpha shop, actions: []}
  order: {route: /shop, method: POST, summary: never reached, actions: []}
)");
  const auto beta = read_config(R"(name: beta
interfaces:
  users: {summary: beta users, actions: []}
  stock: {summary: beta stock, actions: []}
)");
  const auto hidden = read_config(R"(name: aaa
docs: false
interfaces:
  stock: {summary: hidden stock, actions: []}
)");
  const auto summaries = [](const boost::json::object& document) {
    std::vector<std::string> out;
    for (const auto& path : document.at("paths").as_object()) {
      for (const auto& op : path.value().as_object()) {
        out.push_back(std::string(op.key()) + " " + std::string(path.key()) + ": " +
                      std::string(op.value().at("summary").as_string()));
      }
    }
    return out;
  };
  const auto documented = [](const config::IntegrationConfig& config) {
    return config.docs.value_or(true);
  };
  // Paths come in the order the configurations are given; which interface each describes does not.
  for (const Configs& configs : {Configs{alpha, beta}, Configs{beta, alpha}}) {
    auto described = summaries(build_openapi_document(configs, "http://h:1", "", ""));
    std::sort(described.begin(), described.end());
    EXPECT_EQ(described, (std::vector<std::string>{"get /shop: alpha shop",
                                                   "get /stock: beta stock",
                                                   "get /users: alpha list_users"}));
  }
  EXPECT_EQ(summaries(build_openapi_document(Configs{beta, hidden, alpha}, "http://h:1", "", "",
                                             documented)),
            (std::vector<std::string>{"get /users: alpha list_users", "get /shop: alpha shop"}));
}

// What the document calls required is what the MCP input schema calls required: a member is
// required when any of its tests refuses a request without it, and a test whose `jq` is a filter
// names no member at all.
TEST(DocsDocument, RequiredMembersAreThoseOfTheInputSchema) {
  const auto config = read_config(R"yaml(name: shop
interfaces:
  order:
    method: POST
    actions:
      - name: Body
        input: a|body|
        assert:
          tests:
            - {jq: ".qty | (type == \"number\" and . == floor)", is_equal_to: true}
            - {jq: .qty, regex: "^[0-9]+$"}
            - {jq: .qty, is_not_null: true}
            - {jq: .sku, is_string: true}
            - {jq: .note, regex: "."}
  lookup:
    actions:
      - name: Params
        input: a|params|
        assert:
          tests:
            - {value: page, regex: "^[0-9]+$"}
            - {value: page, is_number: true}
            - {jq: ".q | ascii_downcase", is_equal_to: x}
            - {value: q, contains: x}
)yaml");
  const auto document = build_openapi_document(Configs{config}, "http://h:1", "", "");
  const auto& body_schema = document.at("paths").at("/order").at("post").at("requestBody")
                                .at("content").at("application/json").at("schema").as_object();
  std::vector<std::string> properties;
  for (const auto& member : body_schema.at("properties").as_object()) {
    properties.emplace_back(member.key());
  }
  EXPECT_EQ(properties, (std::vector<std::string>{"qty", "sku", "note"}));
  const auto mcp_body = plan::input_schema(interface_of(*config, "order"));
  EXPECT_EQ(body_schema.at("required"), mcp_body.at("required"));
  EXPECT_EQ(body_schema.at("required"), boost::json::parse(R"(["qty","sku"])"));

  boost::json::array required_params;
  for (const auto& param : document.at("paths").at("/lookup").at("get").at("parameters").as_array()) {
    if (param.at("required").as_bool()) required_params.push_back(param.at("name"));
  }
  EXPECT_EQ(required_params, plan::input_schema(interface_of(*config, "lookup")).at("required"));
  EXPECT_EQ(required_params, boost::json::parse(R"(["page"])"));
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
