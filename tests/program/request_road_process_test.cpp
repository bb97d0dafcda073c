// The request road of `corvane server` end to end: the runs a compiled plan answers without the
// action runner (an outbound call among them) give, on the wire, the bytes the action runner's
// answers give. The same
// interfaces are served twice, once from a configuration whose interface metrics are switched on
// (which the runner alone records, so its runs take it), and every answer of one is compared
// with the other's, head and body.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "example_server.hpp"
#include "log_events.hpp"
#include "process_support.hpp"
#include "support/loopback_server.hpp"

namespace corvane::testing {
namespace {

// The benchmark's interfaces and a few more, under routes with a prefix of their own; the relays
// call `upstream`.
std::string interfaces(const std::string& prefix, const std::string& upstream) {
  return "interfaces:\n"
         "  relay:\n"
         "    method: GET\n"
         "    route: /" + prefix + "/relay\n"
         "    actions:\n"
         "      - {name: Upstream, hide_metrics: true, http: {url: '" + upstream + "/hello'}}\n"
         "  failing:\n"
         "    method: GET\n"
         "    route: /" + prefix + "/failing\n"
         "    actions:\n"
         "      - {name: Upstream, http: {url: '" + upstream + "/fail'}}\n"
         "  refused:\n"
         "    method: GET\n"
         "    route: /" + prefix + "/refused\n"
         "    actions:\n"
         "      - {name: Upstream, http: {url: 'http://127.0.0.1:1/none'}}\n"
         "  ping: {method: GET, route: /" + prefix + "/ping, actions: []}\n"
         "  echo: {method: POST, route: /" + prefix + "/echo, actions: []}\n"
         "  constant:\n"
         "    method: GET\n"
         "    route: /" + prefix + "/constant\n"
         "    actions:\n"
         "      - name: Answer\n"
         "        hide_metrics: true\n"
         "        json_output: {message: hello, id: 42, ok: true}\n"
         "  timed:\n"
         "    method: GET\n"
         "    route: /" + prefix + "/timed\n"
         "    actions:\n"
         "      - {name: One, json_output: [1, 2]}\n"
         "      - {name: Two, json_output: '{\"a\": \"b\"}', hide_data_on_empty: true}\n"
         "  order:\n"
         "    method: POST\n"
         "    route: /" + prefix + "/order\n"
         "    actions:\n"
         "      - name: Order\n"
         "        hide_metrics: true\n"
         "        input: a|body|\n"
         "        assert:\n"
         "          error_message: an order needs an id\n"
         "          http_code_on_error: 422\n"
         "          tests:\n"
         "            - pointer: /id\n"
         "              is_greater_than: 0\n"
         "        post_transforms:\n"
         "          - rename_attributes: {note: comment}\n";
}

// The answer with its times and its length masked, the only parts two runs may differ in.
std::string masked(const HttpAnswer& answer) {
  static const std::regex times(R"re("(time\.ms|time\.start\.ms|duration_ms)":[0-9]+)re");
  static const std::regex length(R"(Content-Length: [0-9]+)");
  return std::to_string(answer.status) + "\n" +
         std::regex_replace(answer.head.substr(answer.head.find("\r\n")), length, "Content-Length") +
         "\n" + std::regex_replace(answer.body, times, "\"$1\":0");
}

// One server with the interfaces twice: under /k where the plans answer what they can without
// the runner, under /g from a configuration whose interface metrics send every run to it; the
// relays call an upstream that answers /fail with 503 and anything else with a small object.
struct TwoRoads {
  TwoRoads() {
    const auto configs = dir.path() / "configs";
    std::filesystem::create_directory(configs);
    const std::string base = "http://127.0.0.1:" + std::to_string(upstream.port());
    dir.write("configs/known.yaml", "name: known\n" + interfaces("k", base));
    dir.write("configs/general.yaml",
              "name: general\nexpose_metrics: true\n" + interfaces("g", base));
    server = std::make_unique<Process>(
        std::vector<std::string>{"server", "--config-dir", configs.string(), "--address",
                                 "127.0.0.1", "--port", std::to_string(port), "--metrics-address",
                                 "off"},
        dir.path());
  }

  TempDir dir;
  FakeServer upstream{[](const SeenRequest& request, Connection& connection) {
    if (request.target == "/fail") {
      connection.reply(503, R"({"busy":true})", {{"Content-Type", "application/json"}});
    } else {
      connection.reply(200, R"({"message":"hello","id":42,"ok":true})",
                       {{"Content-Type", "application/json"}});
    }
  }};
  const int port = free_server_port();
  std::unique_ptr<Process> server;
};

TEST(RequestRoad, AnswersWithoutTheRunnerAreTheRunnersBytes) {
  TwoRoads roads;
  Process& server = *roads.server;
  const int port = roads.port;
  ASSERT_TRUE(wait_until_live(server, port)) << server.err();

  struct Request {
    std::string method, path, body;
  };
  const std::string order = R"({"id":42,"items":[{"sku":"a","qty":1},{"sku":"b","qty":2}],"note":"load"})";
  const std::vector<Request> requests = {
      {"GET", "relay", ""},
      {"GET", "failing", ""},
      {"GET", "refused", ""},
      {"GET", "ping", ""},
      {"POST", "echo", R"({"any":[1,2]})"},
      {"GET", "constant", ""},
      {"HEAD", "constant", ""},
      {"GET", "timed", ""},
      {"POST", "order", order},
      {"POST", "order", R"({"id":0,"note":"x"})"},
      {"POST", "order", R"([1,2])"},
      {"POST", "order", "not json"},
  };
  for (const auto& r : requests) {
    SCOPED_TRACE(r.method + " " + r.path + " " + r.body);
    const auto known = http_request(port, r.method, "/k/" + r.path, r.body);
    const auto general = http_request(port, r.method, "/g/" + r.path, r.body);
    ASSERT_NE(known.status, 0);
    EXPECT_EQ(masked(known), masked(general));
  }
  // The benchmark's answers as they stand, lengths included.
  const auto constant = http_request(port, "GET", "/k/constant");
  EXPECT_EQ(constant.body, R"({"data":{"Answer":{"data":{"message":"hello","id":42,"ok":true}}}})");
  EXPECT_NE(constant.head.find("\r\nContent-Length: 66"), std::string::npos) << constant.head;
  const auto answered = http_request(port, "POST", "/k/order", order);
  EXPECT_EQ(answered.body,
            R"({"data":{"Order":{"data":{"id":42,"items":[{"sku":"a","qty":1},{"sku":"b","qty":2}],"comment":"load"},"message":"success"}}})");
  EXPECT_EQ(http_request(port, "POST", "/k/order", R"({"id":0})").status, 422);
  server.signal(SIGINT);
  EXPECT_EQ(server.wait(), 0) << server.err();
}

// HEAD is answered wherever GET is, with GET's head, its Content-Length included, and no body: on
// the road of answers the plan knows, the runner's road, interfaces reached by name, the API
// documentation, the fixed routes and a streamed answer. A HEAD where only POST is routed is still
// a 404.
TEST(RequestRoad, HeadIsAnsweredWhereverGetIs) {
  TwoRoads roads;
  Process& server = *roads.server;
  const int port = roads.port;
  ASSERT_TRUE(wait_until_live(server, port)) << server.err();

  struct Case {
    std::string target;
    HeaderLines headers;
  };
  const Case cases[] = {
      {"/k/constant", {}}, {"/k/relay", {}}, {"/k/timed", {}},  {"/g/constant", {}},
      {"/g/relay", {}},    {"/g/failing", {}}, {"/ping", {}},   {"/docs.json", {}},
      {"/documentation", {}}, {"/livez", {}}, {"/readyz", {}},
      {"/mcp", {{"Accept", "text/event-stream"}}},
  };
  // A date may differ between two answers, and so may the length of a body that carries the
  // run's times; nothing else of the head may.
  static const std::regex date(R"(\r\ndate: [^\r]*)", std::regex::icase);
  static const std::regex length(R"(Content-Length: [0-9]+)");
  static const std::regex timed(R"re("(time\.ms|time\.start\.ms|duration_ms)":)re");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto limit = c.headers.empty() ? std::nullopt
                                         : std::optional<std::chrono::milliseconds>(1000);
    const auto get = http_request(port, "GET", c.target, {}, "application/json", limit, c.headers);
    const auto head = http_request(port, "HEAD", c.target, {}, "application/json", limit, c.headers);
    EXPECT_EQ(get.status, head.status) << head.head;
    if (get.status != head.status) continue;
    const bool times = std::regex_search(get.body, timed);
    const auto shape = [&](const std::string& text) {
      const std::string dated = std::regex_replace(text, date, "");
      return times ? std::regex_replace(dated, length, "Content-Length") : dated;
    };
    EXPECT_EQ(shape(head.head), shape(get.head));
    EXPECT_EQ(head.body, "");
    if (!times && get.head.find("Transfer-Encoding: chunked") == std::string::npos) {
      EXPECT_NE(head.head.find("\r\nContent-Length: " + std::to_string(get.body.size())),
                std::string::npos)
          << head.head;
    }
  }
  const auto post_only = http_request(port, "HEAD", "/k/echo");
  EXPECT_EQ(post_only.status, 404);
  EXPECT_EQ(post_only.body, "");
  server.signal(SIGINT);
  EXPECT_EQ(server.wait(), 0) << server.err();
}

// The road events of the server's log from event `from` on, each as "road: ROAD (REASON)" or
// "declined: ROAD (REASON) -> NEXT", in their order.
std::vector<std::string> road_events(const std::string& log, std::size_t& from) {
  std::vector<std::string> out;
  const auto events = log_events(log);
  for (std::size_t i = from; i < events.size(); ++i) {
    const std::string message = message_of(events[i]);
    if (message != "road" && message != "road declined") continue;
    const auto& fields = events[i].at("fields").as_object();
    std::string text = message == "road" ? "road: " : "declined: ";
    text += std::string(fields.at("road").as_string()) + " (" +
            std::string(fields.at("reason").as_string()) + ")";
    if (const auto* next = fields.if_contains("next")) {
      text += " -> " + std::string(next->as_string());
    }
    out.push_back(std::move(text));
  }
  from = events.size();
  return out;
}

// The road events that come after event `from`, waiting up to 30 s for `count` of them (the log
// reaches the test a moment after the answer).
std::vector<std::string> next_road_events(const ExampleServer& server, std::size_t& from,
                                          std::size_t count) {
  std::vector<std::string> out;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (out.size() < count && std::chrono::steady_clock::now() < until) {
    for (auto& event : road_events(server.log(), from)) out.push_back(std::move(event));
    if (out.size() < count) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return out;
}

// At debug, the handler names the road each request takes, after the roads that declined it on
// the way and why; the interface run names its own, and the fast path's decline.
TEST(RequestRoad, TheDebugEventsNameTheRoadTakenAndEachDecline) {
  TempDir dir;
  const auto file = dir.write("roads.yaml", R"(name: roads
interfaces:
  ping: {method: POST, route: /ping, actions: []}
  order:
    method: POST
    route: /order
    actions:
      - name: Order
        input: a|body|
        assert:
          http_code_on_error: 422
          tests:
            - pointer: /id
              is_greater_than: 0
  shout:
    method: POST
    route: /shout
    actions:
      - {name: Shout, json_output: "a|body::name -> uppr|"}
)");
  struct Case {
    const char* label;
    const char* target;
    const char* body;
    const char* content_type;
    std::vector<std::string> events;
  };
  const std::string borrow_on = "CX_FASTPATH_BORROW is on and the body is at hand as text";
  const Case handler_cases[] = {
      {"known at once", "/ping", "", "text/plain", {"road: known answer (interface has no actions)"}},
      {"borrowed", "/order", R"({"id":1})", "application/json", {"road: borrowed (" + borrow_on + ")"}},
      {"a body that is not UTF-8 is not borrowed", "/order", "\xff", "application/json",
       {"declined: borrowed (the body is empty or not valid UTF-8: it is not handed over "
        "unparsed) -> known answer",
        "declined: known answer (the plan's answer does not hold for this request) -> general",
        "road: general (CX_FASTPATH is not on)"}},
      {"a known answer that does not hold", "/order", R"({"id":0})", "text/plain",
       {"declined: known answer (the plan's answer does not hold for this request) -> general",
        "road: general (CX_FASTPATH is not on)"}},
  };
  {
    ExampleServer server(file, {{"CORVANE_LOG", "info,corvane_http_server=debug"},
                                {"CX_FASTPATH_BORROW", "1"}});
    ASSERT_TRUE(server.live()) << server.log();
    std::size_t from = 0;
    road_events(server.log(), from);
    for (const auto& c : handler_cases) {
      const auto answer = server.post(c.target, c.body, c.content_type);
      EXPECT_LT(answer.status, 500) << c.label << ": " << answer.body;
      EXPECT_EQ(next_road_events(server, from, c.events.size()), c.events) << c.label;
    }
  }
  // The interface run's own events: the fast path taken, and declined where a marker does not
  // resolve; the general runner then answers with the marker's error.
  ExampleServer server(file, {{"CORVANE_LOG", "info,corvane_actions::run_interface=debug"},
                              {"CX_FASTPATH", "1"}});
  ASSERT_TRUE(server.live()) << server.log();
  std::size_t from = 0;
  road_events(server.log(), from);
  const auto answer = server.post("/shout", R"({"name":"ada"})");
  EXPECT_NE(answer.body.find("Unknown filter: uppr"), std::string::npos) << answer.body;
  const std::vector<std::string> expected = {
      "road: fast path (CX_FASTPATH is on)",
      "declined: fast path (an action the fast path cannot carry out here (a condition still "
      "waiting, a marker it cannot resolve, a service it lacks)) -> general"};
  EXPECT_EQ(next_road_events(server, from, expected.size()), expected);
}

}  // namespace
}  // namespace corvane::testing
