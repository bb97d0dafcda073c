// Action settings as a served or one-shot run meets them: renames on the fast path and in the
// transform executor, an assertion's action value, a command's output without `parse`, and
// secrets that cannot be read.

#include <gtest/gtest.h>

#include <string>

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
// member replaces it, one onto itself moves it to the end; both roads give the same data.
TEST_F(ServedActions, RenamesAgreeOnBothRoads) {
  struct Case {
    const char* body;
    const char* data;
  };
  const Case cases[] = {
      {R"({"b":2,"keep":0})", R"({"keep":0,"y":2})"},
      {R"({"name":"A","full":"B","n":1})", R"({"n":1,"full":"A"})"},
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

// A failing block answers with its own code when it sets one, on both roads; else with the code
// of the test that failed.
TEST_F(ServedActions, AFailingBlockAnswersWithItsOwnCodeFirst) {
  EXPECT_EQ(http_request(port_, "GET", "/status/block").status, 422);
  EXPECT_EQ(http_request(port_, "GET", "/status/block/full").status, 422);
  EXPECT_EQ(http_request(port_, "GET", "/status/test").status, 409);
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

}  // namespace
}  // namespace corvane::testing
