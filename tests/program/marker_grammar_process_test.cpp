// The marker grammar through `corvane server`: a setting that is exactly one marker keeps the JSON
// type of what it names wherever its bars stand (escaped, inside brackets, blanks beside them),
// and a marker inside another is resolved first, also when steps follow it.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <fstream>
#include <string>

#include "process_support.hpp"

namespace corvane::testing {
namespace {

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

}  // namespace
}  // namespace corvane::testing
