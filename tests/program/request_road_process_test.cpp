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
#include <vector>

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

}  // namespace
}  // namespace corvane::testing
