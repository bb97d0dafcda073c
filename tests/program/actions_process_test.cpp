// Action settings as a served or one-shot run meets them: renames on the fast path and in the
// transform executor, an assertion's action value, an action's own response (never a failed
// action's success response), input fallbacks, a math expression over a missing member, a failed
// HTTP call, a command's output without `parse`, secrets that cannot be read, what a code action
// reads without `input` and from its long form's, and the messages of a first configuration's
// mistakes.

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include <boost/json.hpp>

#include "process_support.hpp"
#include "support/loopback_server.hpp"

namespace corvane::testing {
namespace {

// The same renames on a route the fast path answers and on one that the executor answers.
constexpr const char* kServed = R"(name: actions
interfaces:
  rename_fast:
    method: POST
    route: /rename/fast
    actions: &renames
      - name: R
        hide_metrics: true
        input: a|body|
        post_transforms:
          - rename_attributes: {a: x, b: y, c: z, d: w, name: full, id: id}
  rename_full:
    method: POST
    route: /rename/full
    disable_fastpath: true
    actions: *renames
  command:
    method: GET
    route: /command
    actions:
      - name: Run
        hide_metrics: true
        command:
          run: printf 'two\nlines'; echo careful >&2
  command_fails:
    method: GET
    route: /command/fails
    actions:
      - name: Run
        hide_metrics: true
        command:
          run: echo 'no such table' >&2; exit 3
  checks:
    method: GET
    route: /checks
    actions:
      - &fetch
        name: Fetch
        hide_metrics: true
        json_output: {email: ann@example.com, name: Ann}
      - name: Around
        depends_on: [Fetch]
        hide_metrics: true
        json_output: {ok: true}
        assert:
          tests:
            - action_value: "mail: a|Fetch::email|"
              is_equal_to: ann@example.com
      - name: Filtered
        depends_on: [Fetch]
        hide_metrics: true
        json_output: {ok: true}
        assert:
          tests:
            - action_value: "a|Fetch::name -> upper|"
              is_equal_to: ANN
  status_block:
    method: GET
    route: /status/block
    actions: &block_code
      - name: Check
        hide_metrics: true
        json_output: {n: 1}
        assert:
          http_code_on_error: 422
          tests:
            - {pointer: /n, is_equal_to: 2, http_code_on_error: 409}
  status_block_full:
    method: GET
    route: /status/block/full
    disable_fastpath: true
    actions: *block_code
  status_test:
    method: GET
    route: /status/test
    actions:
      - name: Check
        hide_metrics: true
        json_output: {n: 1}
        assert:
          tests:
            - {pointer: /n, is_equal_to: 2, http_code_on_error: 409}
  two_markers:
    method: GET
    route: /checks/two
    actions:
      - *fetch
      - name: Two
        depends_on: [Fetch]
        hide_metrics: true
        json_output: {ok: true}
        assert:
          tests:
            - action_value: "a|Fetch::email| a|Fetch::name|"
              is_not_empty: true
  shaped:
    method: POST
    route: /shaped
    actions: &shaped
      - name: Check
        hide_metrics: true
        input: a|body|
        assert:
          tests:
            - {value: qty, is_greater_than: 0, error_message: qty must be positive}
        response_on_error:
          http_code: 422
          headers: {x-refused: a|Check::qty|}
          body: '{"refused":a|Check::qty|,"sku":"a|body::sku|"}'
      - name: Store
        run_when_succeeded: [Check]
        hide_metrics: true
        json_output: {id: 42, qty: a|body::qty|}
        response_on_success:
          http_code: 201
          headers: {location: /orders/a|Store::id|}
          body: '{"id":a|Store::id|,"checked":a|Check::qty|}'
  shaped_full:
    method: POST
    route: /shaped/full
    disable_fastpath: true
    actions: *shaped
  total:
    method: POST
    route: /total
    actions:
      - name: Total
        hide_metrics: true
        input: a|body|
        post_transforms:
          - math: {expressions: {total: target.qty * target.price}}
  forward:
    method: POST
    route: /forward
    actions:
      - name: Forward
        hide_metrics: true
        http: {url: "http://127.0.0.1:1/orders", method: POST, body: {a: 1}}
    response:
      custom_body: '{"forwarded":true}'
  forward_plain:
    method: POST
    route: /forward/plain
    actions:
      - name: Forward
        hide_metrics: true
        http: {url: "http://127.0.0.1:1/orders", method: POST, body: {a: 1}}
  fallbacks:
    method: POST
    route: /fallbacks
    actions:
      - name: Given
        hide_metrics: true
        json_output: {empty: [], none: null, list: [1]}
      - name: EmptyThenMissing
        depends_on: [Given]
        hide_metrics: true
        input: a|Given::empty|
        input_fallbacks: [a|Given::missing|]
      - name: NullThenEmpty
        depends_on: [Given]
        hide_metrics: true
        input: a|Given::none|
        input_fallbacks: [a|Given::missing|, a|Given::empty|]
      - name: EmptyThenList
        depends_on: [Given]
        hide_metrics: true
        input: a|Given::empty|
        input_fallbacks: [a|Given::list|]
      - name: RequestThenList
        depends_on: [Given]
        hide_metrics: true
        input: a|body::missing|
        input_fallbacks: [a|Given::list|]
      - name: RequestEmpty
        hide_metrics: true
        input: a|body::empty|
        input_fallbacks: [a|body::missing|]
      - name: EmptyAlone
        depends_on: [Given]
        hide_metrics: true
        input: a|Given::empty|
      - name: StepDefault
        hide_metrics: true
        input: a|Nothing -> default([])|
      - name: StepUpper
        hide_metrics: true
        input: a|body::name -> upper|
      - name: StepFallback
        depends_on: [Given]
        hide_metrics: true
        input: a|Given::empty|
        input_fallbacks: [a|Given::list -> first|]
  own_failed_call:
    method: POST
    route: /own/call
    actions: &own_failed_call
      - name: Store
        hide_metrics: true
        http: {url: "http://127.0.0.1:1/orders", method: POST, body: {a: 1}}
        response_on_success: {http_code: 201, body: '{"stored":true}'}
  own_failed_call_full:
    method: POST
    route: /own/call/full
    disable_fastpath: true
    actions: *own_failed_call
  own_failed_command:
    method: POST
    route: /own/command
    actions: &own_failed_command
      - name: Store
        hide_metrics: true
        command: {run: exit 3}
        response_on_success: {http_code: 201, body: '{"stored":true}'}
        response_on_error: {http_code: 503, body: '{"stored":false}'}
  own_failed_command_full:
    method: POST
    route: /own/command/full
    disable_fastpath: true
    actions: *own_failed_command
  never_ran:
    method: POST
    route: /own/never
    actions: &never_ran
      - name: Check
        hide_metrics: true
        command: {run: exit 3}
      - name: Notify
        hide_metrics: true
        run_when_succeeded: [Check]
        json_output: {notified: true}
        response_on_error: {http_code: 418, body: '{"blamed":"Notify"}'}
  never_ran_full:
    method: POST
    route: /own/never/full
    disable_fastpath: true
    actions: *never_ran
  script_input:
    method: POST
    route: /script/input
    actions:
      - name: Fetch
        hide_metrics: true
        input: a|body|
      - name: Doubled
        hide_metrics: true
        depends_on: [Fetch]
        code: return items.map(i => i.json.n * 2)
      - name: Named
        hide_metrics: true
        depends_on: [Doubled]
        code:
          source: return items.map(i => i.json.n + 10)
          input: a|Fetch|
  script_unordered:
    method: POST
    route: /script/unordered
    actions:
      - name: Fetch
        hide_metrics: true
        input: a|body|
      - name: Counted
        hide_metrics: true
        code: return items.length
)";

class ServedActions : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto configs = dir_.path() / "configs";
    std::filesystem::create_directory(configs);
    dir_.write("configs/actions.yaml", kServed);
    port_ = free_server_port();
    server_ = serve_directory(configs, dir_.path(), port_);
    ASSERT_TRUE(wait_until_live(*server_, port_)) << server_->err();
  }
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Process> server_;
};

// Every pair of a rename runs whichever others name absent members; a rename onto an existing
// member replaces it where it stands, one onto itself moves it to the end, the other members
// keeping their order; both roads give the same data.
TEST_F(ServedActions, RenamesAgreeOnBothRoads) {
  struct Case {
    const char* body;
    const char* data;
  };
  const Case cases[] = {
      {R"({"b":2,"keep":0})", R"({"keep":0,"y":2})"},
      {R"({"name":"A","full":"B","n":1})", R"({"full":"A","n":1})"},
      {R"({"a":1,"m":2,"n":3})", R"({"m":2,"n":3,"x":1})"},
      {R"({"id":7,"n":1})", R"({"n":1,"id":7})"},
  };
  for (const auto& c : cases) {
    for (const char* route : {"/rename/fast", "/rename/full"}) {
      auto answer = http_request(port_, "POST", route, c.body);
      EXPECT_EQ(answer.status, 200) << route << " " << answer.body;
      EXPECT_EQ(answer.body, std::string(R"({"data":{"R":{"data":)") + c.data + "}}}")
          << route << " " << c.body;
    }
  }
}

// An action value takes its one marker alone, text around it dropped; a marker with filters goes
// through the template engine; two markers are refused.
TEST_F(ServedActions, AnActionValueIsOneMarker) {
  auto checks = http_request(port_, "GET", "/checks");
  EXPECT_EQ(checks.status, 200) << checks.body;
  EXPECT_NE(checks.body.find(R"("Around":{"data":{"ok":true},"message":"success"})"),
            std::string::npos)
      << checks.body;
  EXPECT_NE(checks.body.find(R"("Filtered":{"data":{"ok":true},"message":"success"})"),
            std::string::npos)
      << checks.body;
  auto two = http_request(port_, "GET", "/checks/two");
  EXPECT_GE(two.status, 400) << two.body;
  EXPECT_NE(two.body.find(
                R"x("errors":["assert: action_value takes ONE marker (e.g. a|FetchUser::email|)"])x"),
            std::string::npos)
      << two.body;
}

// A code action without `input` reads the data of the action before it, once that has run; the
// long form's `input` is what its script reads. Without the ordering it fails, unrun.
TEST_F(ServedActions, ACodeActionReadsThePreviousActionsData) {
  auto shaped = http_request(port_, "POST", "/script/input", R"([{"n":1},{"n":2}])");
  EXPECT_EQ(shaped.status, 200) << shaped.body;
  EXPECT_NE(shaped.body.find(R"("Doubled":{"data":[2,4]})"), std::string::npos) << shaped.body;
  EXPECT_NE(shaped.body.find(R"("Named":{"data":[11,12]})"), std::string::npos) << shaped.body;

  auto unordered = http_request(port_, "POST", "/script/unordered", R"([{"n":1}])");
  EXPECT_EQ(unordered.status, 500) << unordered.body;
  EXPECT_NE(unordered.body.find("action 'Fetch' has not completed"), std::string::npos)
      << unordered.body;
}

// A failing block answers with its own code when it sets one, on both roads; else with the code
// of the test that failed.
TEST_F(ServedActions, AFailingBlockAnswersWithItsOwnCodeFirst) {
  EXPECT_EQ(http_request(port_, "GET", "/status/block").status, 422);
  EXPECT_EQ(http_request(port_, "GET", "/status/block/full").status, 422);
  EXPECT_EQ(http_request(port_, "GET", "/status/test").status, 409);
}

// An action's own answer is resolved once the action has run: it carries the action's own
// result, an earlier action's and the request's, on both roads; the failing one its data.
TEST_F(ServedActions, OwnResponsesCarryTheActionsResult) {
  for (const char* route : {"/shaped", "/shaped/full"}) {
    auto stored = http_request(port_, "POST", route, R"({"qty":3,"sku":"pen"})");
    EXPECT_EQ(stored.status, 201) << route << " " << stored.body;
    EXPECT_EQ(stored.body, R"({"id":42,"checked":3})") << route;
    EXPECT_NE(stored.head.find("\r\nlocation: /orders/42"), std::string::npos) << stored.head;
    auto refused = http_request(port_, "POST", route, R"({"qty":0,"sku":"pen"})");
    EXPECT_EQ(refused.status, 422) << route << " " << refused.body;
    EXPECT_EQ(refused.body, R"({"refused":0,"sku":"pen"})") << route;
    EXPECT_NE(refused.head.find("\r\nx-refused: 0"), std::string::npos) << refused.head;
  }
  // None of the responses was resolved before its action ran.
  EXPECT_EQ(server_->err().find("interpolation directive did not resolve"), std::string::npos)
      << server_->err();
}

// An action that fails with an error of its own (a call refused, a command's exit status), not
// an assertion's, never answers with its success response: it answers with its error response
// when it has one, else with the envelope and an error status, on both roads; an action that
// never ran answers with neither.
TEST_F(ServedActions, AFailedActionNeverAnswersItsSuccessResponse) {
  struct Case {
    const char* route;
    int status;
    const char* body;  // the whole answer, or a part of the envelope
  };
  const Case cases[] = {
      {"/own/call", 500, "Connection refused"},
      {"/own/call/full", 500, "Connection refused"},
      {"/own/command", 503, R"({"stored":false})"},
      {"/own/command/full", 503, R"({"stored":false})"},
      // An action that never ran (its condition refused it) answers with nothing of its own: the
      // envelope blames the step that failed.
      {"/own/never", 500, R"("Notify":{"error":"action 'Check' did not succeed")"},
      {"/own/never/full", 500, R"("Notify":{"error":"action 'Check' did not succeed")"},
  };
  for (const auto& c : cases) {
    auto answer = http_request(port_, "POST", c.route, "{}");
    EXPECT_EQ(answer.status, c.status) << c.route << " " << answer.body;
    EXPECT_NE(answer.body.find(c.body), std::string::npos) << c.route << " " << answer.body;
    EXPECT_EQ(answer.body.find("\"stored\":true"), std::string::npos) << c.route;
  }
}

// An input and its fallbacks: the first that gives more than null or an empty list is taken, for
// a request value as for an action's result. An empty list with fallbacks counts as nothing
// found, so when no fallback gives more the action fails; a null found stays. Without fallbacks
// an empty list is the data. Filter steps after the reference apply, a default list included.
TEST_F(ServedActions, InputFallbacksPassOverAnEmptyList) {
  auto answer = http_request(port_, "POST", "/fallbacks", R"({"empty":[],"name":"ada"})");
  // The last action succeeds, so the run does.
  EXPECT_EQ(answer.status, 200) << answer.body;
  const auto parsed = boost::json::parse(answer.body);
  const auto& data = parsed.at("data").as_object();
  struct Case {
    const char* action;
    const char* data;   // JSON
    const char* error;  // none when the action succeeds
  };
  const Case cases[] = {
      {"EmptyThenMissing", "null", "Unable to find action data: a|Given::empty|"},
      {"NullThenEmpty", "null", nullptr},
      {"EmptyThenList", "[1]", nullptr},
      {"RequestThenList", "[1]", nullptr},
      {"RequestEmpty", "null", "Unable to find action data: a|body::empty|"},
      {"EmptyAlone", "[]", nullptr},
      {"StepDefault", "[]", nullptr},
      {"StepUpper", R"("ADA")", nullptr},
      {"StepFallback", "1", nullptr},
  };
  for (const auto& c : cases) {
    const auto* entry = data.if_contains(c.action);
    ASSERT_NE(entry, nullptr) << c.action << " " << answer.body;
    const auto* error = entry->as_object().if_contains("error");
    if (c.error) {
      EXPECT_EQ(error ? *error : nullptr, boost::json::value(c.error)) << c.action;
    } else {
      EXPECT_EQ(error, nullptr) << c.action << " " << answer.body;
    }
    const auto* got = entry->as_object().if_contains("data");
    ASSERT_NE(got, nullptr) << c.action << " " << answer.body;
    EXPECT_EQ(*got, boost::json::parse(c.data)) << c.action << " " << answer.body;
  }
}

// A member missing from the input is named as such, not as a word of the expression.
TEST_F(ServedActions, MathNamesTheMemberTheInputLacks) {
  auto answer = http_request(port_, "POST", "/total", R"({"qty":3})");
  EXPECT_EQ(answer.status, 500) << answer.body;
  EXPECT_NE(answer.body.find("expression 'total' (target.qty * target.price): target.price is "
                             "missing: the data has no member 'price'"),
            std::string::npos)
      << answer.body;
  auto priced = http_request(port_, "POST", "/total", R"({"qty":3,"price":1.5})");
  EXPECT_NE(priced.body.find(R"("total":4.5)"), std::string::npos) << priced.body;
}

// A call that gets no answer is logged with the action's names, also when the interface's
// response block replaces the envelope that holds the error, and when the run is one the plan
// answers without the action runner.
TEST_F(ServedActions, AFailedCallIsLogged) {
  auto answer = http_request(port_, "POST", "/forward", "{}");
  EXPECT_EQ(answer.status, 500) << answer.body;
  EXPECT_EQ(answer.body, R"({"forwarded":true})");
  auto plain = http_request(port_, "POST", "/forward/plain", "{}");
  EXPECT_EQ(plain.status, 500) << plain.body;
  EXPECT_NE(plain.body.find("Connection refused"), std::string::npos) << plain.body;
  const std::string log = server_->err();
  for (const char* interface : {"forward", "forward_plain"}) {
    const auto line = log.find(R"("message":"http error","config":"actions","interface":")" +
                               std::string(interface) + R"(","name":"Forward","error":")");
    ASSERT_NE(line, std::string::npos) << interface << "\n" << log;
    EXPECT_NE(log.find("Connection refused", line), std::string::npos) << log.substr(line, 300);
    EXPECT_NE(log.rfind(R"("level":"ERROR")", line), std::string::npos);
  }
}

// Without `parse` a command's output is one plain string per stream, its error text included.
TEST_F(ServedActions, CommandOutputWithoutParseIsText) {
  auto plain = http_request(port_, "GET", "/command");
  EXPECT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(plain.body, R"({"data":{"Run":{"data":{"stdout":"two\nlines","stderr":"careful\n"}}}})");
  auto fails = http_request(port_, "GET", "/command/fails");
  EXPECT_GE(fails.status, 400) << fails.body;
  EXPECT_NE(fails.body.find(R"("data":{"stdout":null,"stderr":"no such table\n","exit_code":3})"),
            std::string::npos)
      << fails.body;
}

// A secret that cannot be read fails its action with a message naming the secret, never its
// value, and nothing is written to standard output beside the answer. `raw` is no kind.
TEST(Secrets, UnreadableSecretsFailTheirAction) {
  FakeServer vault([](const SeenRequest& request, Connection& connection) {
    if (request.target == "/v1/api") {
      connection.reply(200, R"({"data":{"data":{"key":"s3cr3t-value"}}})");
    } else {
      connection.reply(500, R"({"data":{"data":{"key":"s3cr3t-value"}}})");
    }
  });
  TempDir dir;
  const std::string config = "name: secrets\nglobal:\n  secrets:\n"
                             "    api: {kind: vault, ttl: 'false', http: {url: '" +
                             vault.url("/v1/api") +
                             "'}}\n"
                             "    down: {kind: vault, http: {url: '" + vault.url("/v1/down") +
                             "'}}\n"
                             "    soon: {kind: vault, ttl: soon, http: {url: '" +
                             vault.url("/v1/api") +
                             "'}}\n"
                             "    here: {kind: local}\n"
                             "interfaces:\n";
  auto interface = [](const std::string& name, const std::string& reference) {
    return "  " + name + ":\n    actions:\n      - name: A\n        hide_metrics: true\n" +
           "        json_output: {auth: \"Bearer a|" + reference + "|\"}\n";
  };
  const auto file = dir.write(
      "secrets.yaml", config + interface("read", "secret::api::key") +
                          interface("undeclared", "secret::nope::key") +
                          interface("down", "secret::down::key") +
                          interface("ttl", "secret::soon::key") + interface("local", "secret::here"));
  auto run = [&](const std::string& name) {
    auto cli = std::make_unique<Process>(
        std::vector<std::string>{"cli", "--config", file.string(), "--interface", name},
        dir.path());
    cli->wait();
    return cli;
  };
  auto read = run("read");
  EXPECT_EQ(read->out(), R"({"data":{"A":{"data":{"auth":"Bearer s3cr3t-value"}}}})" "\n")
      << read->err();

  struct Case {
    const char* interface;
    const char* error;
  };
  const Case cases[] = {
      {"undeclared", "secret 'nope' not found"},
      {"down", "secret 'down' could not be read: unexpected HTTP status 500"},
      {"ttl",
       "secret 'soon' could not be read: its ttl 'soon' is neither false nor a duration such as "
       "30s or 15min: expected number at 0"},
      {"local",
       "secret 'here' could not be read: !!!! unknown secret kind (kind `local`: only `vault` "
       "secrets are fetched)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interface);
    auto cli = run(c.interface);
    const std::string out = cli->out();
    EXPECT_EQ(cli->wait(), 1);
    // The answer alone, on one line: the failure is the action's, not a print of its own.
    EXPECT_TRUE(out.starts_with(R"({"data":{"A":{"errors":[")" + std::string(c.error) + "\"]"))
        << out;
    EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
    EXPECT_NE(cli->err().find(R"("level":"ERROR","target":"corvane_interpolate::variable")"),
              std::string::npos)
        << cli->err();
    EXPECT_EQ((out + cli->err()).find("s3cr3t"), std::string::npos);
  }

  const auto raw = dir.write("raw.yaml", "name: raw\nglobal:\n  secrets:\n    r: {kind: raw}\n" +
                                             std::string("interfaces:\n") +
                                             interface("x", "secret::r"));
  Process cli({"cli", "--config", raw.string(), "--interface", "x"}, dir.path());
  EXPECT_EQ(cli.wait(), 1);
  EXPECT_NE(cli.err().find("at path 'global.secrets.r.kind': global.secrets.r.kind: unknown "
                           "variant `<redacted>`, expected one of `local`, `vault`, `aws-kms`, "
                           "`command`"),
            std::string::npos)
      << cli.err();
}

// The failures a first configuration meets name the key and the place to mend: a condition that
// names no action, a database the configuration does not list, a condition that asks for more
// actions than it lists, a presigned link that lives too long.
TEST(FirstMistakes, MessagesNameTheKeyToMend) {
  TempDir dir;
  const auto file = dir.write("mistakes.yaml", R"(name: mistakes
interfaces:
  unknown_dependency:
    actions:
      - {name: A, hide_metrics: true, json_output: 1}
      - {name: B, hide_metrics: true, json_output: 2, depends_on: [Nope]}
  undeclared_database:
    actions:
      - {name: A, hide_metrics: true, database: main, query: SELECT 1}
  too_many_required:
    actions:
      - {name: A, hide_metrics: true, json_output: 1}
      - name: B
        hide_metrics: true
        json_output: 2
        run_when_succeeded: {actions: [A], at_least: 3}
  long_link:
    actions:
      - name: A
        hide_metrics: true
        json_output: {}
        post_transforms:
          - s3_generate_presigned_url:
              bucket: b
              file_key: k
              expiration_secs: 604801
              endpoint: http://127.0.0.1:1
              region: eu-central-1
              access_key_id: id
              secret_access_key: secret
              key: url
)");
  const std::pair<const char*, const char*> cases[] = {
      {"unknown_dependency", "no previous action 'Nope' exists to work (in `depends_on` of 'B')"},
      {"undeclared_database",
       "no global config defined: database 'main' needs an entry under `global.databases`"},
      {"too_many_required",
       "`at_least` value 3 exceeds the number of actions in when_succeeded 'B' (the key "
       "`run_when_succeeded`)"},
      {"long_link",
       "`expires_in` must be no longer than one week (`expiration_secs` is at most 604800)"},
  };
  for (const auto& [interface, message] : cases) {
    Process cli({"cli", "--config", file.string(), "--interface", interface, "--udp-port", "0"},
                dir.path());
    EXPECT_EQ(cli.wait(), 1) << interface << " " << cli.out() << cli.err();
    EXPECT_NE(cli.out().find(message), std::string::npos) << interface << " " << cli.out();
  }
}

}  // namespace
}  // namespace corvane::testing
