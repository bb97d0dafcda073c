// What `corvane server` tells its operator when an action fails: the action's `error_log` (its
// markers resolved) on a refused connection, after its retries are spent and on a failing check;
// one ERROR "{kind} error" with the cause and the times it took for an action that runs out of
// its `timeout` (a command, an e-mail to a relay that never answers); an ERROR with the failing
// tests' texts for a failing check on the general runner and the fast path; and none of these
// lines repeats the caller's credentials.

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "example_server.hpp"
#include "log_events.hpp"
#include "process_support.hpp"
#include "support/loopback_listener.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;

constexpr std::string_view kToken = "Bearer tok-7c41e92d0b";

std::string field(const bj::object& event, std::string_view name) {
  const auto* value = event.at("fields").as_object().if_contains(name);
  return value && value->is_string() ? std::string(value->get_string()) : std::string();
}

std::int64_t number(const bj::value& value) {
  return value.is_number() ? value.to_number<std::int64_t>() : -1;
}

// The events named `message` that `wanted` takes, once there are `count` of them (or 30 s passed).
std::vector<bj::object> events_when(const ExampleServer& server, std::string_view message,
                                    const std::function<bool(const bj::object&)>& wanted,
                                    std::size_t count = 1) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    std::vector<bj::object> taken;
    for (auto& event : events_named(server.log(), message))
      if (wanted(event)) taken.push_back(std::move(event));
    if (taken.size() >= count || std::chrono::steady_clock::now() > deadline) return taken;
    std::this_thread::sleep_for(50ms);
  }
}

// The lines the actions' own log lists wrote (target corvane_logger) with the text `message`.
std::vector<bj::object> own_lines(const ExampleServer& server, std::string_view message) {
  return events_when(server, message, [](const bj::object& event) {
    return event.at("target") == "corvane_logger";
  });
}

HttpAnswer post_as_caller(const ExampleServer& server, const std::string& route,
                          const std::string& body) {
  return http_request(server.port(), "POST", route, body, "application/json", std::nullopt,
                      {{"Authorization", std::string(kToken)}});
}

// The envelope's entry of the action `name`.
bj::object action_entry(const HttpAnswer& answer, std::string_view name) {
  boost::system::error_code ec;
  const auto parsed = bj::parse(answer.body, ec);
  if (ec || !parsed.is_object()) return {};
  const auto* entry = parsed.as_object().if_contains("data");
  entry = entry && entry->is_object() ? entry->as_object().if_contains(name) : nullptr;
  return entry && entry->is_object() ? entry->as_object() : bj::object();
}

// Interfaces that fail: calls to a port nobody listens on (once, and three times under a retry
// policy), a check the order's quantity fails, a command and an e-mail that outlive their
// `timeout`.
std::string failing_config(int closed_port, int relay_port) {
  const std::string closed = "http://127.0.0.1:" + std::to_string(closed_port);
  return R"(name: told
interfaces:
  refused:
    method: POST
    route: /refused
    actions:
      - name: Call
        http: {url: )" + closed + R"(/orders}
        error_log:
          - {msg: "the order could not be sent", level: error}
  spent:
    method: POST
    route: /spent
    actions:
      - name: Call
        http: {url: )" + closed + R"(/orders/a|body::id|}
        retry: {attempts: 3, delay: 0, jitter: none}
        error_log:
          - {msg: "order a|body::id| gave up after its retries", level: error}
  check:
    method: POST
    route: /check
    actions:
      - name: Check
        input: a|body|
        assert:
          error_message: the order is not valid
          tests:
            - {value: qty, is_greater_than: 0}
        error_log:
          - {msg: "order a|body::id| refused for a|headers::authorization|", level: warn}
  checked:
    method: POST
    route: /checked
    actions:
      - name: Check
        input: a|body|
        assert:
          tests:
            - {value: qty, is_greater_than: 0}
  command:
    method: POST
    route: /command
    actions:
      - name: Slow
        timeout: 300
        command: {run: "sleep 5"}
  email:
    method: POST
    route: /email
    actions:
      - name: Notice
        timeout: 500
        email:
          smtp:
            server: 127.0.0.1
            port: )" + std::to_string(relay_port) + R"(
            tls: false
            user: ""
            pass: ""
          from: no-reply@example.com
          to: ops@example.com
          subject: Order shipped
          text: On its way.
)";
}

// A relay that accepts and never says a word, until the test ends.
struct HungRelay {
  ThreadedListener listener{[](int fd) {
    char bytes[256];
    while (::recv(fd, bytes, sizeof bytes, 0) > 0) {
    }
  }};
};

struct Served {
  HungRelay relay;
  TempDir dir;
  std::optional<ExampleServer> server;
};

std::unique_ptr<Served> serve(std::vector<std::pair<std::string, std::string>> env = {}) {
  auto served = std::make_unique<Served>();
  const auto config = served->dir.write(
      "told.yaml", failing_config(free_server_port(), served->relay.listener.port()));
  served->server.emplace(config, std::move(env));
  return served;
}

// The action's `error_log` is written once it has failed, its markers resolved with its other
// settings, the caller's credential redacted: after a refused connection (an action the known
// answer would otherwise carry), after three refused attempts, and after a failing check.
TEST(ServedFailureLogs, TheErrorLogIsWrittenWhenTheActionFails) {
  auto served = serve();
  const auto& server = *served->server;
  ASSERT_TRUE(server.live()) << server.log();
  const struct {
    const char* route;
    const char* event;
    std::size_t attempts;
    const char* own_line;
    const char* level;
  } cases[] = {
      {"/refused", "http error", 1, "the order could not be sent", "ERROR"},
      {"/spent", "http error", 3, "order 41 gave up after its retries", "ERROR"},
      {"/check", "action error", 1, "order 41 refused for <redacted>", "WARN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    const auto answer = post_as_caller(server, c.route, R"({"id":41,"qty":0})");
    EXPECT_EQ(answer.status, 500) << answer.body;
    const auto own = own_lines(server, c.own_line);
    ASSERT_EQ(own.size(), 1u) << server.log();
    EXPECT_EQ(own[0].at("level"), c.level);
    const auto route = std::string_view(c.route).substr(1);
    const auto told = events_when(
        server, c.event,
        [&](const bj::object& event) { return field(event, "interface") == route; },
        c.attempts);
    EXPECT_EQ(told.size(), c.attempts) << server.log();
  }
  EXPECT_EQ(server.log().find("tok-7c41e92d0b"), std::string::npos) << server.log();
}

// An action that runs out of its own `timeout` logs one ERROR with the time-out as its cause and
// the times the visit took, which its answer shows as well: a command that sleeps on, an e-mail
// to a relay that accepts and never answers.
TEST(ServedFailureLogs, AnActionThatTimesOutLogsItsErrorAndItsTimes) {
  auto served = serve();
  const auto& server = *served->server;
  ASSERT_TRUE(server.live()) << server.log();
  const struct {
    const char* route;
    const char* name;
    const char* event;
    const char* cause;
    std::int64_t limit_ms;
  } cases[] = {
      {"/command", "Slow", "command error", "action timeout after 300ms  deadline has elapsed",
       300},
      {"/email", "Notice", "email error", "action timeout after 500ms  deadline has elapsed", 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    const auto answer = post_as_caller(server, c.route, "{}");
    EXPECT_EQ(answer.status, 500) << answer.body;
    const auto entry = action_entry(answer, c.name);
    EXPECT_EQ(entry.if_contains("error") ? *entry.if_contains("error") : bj::value(),
              bj::value(c.cause))
        << answer.body;
    ASSERT_TRUE(entry.contains("time.ms") && entry.contains("time.start.ms")) << answer.body;
    EXPECT_GE(number(entry.at("time.ms")), c.limit_ms) << answer.body;
    EXPECT_GT(number(entry.at("time.start.ms")), 0) << answer.body;
    const auto told = events_when(server, c.event, [&](const bj::object& event) {
      return field(event, "name") == c.name;
    });
    ASSERT_EQ(told.size(), 1u) << server.log();
    EXPECT_EQ(told[0].at("level"), "ERROR");
    EXPECT_EQ(field(told[0], "config"), "told");
    EXPECT_EQ(field(told[0], "error"), c.cause);
    const auto& fields = told[0].at("fields");
    EXPECT_EQ(number(fields.at("start_ms")), number(entry.at("time.start.ms")));
    EXPECT_EQ(number(fields.at("elapsed_ms")), number(entry.at("time.ms")));
  }
  EXPECT_EQ(server.log().find("tok-7c41e92d0b"), std::string::npos) << server.log();
}

// A failing check logs one ERROR with the failing test's text, which the answer's errors hold,
// on the general runner and on the fast path alike.
TEST(ServedFailureLogs, AFailingCheckLogsItsTestsTextsOnEveryRoad) {
  const std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>>
      roads = {{"general", {{"CX_FASTPATH", "0"}}},
               {"fast path", {{"CX_FASTPATH", "1"},
                              {"CORVANE_LOG", "info,corvane_actions::run_interface=debug"}}}};
  for (const auto& [road, env] : roads) {
    SCOPED_TRACE(road);
    auto served = serve(env);
    const auto& server = *served->server;
    ASSERT_TRUE(server.live()) << server.log();
    const auto answer = post_as_caller(server, "/checked", R"({"id":41,"qty":0})");
    EXPECT_EQ(answer.status, 500) << answer.body;
    const auto entry = action_entry(answer, "Check");
    ASSERT_TRUE(entry.contains("errors") && entry.at("errors").is_array()) << answer.body;
    std::string texts;
    for (const auto& text : entry.at("errors").as_array())
      texts += (texts.empty() ? "" : "; ") + std::string(text.as_string());
    EXPECT_FALSE(texts.empty()) << answer.body;
    const auto told = events_when(server, "action error", [](const bj::object& event) {
      return field(event, "interface") == "checked";
    });
    ASSERT_EQ(told.size(), 1u) << server.log();
    EXPECT_EQ(told[0].at("level"), "ERROR");
    EXPECT_EQ(field(told[0], "name"), "Check");
    EXPECT_EQ(field(told[0], "error"), texts);
    if (road == "fast path") {
      const auto chosen = events_when(server, "road", [](const bj::object& event) {
        return field(event, "interface_name") == "checked";
      });
      ASSERT_FALSE(chosen.empty()) << server.log();
      EXPECT_EQ(field(chosen[0], "road"), "fast path") << server.log();
    }
    EXPECT_EQ(server.log().find("tok-7c41e92d0b"), std::string::npos) << server.log();
  }
}

// `corvane cli --run-tests` logs the interface's failing tests with their texts in its ERROR
// "test results", beside their count.
TEST(ServedFailureLogs, FailingInterfaceTestsAreLoggedWithTheirTexts) {
  TempDir dir;
  const auto config = dir.write("stock.yaml", R"(name: told
interfaces:
  stock:
    tests:
      - {jq: .Count.data.qty, is_greater_than: 0}
      - {jq: .Count.data.sku, is_not_empty: true}
      - {jq: .Count.data.sku, starts_with: B}
    actions:
      - name: Count
        json_output: {qty: 0, sku: A-1}
)");
  Process cli({"cli", "--config", config.string(), "--interface", "stock", "--run-tests", "true",
               "--udp-port", "0"},
              dir.path());
  cli.wait();
  const auto told = events_named(cli.err(), "test results");
  ASSERT_EQ(told.size(), 1u) << cli.err();
  EXPECT_EQ(told[0].at("level"), "ERROR");
  EXPECT_EQ(told[0].at("fields").at("errors"), 2);
  const std::string failures = field(told[0], "failures");
  EXPECT_NE(failures.find(".Count.data.qty::is_greater_than"), std::string::npos) << failures;
  EXPECT_NE(failures.find("; .Count.data.sku::starts_with"), std::string::npos) << failures;
}

}  // namespace
}  // namespace corvane::testing
