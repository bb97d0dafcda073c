// The marker grammar through `corvane server`: a setting that is exactly one marker keeps the JSON
// type of what it names wherever its bars stand (escaped, inside brackets, blanks beside them),
// and a marker inside another is resolved first, also when steps follow it; the same settings
// read alike on every road.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "core/uuid.hpp"
#include "example_server.hpp"
#include "process_support.hpp"

namespace corvane::testing {
namespace {

// The fast path without known answers, which are not given while the interface run's debug
// events are on.
constexpr const char* kRunnerDebug = "info,corvane_actions::run_interface=debug";

TEST(MarkerGrammar, OneMarkerSettingsAndInnerMarkersThroughTheServer) {
  struct Case {
    const char* setting;
    const char* value;
  };
  const Case cases[] = {
      // Escaped bars, with and without blanks beside them.
      {R"(a|Kept::jq::.items \| map(.qty) \| add|)", "7"},
      {R"(a|Kept::jq::.items\|map(.qty)\|add|)", "7"},
      {R"(a|Kept::jq::.items \| map(.qty) \| add -> to_string|)", R"("7")"},
      // A bar inside brackets.
      {R"(a|Kept::jq::[.items[] | .qty]|)", "[3,4]"},
      // A marker inside the marker, with a step inside it or after it.
      {R"(a|Fetch::a|string(K1) -> lower||)", R"("v1")"},
      {R"(a|Fetch::a|string(k1)||)", R"("v1")"},
      {R"(a|a|string(Fetch)|::email -> upper|)", R"("ADA@EXAMPLE.COM")"},
      {R"(a|a|string(Kept)|::jq::.items \| length|)", "2"},
      // Beside text, a text.
      {R"(total a|Kept::jq::.items \| map(.qty) \| add|)", R"("total 7")"},
  };
  TempDir dir;
  {
    std::ofstream yaml(dir.path() / "grammar.yaml");
    yaml << "name: grammar\ninterfaces:\n";
    int n = 0;
    for (const auto& c : cases) {
      yaml << "  case_" << n << ":\n    method: GET\n    route: /case/" << n << "\n    actions:\n"
           << "      - name: Kept\n        hide_metrics: true\n"
           << "        hide_data_on_success: true\n"
           << "        json_output: {items: [{qty: 3}, {qty: 4}]}\n"
           << "      - name: Fetch\n        hide_metrics: true\n"
           << "        hide_data_on_success: true\n"
           << "        json_output: {k1: v1, email: ada@example.com}\n"
           << "      - name: Show\n        hide_metrics: true\n"
           << "        run_when_succeeded: [Kept, Fetch]\n"
           << "        json_output:\n          v: '" << c.setting << "'\n";
      ++n;
    }
  }
  const int port = free_server_port();
  Process server({"server", "--config", (dir.path() / "grammar.yaml").string(), "--address",
                  "127.0.0.1", "--port", std::to_string(port), "--metrics-address", "off"},
                 dir.path());
  ASSERT_TRUE(wait_until_live(server, port)) << server.err();
  int n = 0;
  for (const auto& c : cases) {
    const auto answer = http_request(port, "GET", "/case/" + std::to_string(n++));
    EXPECT_EQ(answer.status, 200) << c.setting << ": " << answer.body;
    const auto parsed = boost::json::parse(answer.body);
    const auto* show = parsed.at("data").as_object().if_contains("Show");
    const auto* data = show ? show->at("data").if_object() : nullptr;
    if (!data) continue;
    EXPECT_EQ(data->at("v"), boost::json::parse(c.value)) << c.setting;
  }
  server.signal(SIGINT);
  EXPECT_EQ(server.wait(), 0) << server.err();
}

// The same settings read alike on every road: the general runner, the fast path, the known
// answers, an MCP tool call and `corvane cli`. The server roads read the request, `corvane cli`
// (which has none) the same object as an earlier action's result. A marker with a line feed after
// it, a bar inside a quoted key, markers inside an `input` and a step after a name run data
// spelled; removals and renames that keep the order of the members, time-ordered identifiers;
// input fallbacks that find no more than an empty list.
TEST(MarkerGrammar, SettingsReadAlikeOnEveryRoad) {
  struct Case {
    const char* settings;  // of the action Show, SRC standing for where the object comes from
    const char* member;    // of Show's data, or "" for all of it
    const char* value;     // compact JSON text, or the error of the action after "!"
  };
  const Case cases[] = {
      {"json_output:\n  v: \"a|SRC::n|\\n\"\n", "v", "7"},
      {"json_output:\n  v: >\n    a|SRC::o|\n", "v", R"({"k":1})"},
      {"input: a|SRC|\npost_transforms:\n  - add_attribute: {v: \"a|SRC::n|\\n\"}\n", "v", "7"},
      {"json_output: {v: \"a|SRC::['a|b']|\"}\n", "v", R"("bar")"},
      {"input: a|a|SRC::src|::name|\n", "", R"("ada")"},
      {"input: a|a|SRC::src|::name -> upper|\n", "", R"("ADA")"},
      {"json_output: {v: \"a|a|SRC::src|::name -> upper|\"}\n", "v", R"("ADA")"},
      {"input: a|SRC|\npost_transforms:\n  - remove_attributes: [a]\n", "",
       R"({"b":2,"c":3,"d":4,"n":7,"o":{"k":1},"a|b":"bar","src":"Given","name":"ada",)"
       R"("empty":[],"none":null})"},
      {"input: a|SRC|\npost_transforms:\n  - rename_attributes: {a: x}\n", "",
       R"({"b":2,"c":3,"d":4,"n":7,"o":{"k":1},"a|b":"bar","src":"Given","name":"ada",)"
       R"("empty":[],"none":null,"x":1})"},
      {"input: a|SRC|\npost_transforms:\n  - add_attribute: {id: a|uuid|}\n", "id", "v7"},
      {"input: a|SRC::empty|\ninput_fallbacks: [a|SRC::missing|]\n", "",
       "!Unable to find action data: a|SRC::empty|"},
      {"input: a|SRC::none|\ninput_fallbacks: [a|SRC::missing|, a|SRC::empty|]\n", "", "null"},
  };
  const std::string object = R"({"a":1,"b":2,"c":3,"d":4,"n":7,"o":{"k":1},"a|b":"bar",)"
                             R"("src":"Given","name":"ada","empty":[],"none":null})";
  const auto replaced = [](std::string text, const std::string& by) {
    for (auto at = text.find("SRC"); at != std::string::npos; at = text.find("SRC", at)) {
      text.replace(at, 3, by);
    }
    return text;
  };
  const auto config = [&](const std::string& source) {
    std::string yaml = "name: roads\ninterfaces:\n";
    for (std::size_t n = 0; n < std::size(cases); ++n) {
      const std::string settings = replaced(cases[n].settings, source);
      yaml += "  case_" + std::to_string(n) + ":\n    method: POST\n    route: /case/" +
              std::to_string(n) + "\n    mcp: {enabled: true, description: A case}\n" +
              "    actions:\n      - name: Given\n        hide_metrics: true\n" +
              "        hide_data_on_success: true\n        json_output: " + object + "\n" +
              "      - name: Show\n        hide_metrics: true\n";
      // After Given when it reads Given's result, or a name the object spells (`src`).
      if (settings.find("Given") != std::string::npos || settings.find("a|a|") != std::string::npos)
        yaml += "        depends_on: [Given]\n";
      for (std::size_t at = 0; at < settings.size();) {
        const auto end = settings.find('\n', at);
        yaml += "        " + settings.substr(at, end - at + 1);
        at = end + 1;
      }
    }
    return yaml;
  };
  // Show's entry of an answer's envelope against the case.
  const auto check = [&](const std::string& road, std::size_t n, const std::string& envelope) {
    const Case& c = cases[n];
    const std::string expected = replaced(c.value, road == "cli" ? "Given" : "body");
    SCOPED_TRACE(road + " case " + std::to_string(n) + ": " + c.settings);
    boost::system::error_code ec;
    const auto parsed = boost::json::parse(envelope, ec);
    ASSERT_FALSE(ec) << envelope;
    const auto* show = parsed.at("data").as_object().if_contains("Show");
    ASSERT_NE(show, nullptr) << envelope;
    const auto& entry = show->as_object();
    if (expected.starts_with("!")) {
      ASSERT_NE(entry.if_contains("error"), nullptr) << envelope;
      EXPECT_EQ(entry.at("error"), boost::json::value(expected.substr(1))) << envelope;
      return;
    }
    EXPECT_EQ(entry.if_contains("error"), nullptr) << envelope;
    ASSERT_NE(entry.if_contains("data"), nullptr) << envelope;
    const auto& data = entry.at("data");
    const auto& got = *c.member ? data.as_object().at(c.member) : data;
    if (expected == "v7") {
      const auto id = parse_uuid(got.as_string());
      ASSERT_TRUE(id) << got;
      EXPECT_EQ(id->version(), 7) << got;
      return;
    }
    // As text: the order of the members counts.
    EXPECT_EQ(boost::json::serialize(got), expected) << envelope;
  };

  TempDir dir;
  const auto served = dir.write("served.yaml", config("body"));
  const auto given = dir.write("given.yaml", config("Given"));
  const std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>>
      roads = {{"general", {{"CX_FASTPATH", "0"}}},
               {"fast", {{"CX_FASTPATH", "1"}, {"CORVANE_LOG", kRunnerDebug}}},
               {"known", {}}};
  for (const auto& [road, env] : roads) {
    ExampleServer server(served, env);
    ASSERT_TRUE(server.live()) << road << ": " << server.log();
    for (std::size_t n = 0; n < std::size(cases); ++n) {
      const auto answer = server.post("/case/" + std::to_string(n), object);
      EXPECT_EQ(answer.status, cases[n].value[0] == '!' ? 500 : 200) << road << " " << n;
      check(road, n, answer.body);
      const auto mcp = server.post(
          "/mcp", R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"case_)" +
                      std::to_string(n) + R"(","arguments":)" + object + "}}");
      const auto reply = boost::json::parse(mcp.body);
      check(road + " mcp", n,
            std::string(reply.at("result").at("content").at(0).at("text").as_string()));
    }
  }
  for (std::size_t n = 0; n < std::size(cases); ++n) {
    Process cli({"cli", "--config", given.string(), "--interface", "case_" + std::to_string(n),
                 "--udp-port", "0"},
                dir.path());
    EXPECT_EQ(cli.wait(), cases[n].value[0] == '!' ? 1 : 0) << n << " " << cli.err();
    check("cli", n, cli.out());
  }
}


// A path is read the same whatever its members are named: one that ends in a member named `a`
// (the opener's letter), `e` or `i` reads that member, null when the body lacks it, as text and as
// a whole setting, and the file loads without a warning that the marker does not close.
TEST(MarkerGrammar, APathReadsAlikeWhateverItsMembersAreNamed) {
  TempDir dir;
  ExampleServer server(dir.write("members.yaml", R"(name: members
interfaces:
  read:
    method: POST
    route: /read
    actions:
      - name: Show
        hide_metrics: true
        json_output:
          deep: a|body::x.a|
          top: a|body::a|
          e: a|body::x.e|
          i: a|body::i|
          text: "got a|body::x.a| and a|body::a|"
)"));
  ASSERT_TRUE(server.live()) << server.log();
  struct Case {
    const char* body;
    const char* data;
  };
  const Case cases[] = {
      {R"({"x":{"a":1,"e":"E"},"a":"two","i":[4]})",
       R"({"deep":1,"top":"two","e":"E","i":[4],"text":"got 1 and two"})"},
      {"{}", R"({"deep":null,"top":null,"e":null,"i":null,"text":"got null and null"})"},
  };
  for (const auto& c : cases) {
    const auto answer = server.post("/read", c.body);
    EXPECT_EQ(answer.status, 200) << c.body << ": " << answer.body;
    EXPECT_EQ(boost::json::parse(answer.body).at("data").at("Show").at("data"),
              boost::json::parse(c.data))
        << c.body << ": " << answer.body;
  }
  EXPECT_EQ(server.log().find("does not close"), std::string::npos) << server.log();
}

}  // namespace
}  // namespace corvane::testing
