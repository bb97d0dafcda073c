// The configuration validation endpoints, the schema endpoint and the module endpoints: their
// refusals in order, the reader's messages with their paths, the shared checks, batches in both
// forms, and name and route clashes with configurations deployed in the test PostgreSQL.

#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "core/json_write.hpp"
#include "support.hpp"
#include "validation/config_checks.hpp"
#include "validation/config_validate.hpp"

namespace corvane::validation {
namespace {

namespace bj = boost::json;
using testing::console_headers;
using testing::console_request;
using testing::run;

// The organization that the helpers below put into the request headers unless a test names
// another.
const std::string kOrg = "5a3f1c2e-0b4d-4e6f-8a9b-1c2d3e4f5a6b";

// Runs the first version's handler to its end. Without a token no headers are sent at all, and a
// body of nullopt is a request that has none.
http_server::HttpResponse v1(std::optional<std::string_view> body, bool token = true) {
  return run(handle_config_validate(
      console_request("PUT", token ? console_headers(kOrg) : http_server::HeaderList{}, body),
      default_console_access()));
}

TEST(ConfigValidateV1, RefusalsAndReaderMessages) {
  // Access is checked before the body: with both missing the answer is 403, not the 400 that a
  // missing body gets below.
  EXPECT_EQ(v1(std::nullopt, false).status, 403u);
  // This refusal carries success as the text "false", unlike the others, which use a boolean.
  // Clients may depend on the exact body, so it is compared whole.
  EXPECT_EQ(v1(R"({"name":"x","interfaces":{}})", false).body, R"({"msg":"forbidden","success":"false"})");
  auto none = v1(std::nullopt);
  EXPECT_EQ(none.status, 400u);
  EXPECT_EQ(none.body, R"({"success":false,"msg":"invalid"})");
  auto ok = v1(R"({"name":"x","interfaces":{}})");
  EXPECT_EQ(ok.status, 202u);
  EXPECT_EQ(ok.body, R"({"success":true})");
  EXPECT_EQ(v1(R"({"interfaces":{}})").body, R"({"success":false,"msg":"missing field `name`"})");
  EXPECT_EQ(v1(R"({"name":"x"})").body, R"({"success":false,"msg":"missing field `interfaces`"})");
  EXPECT_EQ(v1(R"("text")").status, 400u);
  // The fault lies in the root value, which has no path, so the message must not begin with one.
  EXPECT_EQ(bj::parse(v1(R"("text")").body).at("msg").as_string().find("at '"), std::string::npos);
  auto unknown = bj::parse(v1(R"({"name":"x","interfaces":{},"bogus":1})").body);
  EXPECT_EQ(unknown.at("msg"),
            "at 'bogus': unknown field `bogus`, expected one of `expose_metrics`, `description`, "
            "`name`, `docs`, `interfaces`, `global`, `network`, `mcp_servers`, `on_error`");
  // The path joins member names with dots and puts indexes in brackets, down to the value that
  // failed.
  auto deep = bj::parse(v1(R"({"name":"x","interfaces":{"get-users":{"actions":[{"retry":5}]}}})").body);
  EXPECT_TRUE(deep.at("msg").as_string().starts_with("at 'interfaces.get-users.actions[0].retry': "))
      << deep;
}

TEST(CleanUnknownFieldMessage, Table) {
  using Kind = config::ReadError::Kind;
  struct Case {
    Kind kind;
    std::string message, cleaned;
  };
  // The names the control plane writes are taken out of the list of expected fields, so that users
  // don't see them. In the second case `a` is all that remains. In the third, both the refused
  // name and the one candidate are such names, which leaves a message with a blank at its end.
  // Other kinds of error pass through whole, even when they mention a hidden name.
  const Case cases[] = {
      {Kind::Other, "missing field `version`", "missing field `version`"},
      {Kind::UnknownField,
       "unknown field `x`, expected one of `cx_uuid`, `cx_org_uuid`, `metrics_enabled`, `a`, `version`",
       "unknown field `x`, expected one of `a`"},
      {Kind::UnknownField, "unknown field `version`, expected `cx_uuid`", "unknown field expected "},
      // A value that merely reads like the message is left as it is.
      {Kind::Other, "invalid value: string \"unknown field `version`\", expected a URL",
       "invalid value: string \"unknown field `version`\", expected a URL"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clean_unknown_field_message(c.kind, c.message), c.cleaned) << c.message;
  }
}

// The organization given here goes into the headers alone; a test that needs organization_uuid in
// the payload must add it to the body itself.
http_server::HttpResponse v2(bj::object body, std::string org = kOrg) {
  return run(handle_config_validate_v2(
      console_request("POST", console_headers(std::move(org)), json::to_text(body)), default_console_access()));
}

TEST(ConfigValidateV2, TextChecksAndLint) {
  // The payload's forms and refusals.
  EXPECT_EQ(run(handle_config_validate_v2(console_request("POST", console_headers(kOrg), std::nullopt),
                                          default_console_access())).body,
            R"({"success":false,"msg":"invalid"})");
  EXPECT_EQ(v2({}).body, R"({"success":false,"msg":"either 'b64' or 'yaml' must be provided"})");
  // This text can't be decoded at all, while the next one decodes to two bytes that are not UTF-8.
  // The two faults have separate messages.
  EXPECT_EQ(v2({{"b64", "%%%"}}).body, R"({"success":false,"msg":"invalid base64 in 'b64'"})");
  EXPECT_EQ(v2({{"b64", base64::encode("\xff\xfe")}}).body,
            R"({"success":false,"msg":"b64 content is not valid UTF-8"})");
  // When both forms are given, yaml is used and the broken b64 isn't even reported.
  EXPECT_EQ(v2({{"b64", "%%%"}, {"yaml", "name: x\ninterfaces: {}\n"}}).status, 202u);
  // The payload may also be an array with its fields in order. Five elements are taken and then
  // fail on the empty text; four are refused as malformed, as the check after this one shows.
  auto positional = run(handle_config_validate_v2(
      console_request("POST", console_headers(kOrg), R"(["", null, null, null, null])"), default_console_access()));
  EXPECT_EQ(positional.status, 400u);  // an empty text is no configuration
  EXPECT_NE(positional.body, R"({"success":false,"msg":"invalid"})");
  EXPECT_EQ(run(handle_config_validate_v2(console_request("POST", console_headers(kOrg), R"(["", null, null, null])"),
                                          default_console_access())).body,
            R"({"success":false,"msg":"invalid"})");

  // Module references are dropped before reading.
  EXPECT_EQ(v2({{"yaml",
                 "name: m\ninterfaces:\n  a:\n    actions:\n      - a|module::shared|\n      - name: A\n"
                 "        json_output: {x: 1}\n    network: a|module::policy|\n"}})
                .status,
            202u);
  // A list loses the element, and an object loses the whole member with its key, so b doesn't stay
  // behind as null. The rest is written out anew, hence the block style.
  EXPECT_EQ(strip_module_references("a: [1, \"a|module::x|\", 2]\nb: a|module::y|\n"), "a:\n- 1\n- 2\n");

  // Schema findings first, else the reader's message with its path.
  auto schema = bj::parse(v2({{"yaml", "name: x\ninterfaces: {}\nnetwork: null\nbogus: 1\n"}}).body);
  // Findings are collected, not stopped at the first. One about the root has no place named, the
  // others end in a pointer. A null network is a finding here although the served schema offers an
  // alternative for it.
  EXPECT_EQ(schema.at("errors"),
            bj::parse(R"j(["Additional properties are not allowed ('bogus' was unexpected)",
                          "null is not of type \"object\" (at: /network)"])j"));
  // Every key the readers take is one the findings take: a second spelling and the keys the
  // control plane writes are never reported, only what makes the text fail.
  auto spellings = bj::parse(
      v2({{"yaml",
           "name: x\ncx_uuid: 5a3f1c2e-0b4d-4e6f-8a9b-1c2d3e4f5a6b\nmetrics_enabled: true\n"
           "global: {websockets: {}}\ninterfaces:\n  a:\n    actions:\n      - name: A\n"
           "        input_json: {a: 1}\n        lookup_timeout: 5\n      - name: B\n"
           "        run_when_finished: [A]\n        retry: 5\n"
           "        assert: {tests: [{value: x, contains_value: y}]}\n"}})
          .body);
  // The bad retry is there on purpose: it makes the findings come back, so a key reported by
  // mistake would show up beside it.
  EXPECT_EQ(spellings.at("errors"),
            bj::parse(R"j(["5 is not of type \"object\" (at: /interfaces/a/actions/1/retry)"])j"))
      << spellings;
  // A required field under its second spelling counts as given (`type` of a schema leaf).
  auto leaf = bj::parse(
      v2({{"yaml",
           "name: x\ninterfaces:\n  a:\n    actions:\n      - name: A\n        retry: 5\n"
           "        json_output: {a: 1}\n"
           "        assert: {tests: [{value: a, verify_schema: {structure: {type: Number}}}]}\n"}})
          .body);
  // Again retry is the one wrong value. Had `type` not counted as the required field, a second
  // finding would be listed.
  EXPECT_EQ(leaf.at("errors"),
            bj::parse(R"j(["5 is not of type \"object\" (at: /interfaces/a/actions/0/retry)"])j"))
      << leaf;
  // The list is never closed, so the text isn't YAML and there is nothing to check against the
  // schema; the reader's single error is the answer.
  auto reader = bj::parse(v2({{"yaml", "name: [\n"}}).body);
  ASSERT_EQ(reader.at("errors").as_array().size(), 1u);
  EXPECT_NE(reader.at("msg").as_string().find(" (at path: "), std::string::npos);

  // Reserved routes and MCP servers.
  auto mcp = bj::parse(v2({{"yaml",
                            "name: x\nmcp_servers: {Sales: {default: true}, b: {default: true}}\n"
                            "interfaces:\n  tools:\n    route: /MCP/tools\n    mcp: {server: ghost}\n    actions: []\n"}})
                           .body);
  // The shared checks run to the end and report together, so this one text gives four errors in a
  // fixed order. The reserved route is recognised in upper case, while a server id with a capital
  // is refused. The dash is escaped twice so that the JSON parser, not the C++ compiler, decodes
  // it.
  EXPECT_EQ(mcp.at("errors"),
            bj::parse(
                "[\"interface 'tools': route '/MCP/tools' is reserved for the MCP endpoint \\u2014 choose a "
                "different route or interface name\","
                "\"mcp_servers: server id 'Sales' is invalid \\u2014 use 1-64 characters of a-z, 0-9 or '-'\","
                "\"mcp_servers: only one server may set 'default: true', found Sales, b\","
                "\"interface 'tools': mcp.server 'ghost' is not declared in this config's mcp_servers "
                "\\u2014 declare it here, or remove mcp_servers to join one declared elsewhere\"]"));

  // Lint: an error refuses, warnings come with the success.
  auto lint_error = v2({{"yaml", "name: x\non_error: {interface: nowhere}\ninterfaces: {a: {actions: []}}\n"}});
  // The error handler names an interface that doesn't exist. With an existing one, as in the next
  // text, the configuration passes with one warning.
  EXPECT_EQ(lint_error.status, 400u);
  auto warned = bj::parse(v2({{"yaml", "name: x\non_error: {interface: a}\ninterfaces: {a: {actions: []}}\n"}}).body);
  EXPECT_EQ(warned.at("success"), true);
  EXPECT_EQ(warned.at("warnings").as_array().size(), 1u);

  // An environment only matters with an organization; another organization is refused.
  EXPECT_EQ(v2({{"yaml", "name: x\ninterfaces: {}\n"}, {"environment", "Production"}}).status, 202u);
  // The organization in the payload has to agree with the one in the headers.
  EXPECT_EQ(v2({{"yaml", "name: x\ninterfaces: {}\n"}, {"organization_uuid", "other"}}).status, 403u);
}

TEST(ConfigValidateV2, ClashesWithDeployedConfigurations) {
  REQUIRE_CONTROL_PLANE(plane);
  const std::string org = plane.organization(testing::Console::instance());
  // Pastes both parts into the JSON text unescaped, so the name must hold no quotes or backslashes
  // and the interfaces must be valid JSON.
  auto deployed = [](std::string name, std::string interfaces) {
    return bj::parse(R"({"name":")" + name + R"(","interfaces":)" + interfaces + "}");
  };
  // Neither interface names a method, and ping has no route either, so the clashes below also
  // cover the defaults.
  const std::string orders = plane.deploy(org, deployed("orders", R"({"list":{"route":"/orders","actions":[]},)"
                                                                  R"("ping":{"actions":[]}})"));
  const std::string staged = plane.deploy(org, deployed("billing", R"({"bill":{"route":"/bill","method":"post","actions":[]}})"),
                                          false, true);
  // After this, one configuration serves /bill in staging and /bill2 in production, which is what
  // lets the environment checks below tell the two apart.
  plane.redeploy(staged, deployed("billing", R"({"bill":{"route":"/bill2","method":"post","actions":[]}})"),
                 "production");

  auto body = [&](std::string yaml) { return bj::object{{"yaml", yaml}, {"organization_uuid", org}}; };
  // The route /orders clashes as well, but the name is checked first and its conflict is the whole
  // answer.
  auto name_clash = v2(body("name: orders\ninterfaces: {x: {route: /orders, actions: []}}\n"), org);
  EXPECT_EQ(name_clash.status, 409u);
  EXPECT_EQ(name_clash.body, R"({"success":false,"error":"config name already exists in this environment",)"
                             R"("conflicts":[{"config_name":"orders","config_uuid":")" + orders + R"("}]})");
  // Itself, named by uuid, is no clash.
  auto self = body("name: orders\ninterfaces: {x: {route: /orders, actions: []}}\n");
  // The uuid takes the deployed configuration out of both checks; without it this text would clash
  // with itself by name and by route.
  self["config_uuid"] = orders;
  EXPECT_EQ(v2(self, org).status, 202u);

  auto routes = v2(body("name: other\ninterfaces:\n  mine: {route: /orders, method: get, actions: []}\n"
                        "  ping: {actions: []}\n  slash: {route: /orders/, actions: []}\n"
                        "  billing: {route: /bill, method: POST, actions: []}\n"),
                   org);
  EXPECT_EQ(routes.status, 409u);
  auto answer = bj::parse(routes.body);
  EXPECT_EQ(answer.at("error"), "HTTP route collision detected");
  // A set, because the test fixes which interfaces collide and leaves their order open.
  std::set<std::string> collided;
  for (const auto& c : answer.at("collisions").as_array()) {
    collided.insert(std::string(c.at("interface").as_string()));
    if (c.at("interface") == "billing") {
      // Both environments asked: the staging revision stands for the configuration.
      EXPECT_EQ(c.at("conflicts_with"),
                bj::parse(R"([{"config_name":"billing","config_uuid":")" + staged + R"(","interface":"bill"}])"));
      // Deployed as "post" and sent as "POST", the methods still meet, and the answer gives the
      // upper-case form.
      EXPECT_EQ(c.at("method"), "POST");
    }
  }
  // mine collides through the default method, which is GET, and ping because a missing route is
  // derived from the interface's name. slash is absent: a trailing slash makes /orders/ a
  // different route.
  EXPECT_EQ(collided, (std::set<std::string>{"mine", "ping", "billing"}));
  // Only production: the billing revision there serves /bill2.
  auto production = body("name: other\ninterfaces:\n  billing: {route: /bill, method: POST, actions: []}\n");
  production["environment"] = "production";
  // The same interface collided above when no environment was named; limited to production, /bill
  // is free.
  EXPECT_EQ(v2(production, org).status, 202u);
  auto capital = body("name: other\ninterfaces: {}\n");
  capital["environment"] = "Production";
  // Environment names are compared exactly, so a capital letter makes this one unknown.
  EXPECT_EQ(v2(capital, org).body, R"({"success":false,"msg":"unsupported environment: Production"})");
}

http_server::HttpResponse batch(std::string_view body) {
  return run(handle_config_validate_batch(console_request("POST", console_headers(kOrg), body),
                                          default_console_access()));
}

TEST(ConfigValidateBatch, RecordsMarkersAndVerdicts) {
  // Having nothing to check is a refusal of the request, unlike files that fail, which are
  // reported inside a 200.
  EXPECT_EQ(batch(R"({})").body, R"({"success":false,"msg":"no files or parseable operations provided"})");
  // An empty files list is refused although the operations hold a complete block, so operations
  // don't stand in for it.
  EXPECT_EQ(batch(R"({"files":[],"operations":"<<<FILE: a.yml>>>\nname: a\n<<<END>>>"})").status, 400u);
  EXPECT_EQ(batch(R"({"files":5})").body, R"({"success":false,"msg":"invalid"})");

  // Five blocks cover the marker's forms: blanks around the name, an operation after the bar, a
  // code fence around the text, a deletion, a file that isn't YAML and a fence with nothing in it.
  // Text outside the blocks is ignored, and the last block ends without a newline.
  const std::string operations =
      "intro text\n<<<FILE:   good.yml   | update >>>\n```yaml\nname: good\ninterfaces: {}\n```\n<<<END>>>\n"
      "<<<FILE: bad.yaml>>>\nname: bad\ninterfaces: {x: {route: /mcp, actions: []}}\n<<<END>>>\n"
      "<<<FILE: skip.yml | delete>>>\nname: s\n<<<END>>>\n"
      "<<<FILE: notes.txt>>>\nanything\n<<<END>>>\n"
      "<<<FILE: empty.yml>>>\n```\n<<<END>>>";
  auto answer = batch(json::to_text(bj::object{{"operations", operations}, {"return_files", true}}));
  // The request succeeds even though files in it fail; the verdict is in the body.
  ASSERT_EQ(answer.status, 200u) << answer.body;
  auto summary = bj::parse(answer.body);
  EXPECT_EQ(summary.at("success"), false);
  // bad.yaml uses a reserved route and empty.yml has no content. The count of four below leaves
  // out skip.yml, since a deletion has nothing to validate.
  EXPECT_EQ(summary.at("invalid_count"), 2);
  EXPECT_EQ(summary.at("file_count"), 4);
  const auto& results = summary.at("results").as_array();
  // The fence lines and the final newline are gone from the content, and the blanks around the
  // name are trimmed.
  EXPECT_EQ(results[0], bj::parse(R"({"filename":"good.yml","op":"update","content":"name: good\ninterfaces: {}",)"
                                   R"("success":true,"errors":[],"msg":""})"));
  // A marker without an operation means create, whereas a record in the files list defaults to
  // update, as checked further down.
  EXPECT_EQ(results[1].at("op"), "create");
  EXPECT_EQ(results[2].at("filename"), "notes.txt");
  // A file without a YAML extension passes unread; its text would be no configuration.
  EXPECT_EQ(results[2].at("success"), true);
  EXPECT_EQ(results[3].at("content"), "");
  EXPECT_EQ(results[3].at("success"), false);
  // The overall message begins with the name of the first file that failed.
  EXPECT_TRUE(summary.at("msg").as_string().starts_with("bad.yaml: interface 'x': route '/mcp'"));
  EXPECT_EQ(summary.at("files").as_array().size(), 4u);
  EXPECT_TRUE(summary.at("files").as_array()[0].as_object().contains("valid"));

  // The first record has no name and two texts, the second has broken base64, and the third is
  // sound. No return_files is set, so the answer must leave out files.
  auto records = bj::parse(batch(json::to_text(bj::object{
      {"files", bj::array{bj::object{{"content", "name: c\ninterfaces: {}"}, {"yaml", "name: y\ninterfaces: {}"}},
                          bj::object{{"filename", "b.yml"}, {"content", "%%%"}, {"b64", true}},
                          bj::object{{"filename", "e.yml"}, {"content", base64::encode("name: e\ninterfaces: {}")},
                                     {"b64", true}}}}})).body);
  EXPECT_FALSE(records.as_object().contains("files"));
  EXPECT_EQ(records.at("results").as_array()[0].at("filename"), "config.yml");
  // As in the single check, yaml wins over content when both are given.
  EXPECT_EQ(records.at("results").as_array()[0].at("content"), "name: y\ninterfaces: {}");
  EXPECT_EQ(records.at("results").as_array()[0].at("op"), "update");
  // Content that can't be decoded is returned as it was sent, and the record counts as the one
  // invalid file.
  EXPECT_EQ(records.at("results").as_array()[1].at("content"), "%%%");
  EXPECT_EQ(records.at("results").as_array()[2].at("success"), true);
  EXPECT_EQ(records.at("invalid_count"), 1);
}

TEST(ConsoleRoutes, SchemaModulesAndBodyRefusals) {
  using testing::route;
  // The schema is served without credentials, and the method makes no difference, as the DELETE
  // below shows.
  auto get = route("GET", "/config/schema", {});
  ASSERT_EQ(get.status, 202u) << get.body;
  EXPECT_EQ(route("DELETE", "/config/schema", {}).body, get.body);
  EXPECT_EQ(route("POST", "/config/schema", {{"content-type", "application/json"}}, "null").body, get.body);
  // The content type is checked even though the endpoint makes no use of the body.
  EXPECT_EQ(route("POST", "/config/schema", {{"content-type", "text/plain"}}, "x").status, 415u);
  auto schema = bj::parse(get.body);
  const auto& root = schema.at("schema").as_object();
  EXPECT_EQ(root.at("title"), "IntegrationConfig");
  // Looking at the last member works because Boost.JSON objects keep their insertion order.
  EXPECT_EQ((root.end() - 1)->key(), "$defs");
  // The served schema keeps its nullable pairs.
  EXPECT_TRUE(root.at("properties").at("network").as_object().contains("anyOf"));

  // Here the missing credentials are what is refused; a wrong method, as in the next line, gets
  // 405 instead.
  EXPECT_EQ(route("POST", "/internal/trace/start", {}).status, 403u);
  EXPECT_EQ(route("GET", "/internal/trace/start", {}).status, 405u);
  EXPECT_EQ(route("POST", "/v2/config/validate", {{"content-type", "text/plain"}}, "x").status, 415u);
  auto headers = console_headers(kOrg);
  // Relies on console_headers putting the content type last; a change of that order would remove a
  // different header here.
  headers.pop_back();  // no content-type: no body
  EXPECT_EQ(route("POST", "/config/validate", headers, R"({"name":"x","interfaces":{}})").body,
            R"({"success":false,"msg":"invalid"})");

  auto types = bj::parse(route("GET", "/v2/module/types", headers).body);
  std::vector<std::string> names;
  for (const auto& t : types.at("types").as_array()) names.emplace_back(t.at("type").as_string());
  // The order is part of the check, as the names are gathered in the order served.
  EXPECT_EQ(names, (std::vector<std::string>{"Database", "Assert", "Action", "NetworkPolicy", "Schedule"}));
  EXPECT_EQ(route("GET", "/v2/module/types", {}).status, 403u);

  auto validate = [&](std::string body) {
    return route("POST", "/v2/module/validate", console_headers(kOrg), std::move(body));
  };
  auto body_of = [](const http_server::HttpResponse& r) { return r.body; };
  EXPECT_EQ(body_of(validate("[]")), R"({"success":false,"msg":"expected { type, spec_json | spec_yaml }"})");
  // One element fills the type, so the refusal moves on to the specification that is still
  // missing.
  EXPECT_EQ(body_of(validate(R"(["Database"])")),
            R"j({"success":false,"msg":"expected 'spec_json' (object) or 'spec_yaml' (base64)"})j");
  // Type names are case-sensitive: "Database" is known, "database" is not.
  EXPECT_EQ(body_of(validate(R"({"type":"database","spec_json":{}})")),
            R"({"success":false,"msg":"unknown module type"})");
  // Both the type and the base64 are wrong; the message shows that decoding comes before the type
  // is looked up.
  EXPECT_EQ(body_of(validate(R"({"type":"nope","spec_yaml":"%%"})")),
            R"({"success":false,"msg":"invalid base64 in 'spec_yaml'"})");
  // With spec_json present, spec_yaml is not decoded, so its broken text does no harm.
  EXPECT_EQ(validate(R"({"type":"NetworkPolicy","spec_json":{"mode":"monitor"},"spec_yaml":"%%"})").status, 202u);
  // A module is checked by every key the readers take; the published schema is what is shown.
  EXPECT_EQ(validate(R"({"type":"Action","spec_json":{"name":"A","input_json":{"a":1}}})").status, 202u);
  // The second spelling was just accepted, yet the published types must not mention it.
  EXPECT_EQ(json::to_text(types).find("input_json"), std::string::npos);
  const std::string yaml = base64::encode("mode: monitor\n");
  // The encoded text has a blank before it and a newline and a blank after it, which decoding has
  // to tolerate.
  EXPECT_EQ(validate(R"({"type":"NetworkPolicy","spec_yaml":" )" + yaml + R"(\n "})").status, 202u);
  EXPECT_TRUE(body_of(validate(R"({"type":"NetworkPolicy","spec_yaml":")" + base64::encode("a: [") + R"("})"))
                  .starts_with(R"({"success":false,"msg":"invalid YAML: )"));
  // A specification that is wrong as a whole has no place to name, while the bad mode below is
  // reported with its pointer.
  auto whole = bj::parse(body_of(validate(R"({"type":"NetworkPolicy","spec_json":5})")));
  EXPECT_EQ(whole.at("msg").as_string().find("(at: "), std::string::npos);
  auto bad = bj::parse(body_of(validate(R"({"type":"NetworkPolicy","spec_json":{"mode":"x"}})")));
  EXPECT_NE(bad.at("msg").as_string().find("(at: /mode)"), std::string::npos);
}

// A module passes only what its load takes: each type where a deployed configuration refers to
// it, read by the loader, so that what validates loads and what the loader refuses is refused
// with its message, though the schema (which names both spellings of a field) lets it through.
TEST(ConsoleRoutes, ModulesValidateAsTheyLoad) {
  struct Case {
    std::string type;
    std::string spec;
    std::optional<std::string> refusal;  // none: 202
  };
  // The two spellings of a field fill the same place, so giving both is a duplicate, and the
  // message names the field by its main spelling even when the request put the other one first.
  // Either spelling alone passes. The cron text is split at blanks, so "every day" counts as 2
  // fields.
  const Case cases[] = {
      {"Action", R"({"name":"A","json_output":{"a":1}})", {}},
      {"Action", R"({"name":"A","input_json":{"a":1}})", {}},
      {"Action", R"({"name":"A","input_json":{"a":1},"json_output":{"a":1}})",
       "duplicate field `json_output`"},
      {"Action", R"({"name":"A","depends_on":["B"],"run_when_finished":["B"]})",
       "duplicate field `depends_on`"},
      // A reference to another module inside is left for the deployment to resolve.
      {"Action", R"({"name":"A","description":"a|module::other|"})", {}},
      {"Assert", R"({"tests":[{"pointer":"/a","is_not_empty":true}]})", {}},
      {"Database", R"({"driver":"postgres","host":"localhost","user":"u","dbname":"d"})", {}},
      {"NetworkPolicy", R"({"mode":"monitor"})", {}},
      {"Schedule", R"({"cron":"0 * * * *","enabled":true})", {}},
      {"Schedule", R"({"cron":"every day","enabled":true})",
       "Cron expression must be 5 fields (minute-level granularity). Got 2 fields: 'every day'"},
      {"Schedule", R"({"cron":"0 * * * *","enabled":true,"timezone":"Mars/Olympus"})",
       "Invalid timezone 'Mars/Olympus'. Use an IANA timezone name like 'UTC' or "
       "'America/New_York'."},
  };
  for (const auto& c : cases) {
    // The specification is pasted in as raw JSON, so each case must hold a complete object.
    const auto answer = testing::route("POST", "/v2/module/validate", console_headers(kOrg),
                                       R"({"type":")" + c.type + R"(","spec_json":)" + c.spec + "}");
    if (!c.refusal) {
      EXPECT_EQ(answer.status, 202u) << c.spec << ": " << answer.body;
      continue;
    }
    EXPECT_EQ(answer.status, 400u) << c.spec << ": " << answer.body;
    const auto body = bj::parse(answer.body);
    // Comparing the whole array demands exactly one error with exactly this text, so a schema
    // finding added beside the loader's message would fail the case.
    EXPECT_EQ(body.at("errors"), bj::array{bj::value(*c.refusal)}) << c.spec << ": " << answer.body;
  }
}

}  // namespace
}  // namespace corvane::validation
