// An interface's `params` through the corvane executable: the default where the request gives
// none, the validation test on the value and the 400 with the parameter's message, before any
// action runs, on the roads a request takes (the action runner, the known answer of an interface
// without actions, an MCP tool call, `corvane cli`).

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <boost/json.hpp>

#include "example_server.hpp"
#include "process_support.hpp"

namespace corvane::testing {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

struct Exchange {
  std::string target;
  int status;
  std::string body;
};

// The answers the example's page shows, and the edges around them: a default only where the
// request gives no value (an empty one is a value, and is tested), a message of the parameter's
// own or of its test, one message per refused parameter.
TEST(Params, TheExampleChecksAndDefaultsItsQuery) {
  ExampleServer server(source_dir() / "examples" / "params.yaml");
  ASSERT_TRUE(server.live()) << server.log();
  const Exchange cases[] = {
      {"/users/find?id=42", 200, R"({"data":{"Find":{"data":{"id":"42","page":"1"}}}})"},
      {"/users/find?id=42&page=3", 200, R"({"data":{"Find":{"data":{"id":"42","page":"3"}}}})"},
      {"/users/find?id=x", 400, R"({"error":"id must be a number"})"},
      {"/users/find", 400, R"({"error":"id must be a number"})"},
      {"/users/find?id=42&page=last", 400,
       R"({"error":"page::regex: last does not match pattern"})"},
      {"/users/find?id=42&page=", 400, R"({"error":"page::regex:  does not match pattern"})"},
      {"/users/find?id=&page=x", 400,
       R"({"error":"id must be a number; page::regex: x does not match pattern"})"},
  };
  for (const auto& c : cases) {
    const auto answer = server.get(c.target);
    EXPECT_EQ(answer.status, c.status) << c.target << ": " << answer.body;
    EXPECT_EQ(bj::parse(answer.body), bj::parse(c.body)) << c.target;
  }
}

constexpr const char* kRoads = R"(name: roads
interfaces:
  ping:
    method: GET
    route: /ping
    params:
      q:
        validate: {is_not_empty: true}
    actions: []
  tool:
    method: POST
    route: /tool
    mcp: {enabled: true, description: Echoes its parameters}
    params:
      k:
        error_message: k is needed
        validate: {is_not_empty: true}
      n:
        default_value: "5"
      from_body:
        value: a|body::b|
        default_value: none given
    actions:
      - name: Echo
        hide_metrics: true
        json_output:
          k: a|params::k|
          n: a|params::n|
          from_body: a|params::from_body|
  coded:
    route: /coded
    params:
      q:
        validate: {is_not_empty: true, http_code_on_error: 422}
    actions: []
  broken:
    route: /broken
    params:
      v:
        value: a|params::v -> uppr|
    actions: []
  shout:
    route: /shout
    params:
      name:
        value: a|params::name -> upper|
    actions:
      - {name: Echo, hide_metrics: true, json_output: {name: a|params::name|}}
  defaults:
    params:
      n: {default_value: "7"}
    actions:
      - name: Echo
        hide_metrics: true
        json_output: {n: a|params::n|}
)";

// An interface without actions is answered without the action runner, a tool call takes its
// arguments as the parameters, and a one-shot run has no request at all: each still gets the
// defaults and the refusals.
TEST(Params, EveryRoadAppliesThem) {
  TempDir dir;
  const auto config = dir.write("roads.yaml", kRoads);
  {
    ExampleServer server(config);
    ASSERT_TRUE(server.live()) << server.log();
    const auto refused = server.get("/ping");
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_EQ(bj::parse(refused.body),
              bj::parse(R"({"error":"q::is_not_empty: expected to not be empty"})"));
    // A test's own status stands; a value the configuration cannot resolve is its fault.
    const auto coded = server.get("/coded");
    EXPECT_EQ(coded.status, 422) << coded.body;
    const auto broken = server.get("/broken?v=x");
    EXPECT_EQ(broken.status, 500) << broken.body;
    EXPECT_EQ(bj::parse(broken.body),
              bj::parse(R"({"error":"param 'v': Failed to parse interpolation: Unknown filter: uppr"})"));
    // A value with filter steps is resolved as a setting is, and the actions read what it gave.
    const auto shouted = server.get("/shout?name=ada");
    EXPECT_EQ(bj::parse(shouted.body), bj::parse(R"({"data":{"Echo":{"data":{"name":"ADA"}}}})"))
        << shouted.body;
    const auto passed = server.get("/ping?q=a");
    EXPECT_EQ(passed.status, 200) << passed.body;
    EXPECT_EQ(bj::parse(passed.body), bj::parse(R"({"data":{}})"));

    // Over HTTP the body feeds the parameter whose value reads it.
    const auto posted = server.post("/tool?k=1", R"({"b":"from the body"})");
    EXPECT_EQ(bj::parse(posted.body).at("data").at("Echo").at("data"),
              bj::parse(R"({"k":"1","n":"5","from_body":"from the body"})"))
        << posted.body;

    const auto call = [&](const std::string& arguments) {
      auto answer = server.post(
          "/mcp", R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"tool",)"
                  R"("arguments":)" +
                      arguments + "}}");
      EXPECT_EQ(answer.status, 200) << answer.body;
      return bj::parse(answer.body).at("result");
    };
    const auto missing = call("{}");
    EXPECT_TRUE(missing.at("isError").as_bool()) << missing;
    EXPECT_EQ(bj::parse(missing.at("content").at(0).at("text").as_string()),
              bj::parse(R"({"error":"k is needed"})"))
        << missing;
    const auto given = call(R"({"k":"x","b":"an argument"})");
    EXPECT_FALSE(given.at("isError").as_bool()) << given;
    const auto shown = bj::parse(given.at("content").at(0).at("text").as_string());
    EXPECT_EQ(shown.at("data").at("Echo").at("data"),
              bj::parse(R"({"k":"x","n":"5","from_body":"an argument"})"))
        << given;
  }

  Process refused({"cli", "--config", config.string(), "--interface", "tool"}, dir.path());
  refused.wait();
  EXPECT_NE(refused.out().find(R"("error":"k is needed")"), std::string::npos)
      << refused.out() << refused.err();
  Process defaulted({"cli", "--config", config.string(), "--interface", "defaults"}, dir.path());
  defaulted.wait();
  EXPECT_NE(defaulted.out().find(R"({"n":"7"})"), std::string::npos)
      << defaulted.out() << defaulted.err();
}

}  // namespace
}  // namespace corvane::testing
