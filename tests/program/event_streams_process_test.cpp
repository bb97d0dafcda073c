// An `http` action against an upstream that answers `text/event-stream`, through `corvane
// server`: a stream of ordinary events (named, numbered, with multi-line data) answers its events
// as the action's body, a chat-completion stream is still assembled into one chat.completion, a
// stream mixing both is assembled with the other events beside it, and an empty stream answers
// no events. With the interface's `stream` block, a page subscribed to the channel receives the
// chat's text in `delta` and every other event in `events`, while the HTTP answer holds the same
// body as without it.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "example_server.hpp"
#include "process_support.hpp"
#include "support/loopback_server.hpp"
#include "support/service_env.hpp"

namespace corvane::testing {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

std::string chunk(const std::string& delta, const std::string& finish = "") {
  return R"(data: {"id":"c1","object":"chat.completion.chunk","created":1,"model":"m",)"
         R"("choices":[{"index":0,"delta":)" +
         delta + (finish.empty() ? "" : R"(,"finish_reason":")" + finish + "\"") + "}]}\n\n";
}

// What the upstream sends on each path, event by event.
std::vector<std::string> events_of(const std::string& path) {
  const std::string hel = chunk(R"({"role":"assistant","content":"Hel"})");
  const std::string lo = chunk(R"({"content":"lo"})", "stop");
  if (path == "/plain") {
    return {": connected\n\n", "event: job\nid: 1\ndata: {\"state\":\"queued\"}\n\n",
            "event: log\nid: 2\ndata: line one\ndata: line two\n\n",
            "data: {\"state\":\"done\",\"rows\":[1,2]}\n\n"};
  }
  if (path == "/chat") return {hel, lo, "data: [DONE]\n\n"};
  if (path == "/mixed") {
    return {"event: status\ndata: {\"step\":\"search\"}\n\n", hel,
            "event: status\ndata: {\"step\":\"write\"}\n\n", lo, "data: [DONE]\n\n"};
  }
  return {};
}

void upstream(const SeenRequest& req, Connection& c) {
  c.send("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
         "Connection: close\r\n\r\n");
  for (const auto& event : events_of(req.target)) {
    if (!c.send(event)) break;
    std::this_thread::sleep_for(20ms);  // so that the forwarder sends more than one batch
  }
  c.close_after = true;
}

struct Case {
  const char* kind;
  std::string body;    // the action's body, compact JSON
  std::string text;    // the `delta`s of the streamed road, together
  std::string events;  // their `events`, together
};

const std::string kHello =
    R"({"id":"c1","object":"chat.completion","created":1,"model":"m","choices":[{"index":0,)"
    R"("message":{"role":"assistant","content":"Hello"},"finish_reason":"stop"}])";
const std::string kPlain =
    R"([{"event":"job","id":"1","data":{"state":"queued"}},)"
    R"({"event":"log","id":"2","data":"line one\nline two"},)"
    R"({"data":{"state":"done","rows":[1,2]}}])";
const std::string kStatus =
    R"([{"event":"status","data":{"step":"search"}},{"event":"status","data":{"step":"write"}}])";
const Case kCases[] = {
    {"plain", kPlain, "", kPlain},
    {"chat", kHello + "}", "Hello", "[]"},
    {"mixed", kHello + ",\"events\":" + kStatus + "}", "Hello", kStatus},
    {"empty", "[]", "", "[]"},
};

// One interface per kind and road: /<kind> reads the stream, /streamed/<kind> also forwards it to
// the channel feed-<kind>; `watch` is the page's WebSocket interface.
std::string config_for(int upstream_port) {
  const std::string at = "http://127.0.0.1:" + std::to_string(upstream_port);
  std::string text = "name: streams\ninterfaces:\n  watch:\n    ws: \"on\"\n    actions: []\n";
  for (const auto& c : kCases) {
    const std::string kind = c.kind;
    const std::string action = "    actions:\n      - name: Call\n        hide_metrics: true\n"
                               "        http:\n          url: " + at + "/" + kind + "\n";
    text += "  " + kind + ":\n    method: GET\n    route: /" + kind + "\n" + action;
    text += "  streamed_" + kind + ":\n    method: GET\n    route: /streamed/" + kind + "\n" +
            "    stream:\n      from: Call\n      to: channel\n      channel: feed-" + kind +
            "\n" + action + "          stream: true\n";
  }
  return text;
}

std::string body_of(const bj::value& answer) {
  const auto* body = answer.at("data").at("Call").at("data").as_object().if_contains("body");
  return body ? bj::serialize(*body) : "(no body) " + bj::serialize(answer);
}

class EventStreams : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("streams.yaml", config_for(peer_.port()));
    server_.emplace(dir_.path() / "streams.yaml");
    ASSERT_TRUE(server_->live()) << server_->log();
  }
  void TearDown() override {
    if (server_) {
      EXPECT_EQ(server_->log().find(R"("level":"ERROR")"), std::string::npos) << server_->log();
    }
  }

  FakeServer peer_{&upstream};
  TempDir dir_;
  std::optional<ExampleServer> server_;
};

TEST_F(EventStreams, EveryEventReachesTheActionsData) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.kind);
    const auto answer = server_->get(std::string("/") + c.kind);
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(body_of(bj::parse(answer.body)), c.body);
  }
}

TEST_F(EventStreams, TheStreamedRoadForwardsTheTextAndEveryEvent) {
  if (run_command("/usr/bin/python3 -c 'import websockets'").first != 0) {
    if (test_services_required()) FAIL() << "python3-websockets is missing";
    GTEST_SKIP() << "python3-websockets is missing";
  }
  const auto script = source_dir() / "tests" / "program" / "peers" / "stream_watch.py";
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.kind);
    auto [status, out] = run_command("/usr/bin/python3 " + script.string() + " " +
                                     std::to_string(server_->port()) + " /streamed/" + c.kind +
                                     " feed-" + c.kind);
    ASSERT_EQ(status, 0) << out << server_->log();
    const auto seen = bj::parse(out);
    EXPECT_EQ(seen.at("status").as_int64(), 200) << out;
    EXPECT_EQ(body_of(seen.at("answer")), c.body);
    std::string text;
    bj::array events;
    std::int64_t seq = 0;
    for (const auto& message : seen.at("messages").as_array()) {
      EXPECT_EQ(message.at("seq").as_int64(), seq++) << out;
      text += message.at("delta").as_string();
      if (const auto* batch = message.as_object().if_contains("events")) {
        for (const auto& event : batch->as_array()) events.push_back(event);
      }
    }
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(bj::serialize(events), c.events);
  }
}

}  // namespace
}  // namespace corvane::testing
