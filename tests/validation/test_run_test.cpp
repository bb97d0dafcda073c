// Saved test runs: placeholders from hosted variables (plain and encrypted, one lookup per name),
// request assembly, the assertion language, and the endpoint against a loopback target with the
// runs stored in the test PostgreSQL (ten kept, secrets masked in the stored snapshot).

#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "core/json_write.hpp"
#include "support.hpp"
#include "support/loopback_server.hpp"
#include "transform_formats/secrets.hpp"
#include "validation/test_run.hpp"

namespace corvane::validation {
namespace {

namespace bj = boost::json;
using testing::Console;
using testing::console_headers;
using testing::console_request;
using testing::run;

// Variables of a table, counting the lookups.
struct Variables {
  // A name missing here is an unknown variable. The flag in an entry marks an encrypted value, as
  // in {"s3", true}, which is masked wherever the rendered text is shown.
  std::map<std::string, TestVariableCache::Entry> table;
  int lookups = 0;
  // The returned function points back at this object, so the object must stay in place and outlive
  // it. Organization and environment are ignored; the name alone decides.
  TestVariableFetch fetch() {
    // The strings are taken by value because a coroutine keeps its parameters in its frame. The
    // captured pointer stays in the closure, which must therefore live until the awaitable has
    // finished.
    return [this](std::string, std::string, std::string name)
               -> boost::asio::awaitable<std::optional<TestVariableCache::Entry>> {
      // Counted before the search, so a miss counts as well; the caching of unknown names is
      // checked through this.
      ++lookups;
      auto it = table.find(name);
      if (it == table.end()) co_return std::nullopt;
      co_return it->second;
    };
  }
};

TEST(TestRunVariables, RenderingRules) {
  Variables vars;
  vars.table["API_KEY"] = {"k1", false};
  vars.table["EMPTY"] = {"", false};
  vars.table["SECRET"] = {"s3", true};
  vars.table["BRACES"] = {"{{API_KEY}}", false};
  // One cache serves all the renders below, so the lookup counts add up from line to line and the
  // order of the checks matters.
  TestVariableCache cache;
  auto fetch = vars.fetch();
  auto render = [&](std::string text) {
    return run(render_test_variables(std::move(text), "org", "production", cache, fetch));
  };
  EXPECT_EQ(render("plain").sent, "plain");
  EXPECT_EQ(vars.lookups, 0);
  // Spaces inside the braces do not belong to the name: both spellings find API_KEY and share one
  // lookup.
  EXPECT_EQ(render("{{ API_KEY }}-{{API_KEY}}").sent, "k1-k1");
  EXPECT_EQ(vars.lookups, 1);
  // An unknown name is left as written, and an opening without its closing braces is plain text.
  // The second lookup goes to x; y is never asked for.
  EXPECT_EQ(render("a{{x}}b{{y").sent, "a{{x}}b{{y");
  // The unknown placeholder keeps its own spacing, so the original text has to be put back and not
  // one rebuilt from the name.
  EXPECT_EQ(render("{{ x }} {{x}}").sent, "{{ x }} {{x}}");
  EXPECT_EQ(vars.lookups, 2);  // the unknown name is looked up once
  // A known variable with an empty value is replaced by nothing, unlike an unknown one, which
  // stays visible.
  EXPECT_EQ(render("[{{EMPTY}}]").sent, "[]");
  EXPECT_EQ(render("{{BRACES}}").sent, "{{API_KEY}}");  // not scanned again
  // Rendering yields two texts from one pass: the one to send holds the value, the one to show
  // holds the mask in the same place.
  auto secret = render("Bearer {{SECRET}}");
  EXPECT_EQ(secret.sent, "Bearer s3");
  EXPECT_EQ(secret.shown, std::string("Bearer ") + std::string(kSecretMask));
}

TEST(TestRunRequest, AssemblyRules) {
  Variables vars;
  vars.table["KEY"] = {"v-secret", true};
  vars.table["HOST"] = {"example.test", false};
  // The saved request is taken by value and each build gets a fresh cache, so the test can go on
  // changing one request between builds without earlier results leaking in.
  auto build = [&](SavedTestRequest saved) {
    TestVariableCache cache;
    return run(build_test_request(std::move(saved), "org", "staging", cache, vars.fetch()));
  };
  SavedTestRequest saved;
  saved.method = "get";
  saved.url = "http://{{HOST}}/p?z=1";
  saved.body_type = "json";
  saved.body = R"({"a":1})";
  // Without a user name and password the credentials are a lone ":", which is "Og==" in base64.
  saved.auth = bj::parse(R"({"type":"basic"})");
  // Covers a name that differs from the generated Authorization only in case, a repeated name, an
  // empty key and an element that is no object. The last two are dropped, and for X the later
  // value wins.
  saved.headers = bj::parse(R"([{"key":"authorization","value":"low"},{"key":"X","value":"1"},{"key":"X","value":"2"},
                               {"key":"","value":"skip"},7,{"key":"x-api-key","value":"{{KEY}}"}])");
  // Keys and values are form-encoded: the space becomes "+" and "&" becomes "%26". A parameter
  // without a value still appears, as "e=". The URL already has a query, so the first one is
  // joined with "&".
  saved.query_params = bj::parse(R"([{"key":"a b","value":"x&y"},{"key":"c","value":"d"},{"key":"e"}])");
  auto built = build(saved);
  EXPECT_EQ(built.final_url, "http://example.test/p?z=1&a+b=x%26y&c=d&e=");
  EXPECT_FALSE(built.request.body);  // GET in any case sends no body
  EXPECT_EQ(built.request.headers->at("Authorization"), "Basic Og==");
  // The header map tells names apart by case, so the generated header and the saved one stand side
  // by side.
  EXPECT_EQ(built.request.headers->at("authorization"), "low");
  EXPECT_EQ(built.request.headers->at("X"), "2");
  EXPECT_EQ(built.request.headers->at("x-api-key"), "v-secret");
  // The request holds the real value while the snapshot, which is what gets stored, holds the
  // mask.
  EXPECT_EQ(built.snapshot.at("headers").at("x-api-key"), bj::value(kSecretMask));
  // The snapshot keeps the saved body even though a GET sends none.
  EXPECT_EQ(built.snapshot.at("body"), R"({"a":1})");
  EXPECT_EQ(built.snapshot.at("environment"), "staging");
  EXPECT_EQ(built.snapshot.begin()->key(), "method");

  saved.method = "DELETE";
  // No query in this URL, so the parameters have to start with "?" instead of "&".
  saved.url = "http://h/p";
  // The type is matched by exact spelling: "Bearer" with a capital adds no header, which the empty
  // header map below confirms. The endpoint test uses the lower-case form and gets one.
  saved.auth = bj::parse(R"({"type":"Bearer","token":"t"})");
  saved.headers = bj::value();
  saved.query_params = bj::parse(R"([{"key":"q","value":"1"}])");
  built = build(saved);
  EXPECT_EQ(built.final_url, "http://h/p?q=1");
  // Body text that is valid JSON is sent as the parsed value; "not-json" below goes out as a plain
  // string.
  EXPECT_EQ(*built.request.body, bj::parse(R"({"a":1})"));
  EXPECT_TRUE(built.request.headers->empty());
  saved.body = "not-json";
  // Placeholders are rendered in the auth settings too, and "key" names the header that receives
  // the value.
  saved.auth = bj::parse(R"({"type":"apikey","key":"x-api-key","value":"{{KEY}}"})");
  built = build(saved);
  EXPECT_EQ(*built.request.body, "not-json");
  EXPECT_EQ(built.request.headers->at("x-api-key"), "v-secret");
  // The body type decides: "none" drops the body although its text is still set.
  saved.body_type = "none";
  EXPECT_FALSE(build(saved).request.body);
  // An empty token adds no header at all, instead of a bare "Bearer ".
  saved.auth = bj::parse(R"({"type":"bearer","token":""})");
  EXPECT_TRUE(build(saved).request.headers->empty());
}

TEST(TestRunAssertions, PathsOperatorsAndMessages) {
  const auto response = bj::parse(R"({"status":200,"http_status":200,"duration_ms":120,
      "headers":{"content-type":"application/json"},
      "body":{"items":[{"id":"2f1c7a3e-9b0d-4c5e-8f6a-7b8c9d0e1f2a"}],"total":"12","empty":""}})");
  struct Case {
    const char* test;
    bool passed;
  };
  // Equality crosses types, so 200 equals "200", and a missing path or an empty string equals
  // null. An index past the end reads as null; [+0] counts as 0, but the quoted ['0'] finds
  // nothing in an array. Numeric text compares as a number: "12" is greater than "11.5".
  for (auto [test, passed] : {
           Case{R"({"value":"status","is_equal_to":200})", true},
           Case{R"({"value":"http_status","is_equal_to":"200"})", true},
           Case{R"({"value":"body.missing","is_equal_to":null})", true},
           Case{R"({"value":"body.empty","is_equal_to":null})", true},
           Case{R"({"value":"body.items[0].id","is_uuid":true})", true},
           Case{R"({"value":"body.items[1]","is_null":true})", true},
           Case{R"({"value":"body.items[+0].id","is_not_null":true})", true},
           Case{R"({"value":"body.items['0']","is_null":true})", true},
           Case{R"({"value":"body['total']","is_greater_than":"11.5"})", true},
           Case{R"({"value":"headers","contains":"content-type"})", true},
           Case{R"({"value":"headers.content-type","starts_with":"application/"})", true},
           Case{R"({"value":"body.items","is_array":true})", true},
           Case{R"({"value":"duration_ms","is_less_than":500})", true},
           Case{R"({"value":"duration_ms","is_less_than":"abc"})", false},
           Case{R"({"value":"status","regex":"^2\\d\\d$"})", true},
           Case{R"({"value":"status","regex":"("})", false},
           Case{R"({"value":"status","equals":200})", false},
           Case{R"({"description":"only","value":"body.nope"})", false},
           Case{R"({"is_null":true})", true},
           Case{R"(5)", false},
       }) {
    // Each case runs in a list of its own. An operand that is no number, a broken pattern, an
    // unknown operator and a test that is no object must each give a failed result, not an
    // exception or a missing entry.
    auto outcome = evaluate_test_assertions(bj::object{{"tests", bj::array{bj::parse(test)}}}, response);
    ASSERT_EQ(outcome.results.size(), 1u);
    EXPECT_EQ(outcome.results[0].at("passed").as_bool(), passed) << test;
  }
  auto failed = evaluate_test_assertions(
      bj::parse(R"({"tests":[{"description":"d","value":"body.nope"},{"value":"status","is_equal_to":{"a":1}}]})"),
      response);
  EXPECT_EQ(failed.failed, 2u);
  // A test without an operator is checked as is_not_null, and a missing value prints as nothing,
  // hence the trailing space.
  EXPECT_EQ(failed.results[0].at("message"), "expected is_not_null true, got ");
  // Compared as text, so member order counts. This test has no description and its result leaves
  // the member out, and an object operand appears in the message as JSON.
  EXPECT_EQ(json::to_text(failed.results[1]),
            R"({"value":"status","condition":"is_equal_to","expected":{"a":1},"actual":200,"passed":false,)"
            R"("message":"expected is_equal_to {\"a\":1}, got 200"})");
  EXPECT_EQ(evaluate_test_assertions(bj::parse(R"({"tests":[]})"), response).results.size(), 0u);
  // Assertions that are no object count as none.
  EXPECT_EQ(evaluate_test_assertions(bj::value("x"), response).passed, 0u);
  // A string holding JSON is unwrapped; any other string comes back unchanged.
  EXPECT_EQ(parse_json_text(bj::value(R"({"a":1})")), bj::parse(R"({"a":1})"));
  EXPECT_EQ(parse_json_text(bj::value("nope")), bj::value("nope"));
}

// ---- The endpoint ----------------------------------------------------------------------------

struct Saved {
  std::string org;
  std::string request;
};

TEST(TestRunEndpoint, RunsStoresAndPrunes) {
  REQUIRE_CONTROL_PLANE(plane);
  auto& console = Console::instance();
  // Answers every path alike. The id is the number 7, which the saved assertion compares with the
  // text "7".
  corvane::testing::FakeServer target([](const corvane::testing::SeenRequest&, corvane::testing::Connection& c) {
    c.reply(200, R"({"items":[{"id":7}]})", {{"content-type", "application/json"}, {"x-test", "yes"}});
  });

  // An organization whose key we hold, with a plain and an encrypted variable.
  const std::string org = managed_api::testing::new_uuid();
  const std::string org_key = managed_api::testing::random_base64(32);
  // The organization row stores the key in wrapped form, while the test keeps the plain key to
  // seal the variable with it. Both must come from the same key, or the handler could not open
  // TOKEN.
  auto [enc_key, enc_tag] = console.wrap_org_key(org_key);
  plane.query("INSERT INTO cx_organization (uuid, enc_key, enc_tag) VALUES ($1::uuid, $2, $3)",
              {bj::value(org), bj::value(enc_key), bj::value(enc_tag)});
  const std::string nonce = managed_api::testing::random_base64(12);
  auto sealed = transform_formats::aes_gcm_seal(org_key, "top-secret-value", nonce);
  ASSERT_TRUE(sealed);
  // TOKEN is stored sealed with its nonce and tag, PATH as plain text with neither.
  plane.query("INSERT INTO cx_variables (uuid, name, value, nonce, tag, encrypted, organization_uuid, permission) "
              "VALUES ($1::uuid, 'TOKEN', $2, $3, $4, true, $5::uuid, 'PUBLIC'), "
              "($6::uuid, 'PATH', 'items', null, null, false, $5::uuid, 'PUBLIC')",
              {bj::value(managed_api::testing::new_uuid()), bj::value(sealed->value), bj::value(nonce),
               bj::value(sealed->tag), bj::value(org), bj::value(managed_api::testing::new_uuid())});
  const std::string request_uuid = managed_api::testing::new_uuid();
  const std::string collection = managed_api::testing::new_uuid();
  // PATH goes into the URL and the secret TOKEN into a header, the body and the auth settings, so
  // one run covers every place a placeholder may stand in.
  plane.query("INSERT INTO cx_test_requests (uuid, organization_uuid, collection_uuid, method, url, headers, "
              "query_params, body_type, body, auth, assertions) VALUES ($1::uuid, $2::uuid, $3::uuid, 'POST', $4, "
              "$5::jsonb, '[]', 'json', $6, $7::jsonb, $8::jsonb)",
              {bj::value(request_uuid), bj::value(org), bj::value(collection),
               bj::value(target.url("/{{PATH}}")), bj::value(R"([{"key":"x-token","value":"{{TOKEN}}"}])"),
               bj::value(R"({"token":"{{TOKEN}}"})"), bj::value(R"({"type":"bearer","token":"{{ TOKEN }}"})"),
               // stored as JSON text, read through parse_json_text
               bj::value(json::to_text(bj::value(R"({"tests":[{"value":"status","is_equal_to":200},)"
                                                 R"({"value":"body.items[0].id","is_equal_to":"7"}]})")))});

  // Shared by all runs of this test, so the totals have to be read right after the first run,
  // while they are still 1.
  auto counter = std::make_shared<telemetry::ApiCounter>();
  auto test_run = [&](std::string body, http_server::HeaderList headers) {
    TestRunContext context;
    context.counter = counter;
    return run(handle_test_run(console_request("POST", std::move(headers), body), default_console_access(),
                               std::move(context)));
  };
  // Names no environment; the counters below show that the run then counts as "production".
  const std::string payload = R"({"organization_uuid":")" + org + R"(","request_uuid":")" + request_uuid + "\"}";
  auto answer = test_run(payload, console_headers(org));
  ASSERT_EQ(answer.status, 200u) << answer.body;
  auto result = bj::parse(answer.body);
  EXPECT_EQ(result.at("status"), "passed");
  EXPECT_EQ(result.at("http_status"), 200);
  EXPECT_EQ(result.at("assertions_passed"), 2);
  EXPECT_EQ(result.at("error"), nullptr);
  // Exactly one request must have arrived before front() is read.
  ASSERT_EQ(target.requests().size(), 1u);
  const auto sent = target.requests().front();
  EXPECT_EQ(sent.target, "/items");
  EXPECT_EQ(sent.get("authorization"), "Bearer top-secret-value");
  EXPECT_EQ(sent.get("x-token"), "top-secret-value");
  EXPECT_EQ(bj::parse(sent.body), bj::parse(R"({"token":"top-secret-value"})"));

  auto rows = plane.query("SELECT * FROM cx_test_runs WHERE request_uuid = $1::uuid", {bj::value(request_uuid)});
  ASSERT_EQ(rows.size(), 1u);
  const auto& row = rows[0].as_object();
  EXPECT_EQ(row.at("status"), "passed");
  EXPECT_EQ(row.at("triggered_by"), "manual");
  EXPECT_EQ(row.at("triggered_by_user_uuid"), nullptr);
  EXPECT_EQ(row.at("response_body"), R"({"items":[{"id":7}]})");
  EXPECT_EQ(row.at("collection_uuid"), bj::value(collection));
  // The stored URL is the rendered one, with "items" in place of the placeholder, because PATH is
  // not encrypted.
  EXPECT_EQ(row.at("request_snapshot").at("url"), bj::value(target.url("/items")));
  // No secret value anywhere in the stored run.
  EXPECT_EQ(json::to_text(rows[0]).find("top-secret-value"), std::string::npos) << json::to_text(rows[0]);
  // One run is counted under two names whose labels differ in the last place, "internal" and
  // "test".
  EXPECT_EQ(counter->total({"test_run", "count", {org, collection, "production", "managed", "unknown", "internal"}}), 1u);
  EXPECT_EQ(counter->total({"config_run", "count", {org, collection, "production", "managed", "unknown", "test"}}), 1u);

  // A failing assertion: the run is "failed" and says why.
  const std::string strict = managed_api::testing::new_uuid();
  // Leaves out method, headers, body and auth, so the run also has to cope with whatever the table
  // holds for columns nobody set.
  plane.query("INSERT INTO cx_test_requests (uuid, organization_uuid, collection_uuid, url, assertions) VALUES "
              "($1::uuid, $2::uuid, $3::uuid, $4, '{\"tests\":[{\"value\":\"status\",\"is_equal_to\":500}]}')",
              {bj::value(strict), bj::value(org), bj::value(collection), bj::value(target.url("/"))});
  auto strict_run = bj::parse(
      test_run(R"({"organization_uuid":")" + org + R"(","request_uuid":")" + strict + "\"}", console_headers(org)).body);
  // The target answered 200 as usual; the assertion alone turns the run into "failed".
  EXPECT_EQ(strict_run.at("status"), "failed");
  EXPECT_EQ(strict_run.at("assertions_failed"), 1);
  EXPECT_EQ(strict_run.at("assertions").at(0).at("message"), "expected is_equal_to 500, got 200");

  // Eleven more runs keep ten.
  for (int i = 0; i < 11; ++i) ASSERT_EQ(test_run(payload, console_headers(org)).status, 200u);
  EXPECT_EQ(plane.query("SELECT uuid FROM cx_test_runs WHERE request_uuid = $1::uuid", {bj::value(request_uuid)}).size(),
            10u);

  // A target that refuses the connection: a stored run with status "error".
  std::string closed_url;
  {
    // The URL is taken while the server lives. Leaving the scope destroys it, so the address is
    // well formed but nobody listens there.
    corvane::testing::FakeServer gone([](const auto&, auto&) {});
    closed_url = gone.url("/x");
  }
  const std::string unreachable = managed_api::testing::new_uuid();
  // The assertion would hold for a status of null. That assertions_passed is 0 below shows that a
  // request without an answer does not earn passes this way.
  plane.query("INSERT INTO cx_test_requests (uuid, organization_uuid, collection_uuid, url, assertions) VALUES "
              "($1::uuid, $2::uuid, $3::uuid, $4, '{\"tests\":[{\"value\":\"status\",\"is_null\":true}]}')",
              {bj::value(unreachable), bj::value(org), bj::value(collection), bj::value(closed_url)});
  // An explicit null is accepted as environment, and the user id given here is the one the stored
  // row must carry.
  auto failed = bj::parse(test_run(R"({"organization_uuid":")" + org + R"(","request_uuid":")" + unreachable +
                                       R"(","environment":null,"user_uuid":"0b1c7d2e-4f6a-4b8c-9d0e-1f2a3b4c5d6e"})",
                                   console_headers(org))
                              .body);
  EXPECT_EQ(failed.at("status"), "error");
  EXPECT_EQ(failed.at("http_status"), nullptr);
  EXPECT_EQ(failed.at("assertions_passed"), 0);
  EXPECT_TRUE(failed.at("error").is_string());
  auto stored = plane.query("SELECT status, error, triggered_by_user_uuid FROM cx_test_runs WHERE request_uuid = $1::uuid",
                            {bj::value(unreachable)});
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].at("status"), "error");
  EXPECT_EQ(stored[0].at("triggered_by_user_uuid"), "0b1c7d2e-4f6a-4b8c-9d0e-1f2a3b4c5d6e");

  // Refusals, in order.
  EXPECT_EQ(test_run(payload, {{"content-type", "application/json"}}).status, 403u);
  EXPECT_EQ(run(handle_test_run(console_request("POST", console_headers(org), std::nullopt), default_console_access(), {}))
                .body,
            R"({"msg":"missing body","success":"false"})");
  // A member of the wrong type makes the body invalid, which is reported before any organization
  // is compared.
  EXPECT_EQ(test_run(R"({"organization_uuid":1})", console_headers(org)).body,
            R"({"msg":"invalid body","success":"false"})");
  // The token is valid but belongs to another organization than the one in the body.
  EXPECT_EQ(test_run(payload, console_headers(managed_api::testing::new_uuid())).status, 403u);
  // A user id other than the caller's own is refused, so a run cannot be recorded under someone
  // else's name.
  EXPECT_EQ(test_run(R"({"organization_uuid":")" + org + R"(","request_uuid":")" + request_uuid +
                         R"(","user_uuid":"someone-else"})",
                     console_headers(org))
                .status,
            403u);
  // The text passes the body check and fails when the request is loaded. What follows the prefix
  // is not fixed, so the prefix alone is compared.
  auto not_uuid = test_run(R"({"organization_uuid":")" + org + R"(","request_uuid":"nope"})", console_headers(org));
  EXPECT_EQ(not_uuid.status, 500u);
  EXPECT_TRUE(bj::parse(not_uuid.body).at("msg").as_string().starts_with("load failed: "));
  // A well-formed id without a row is a different case from a failed load and has its own message.
  EXPECT_EQ(test_run(R"({"organization_uuid":")" + org + R"(","request_uuid":")" + managed_api::testing::new_uuid() +
                         "\"}",
                     console_headers(org))
                .body,
            R"({"success":false,"msg":"test request not found"})");
}

}  // namespace
}  // namespace corvane::validation
