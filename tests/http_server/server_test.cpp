// The server over real sockets: routing, fixed routes, cross-origin and body-limit layers, the
// request input reaching the runner, early answers and the metrics listener.

#include <chrono>
#include <cstdlib>
#include <thread>

#include <future>

#include "core/base64.hpp"
#include "http_server/listener.hpp"
#include "support/listening_socket.hpp"
#include "test_server.hpp"

namespace corvane::http_server::testing {
namespace {

// Interfaces that name no method answer GET, and those that name no route answer under their own
// name. The routes are written with no leading slash and with two on purpose: both are reached
// with exactly one, as /api/orders and /api/items.
constexpr std::string_view kShopYaml = R"(name: shop
interfaces:
  orders:
    actions: []
  list-orders:
    method: POST
    route: api/orders
    actions: []
  put-items:
    method: PUT
    route: //api/items
    actions: []
  dup:
    actions: []
  early:
    method: POST
    respond: early
    actions: []
  upload:
    method: POST
    actions: []
)";

// Collides with the other two configurations: dup is also in "shop", and /shared is the same route
// as the "shared" of "zed", which is written without the slash.
constexpr std::string_view kOtherYaml = R"(name: another
interfaces:
  dup:
    actions: []
  by-route:
    route: /shared
    actions: []
)";

constexpr std::string_view kZedYaml = R"(name: zed
interfaces:
  shared-zed:
    route: shared
    actions: []
)";

boost::json::value parse(const std::string& text) { return boost::json::parse(text); }

class ServerTest : public ServerFixture {
 protected:
  void SetUp() override {
    // Given out of name order: resolution must not depend on the registry's order.
    start({config_from_yaml(kZedYaml), config_from_yaml(kShopYaml), config_from_yaml(kOtherYaml)});
  }
};

// Resolution is checked through the runner's echo: StandInRunner puts the configuration and
// interface it was handed into the reply, so the body tells which candidate won.
TEST_F(ServerTest, RoutesByNameOrRouteAndMethod) {
  struct Case {
    std::string method, target;
    unsigned status;
    std::string config, interface;
  };
  // The query takes no part in matching, so /orders?x=1 finds orders. Letter case and a trailing
  // slash do count: /Orders and /orders/ are both 404.
  const Case cases[] = {
      {"GET", "/orders", 200, "shop", "orders"},
      {"GET", "/orders?x=1", 200, "shop", "orders"},
      {"POST", "/api/orders", 200, "shop", "list-orders"},
      {"PUT", "/api/items", 200, "shop", "put-items"},
      // Both "another" and "shop" name an interface dup: the configuration first by name wins.
      {"GET", "/dup", 200, "another", "dup"},
      // Two configurations route "shared"; "another" comes before "zed".
      {"GET", "/shared", 200, "another", "by-route"},
      {"GET", "/Orders", 404, "", ""},
      {"GET", "/orders/", 404, "", ""},
      // HEAD takes GET's interfaces, no other method's.
      {"HEAD", "/api/orders", 404, "", ""},
      {"GET", "/api/orders", 404, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto reply = send(port(), c.method, c.target);
    EXPECT_EQ(reply.status, c.status);
    // The 404 rows carry empty names, and their body has no "config" key to look up, so only
    // answered rows are compared.
    if (c.status == 200) {
      auto body = parse(reply.body);
      EXPECT_EQ(body.at("config"), c.config.c_str());
      EXPECT_EQ(body.at("interface"), c.interface.c_str());
      EXPECT_EQ(reply.header("x-corvane-ver"), "3.11.0");
      EXPECT_EQ(reply.header("x-corvane-gv"), "v3.11.0");
      EXPECT_EQ(reply.header("access-control-allow-origin"), "*");
    }
  }
  // HEAD is answered by the GET interface, with the length of the body it leaves out.
  const auto get = send(port(), "GET", "/orders");
  // The GET reply just above gives the expected length. The body itself must be empty, since HEAD
  // sends the header fields alone.
  const auto head = send(port(), "HEAD", "/orders");
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("content-length"), std::to_string(get.body.size()));
  EXPECT_EQ(head.header("content-type"), get.header("content-type"));
}

// The path /orders exists for GET only, so a wrong method on an interface is a plain 404 and not a
// 405. The body repeats the whole target with its query, and the space after "found" is part of
// the exact text.
TEST_F(ServerTest, UnknownRouteAnswersTheExact404Body) {
  auto reply = send(port(), "POST", "/orders?page=2");
  EXPECT_EQ(reply.status, 404u);
  EXPECT_EQ(reply.body, R"({"error":"route not found ","method":"POST","uri":"/orders?page=2"})");
  EXPECT_EQ(reply.header("content-type"), "application/json");
  EXPECT_EQ(reply.header("x-powered-by"), "corvane");
  EXPECT_TRUE(stand_in_->requests().empty());

  auto root = send(port(), "GET", "/");
  EXPECT_EQ(root.body, R"({"error":"route not found ","method":"GET","uri":"/"})");

  // Bytes that are not UTF-8 are written as %XX; well-formed characters stay as they are.
  auto bytes = send(port(), "GET", "/a\xff\xfe?q=caf\xc3\xa9&r=\xc3");
  // 0xFF and 0xFE can never occur in UTF-8, so they become %FF%FE. The pair C3 A9 is a complete
  // character and is kept, while the C3 at the very end lacks its second byte and becomes %C3.
  EXPECT_EQ(bytes.status, 404u);
  EXPECT_EQ(bytes.body, "{\"error\":\"route not found \",\"method\":\"GET\","
                        "\"uri\":\"/a%FF%FE?q=caf\xc3\xa9&r=%C3\"}");
}

// The request carries only an origin, with neither of the access-control-request fields, and is
// still answered here with 200 and an empty body. As it asked for no headers, the reply has no
// access-control-allow-headers.
TEST_F(ServerTest, PreflightIsAnsweredWithoutTheHandler) {
  auto reply = send(port(), "OPTIONS", "/orders", {{"origin", "https://a.test"}});
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, "");
  EXPECT_EQ(reply.header("access-control-allow-origin"), "*");
  EXPECT_EQ(reply.header("access-control-allow-methods"), "*");
  EXPECT_EQ(reply.header("vary"),
            "origin, access-control-request-method, access-control-request-headers");
  EXPECT_EQ(reply.header("access-control-allow-headers"), "<absent>");
  EXPECT_TRUE(stand_in_->requests().empty());
}

// A fixed path is claimed for every method listed here: the wrong one gives 405 instead of falling
// through to the interface lookup, which would answer 404.
TEST_F(ServerTest, FixedRoutesTakeTheirMethodsOnly) {
  struct Case {
    std::string method, target;
    unsigned status;
  };
  // The method is checked before the 501 answer: DELETE /mcp is 405, while GET /mcp gets as far as
  // 501.
  const Case cases[] = {
      {"GET", "/livez", 200},
      {"POST", "/livez", 405},
      {"DELETE", "/mcp", 405},
      {"GET", "/internal/ws/publish", 405},
      {"GET", "/mcp", 501},
      {"POST", "/mcp/tools", 501},
      {"GET", "/ws/org/prod/chat", 501},
      {"GET", "/mqtt", 501},
      {"POST", "/_cx/resume/org/token", 202},
      {"GET", "/_cx/resume/org/token", 405},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto reply = send(port(), c.method, c.target);
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 501) {
      EXPECT_NE(reply.body.find("not available"), std::string::npos);
    }
  }
  auto live = send(port(), "GET", "/livez");
  EXPECT_EQ(live.body, R"({"status":"ok"})");
  EXPECT_EQ(live.header("cache-control"), "no-store");
  // The 202 row is included in this: a resume goes to the fixture's resume callback, so none of
  // these requests starts an interface run.
  EXPECT_TRUE(stand_in_->requests().empty());
}

TEST_F(ServerTest, ReadinessFollowsTheProbe) {
  // The fixture's ready_count_ begins at -1, which its probe turns into an empty optional, and
  // that is what reads as "starting".
  auto starting = send(port(), "GET", "/readyz");
  EXPECT_EQ(starting.status, 503u);
  EXPECT_EQ(starting.body, R"({"status":"starting"})");

  // Zero is a real count and not a missing one: a server with no configurations is ready.
  ready_count_ = 0;
  EXPECT_EQ(send(port(), "GET", "/readyz").body, R"({"status":"ready","configs":0})");
  ready_count_ = 2;
  auto ready = send(port(), "GET", "/readyz");
  EXPECT_EQ(ready.status, 200u);
  EXPECT_EQ(ready.body, R"({"status":"ready","configs":2})");

  auto head = send(port(), "HEAD", "/readyz");
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("content-length"), std::to_string(ready.body.size()));
  EXPECT_EQ(head.header("cache-control"), "no-store");
}

// The token variable is changed while the server is running and the next request follows it, so
// the order of the steps matters. With no token set the endpoints answer 404 whatever the client
// sends; with one set, a mismatch is 401.
TEST_F(ServerTest, MeshEndpointsAreGuardedByTheToken) {
  ::unsetenv("CORVANE__WS_MESH_TOKEN");
  auto disabled = send(port(), "POST", "/internal/ws/publish", {{"x-cx-mesh-token", "t"}}, "{}");
  EXPECT_EQ(disabled.status, 404u);
  EXPECT_EQ(disabled.body, "mesh disabled");

  ::setenv("CORVANE__WS_MESH_TOKEN", "secret", 1);
  // Compared exactly: no case folding; a missing header is refused too.
  for (const HeaderList& headers : {HeaderList{{"x-cx-mesh-token", "Secret"}}, HeaderList{}}) {
    auto wrong = send(port(), "POST", "/internal/ws/publish", headers, "{}");
    EXPECT_EQ(wrong.status, 401u);
    EXPECT_EQ(wrong.body, "invalid mesh token");
  }
  // A 501 here means the guard let the request through: the token is checked first, and a wrong
  // one would have ended at 401.
  auto right = send(port(), "POST", "/internal/ws/channels", {{"x-cx-mesh-token", "secret"}}, "{}");
  EXPECT_EQ(right.status, 501u);
  ::unsetenv("CORVANE__WS_MESH_TOKEN");
}

TEST_F(ServerTest, RequestInputReachesTheRunner) {
  auto reply = send(port(), "GET", "/orders?a=1&a=2&b&c=x+y%21",
                    {{"X-Trace", "abc"}, {"X-Bin", "caf\xC3\xA9"}});
  ASSERT_EQ(reply.status, 200u);
  auto run = stand_in_->last();
  ASSERT_TRUE(run);
  const auto& input = run->input;
  // In the query the last of a repeated key wins, so a=1&a=2 gives "2". A key without a value
  // gives the empty string, the plus sign becomes a space and %21 becomes an exclamation mark.
  EXPECT_EQ(boost::json::serialize(*input.params), R"({"a":"2","b":"","c":"x y!"})");
  // Names are lower-cased on the way in: the client sent X-Trace, and the lookup uses x-trace.
  EXPECT_EQ(input.headers->at("x-trace"), "abc");
  // A value with bytes outside ASCII keeps its name in the map but arrives as an empty string.
  EXPECT_EQ(input.headers->at("x-bin"), "");
  EXPECT_EQ(*input.method, "GET");
  EXPECT_EQ(*input.path, "/orders");
  EXPECT_FALSE(input.body);
  // The request has no forwarding header, so the client address is the same as that of the socket.
  EXPECT_EQ(input.ip->socket, "127.0.0.1");
  EXPECT_EQ(input.ip->client, "127.0.0.1");
}

TEST_F(ServerTest, FormAndMultipartBodiesReachTheRunner) {
  auto form = send(port(), "POST", "/upload",
                   {{"content-type", "application/x-www-form-urlencoded"}}, "a=1&b=2&a=3&&c");
  ASSERT_EQ(form.status, 200u);
  // Unlike the query, a form gathers repeated keys into an array in order of arrival: a=1 and a=3
  // give ["1","3"]. A key seen once stays a plain string, and the empty pair between the two
  // ampersands is dropped.
  EXPECT_EQ(boost::json::serialize(*stand_in_->last()->input.body),
            R"({"a":["1","3"],"b":"2","c":""})");

  // The delimiter lines must match the boundary=XyZ parameter sent in the content type below, with
  // two dashes in front and two more after the last one.
  std::string multipart =
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"x\"\r\n\r\n1\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"x\"\r\n\r\n2\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"f\"; filename=\"a.png\"\r\n"
      "Content-Type: image/png\r\n\r\n\x01\x02\x03\r\n"
      "--XyZ--\r\n";
  auto upload = send(port(), "POST", "/upload",
                     {{"content-type", "multipart/form-data; boundary=XyZ"}}, multipart);
  ASSERT_EQ(upload.status, 200u);
  // last() returns a temporary copy, so the input is copied out here to stay valid for the two
  // checks that follow.
  auto input = stand_in_->last()->input;
  // A part with a filename becomes an object with its bytes in base64: 01 02 03 is written as
  // "AQID", while size counts the 3 raw bytes. Parts without one follow the form rule for repeated
  // names.
  EXPECT_EQ(boost::json::serialize(*input.body),
            R"({"x":["1","2"],"f":{"data":"AQID","size":3,"filename":"a.png","content_type":"image/png"}})");
  EXPECT_FALSE(input.raw_body);

  // Without a boundary parameter the parts cannot be told apart, so the body is refused as
  // unparsable.
  auto bad = send(port(), "POST", "/upload", {{"content-type", "multipart/form-data"}}, "x");
  EXPECT_EQ(bad.status, 400u);
  EXPECT_EQ(bad.body, R"({"msg":"failed to parse request body","success":"false"})");
}

// The interface early is marked "respond: early", so it is handed to start_detached and not to the
// runner. The fixture numbers the runs from the size of its list, hence "run-1" for the first.
TEST_F(ServerTest, EarlyAnswersGoThroughTheDetachedStarter) {
  auto reply = send(port(), "POST", "/early", {{"content-type", "application/json"}}, "{}");
  ASSERT_EQ(reply.status, 202u);
  EXPECT_EQ(reply.body, R"({"accepted":true,"request_id":"run-1"})");
  detached_refusal_ = "organisation is at its limit";
  auto refused = send(port(), "POST", "/early", {{"content-type", "application/json"}}, "{}");
  EXPECT_EQ(refused.status, 429u);
  EXPECT_EQ(refused.header("retry-after"), "1");
  EXPECT_EQ(refused.body, R"({"accepted":false,"error":"organisation is at its limit"})");
  // The fixture records the name before it looks at the refusal, so the refused attempt is listed
  // too.
  EXPECT_EQ(detached_, (std::vector<std::string>{"early", "early"}));
  EXPECT_TRUE(stand_in_->requests().empty());
}

TEST_F(ServerTest, ResumeCallbackTakesDecodedSegmentsAndTheRawBody) {
  // The path is split before it is decoded: %2F does not end the segment, and the token arrives as
  // tok/en. The body is handed on as it came, even though it is not JSON.
  auto reply = send(port(), "POST", "/_cx/resume/org-1/tok%2Fen", {}, "not json");
  EXPECT_EQ(reply.status, 202u);
  EXPECT_EQ(reply.body, R"({"resumed":true})");
  EXPECT_EQ(reply.header("content-type"), "application/json");
  EXPECT_EQ(send(port(), "GET", "/_cx/resume/org-1/tok").status, 405u);
  // There is a single entry because the GET above was turned away with 405 and never reached the
  // callback.
  EXPECT_EQ(resumed_, (std::vector<std::string>{"org-1|tok/en|not json"}));
}

TEST_F(ServerTest, MetricsAreServedOnTheirOwnListener) {
  // These two requests are the ones counted below, each expected exactly once, so no other /livez
  // or GET interface request may come before the scrape.
  ASSERT_EQ(send(port(), "GET", "/livez").status, 200u);
  ASSERT_EQ(send(port(), "GET", "/orders").status, 200u);
  auto metrics_port = server_->metrics_port();
  ASSERT_TRUE(metrics_port);
  ASSERT_NE(*metrics_port, port());
  auto reply = send(*metrics_port, "GET", "/metrics");
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_NE(reply.body.find(
                R"(corvane_http_requests_total{method="GET",endpoint="/livez",status="200"} 1)"),
            std::string::npos)
      << reply.body;
  // Interface requests share one endpoint label, the catch-all pattern, so the path /orders does
  // not appear as a label of its own.
  EXPECT_NE(reply.body.find(R"(corvane_http_requests_total{method="GET",endpoint="/{*catchall}",status="200"} 1)"),
            std::string::npos);
  EXPECT_NE(reply.body.find("# TYPE corvane_http_requests_duration_seconds histogram"),
            std::string::npos);
  // The cross-origin layer belongs to the API listener, and answers of the metrics listener go
  // without its header.
  EXPECT_EQ(reply.header("access-control-allow-origin"), "<absent>");
  EXPECT_EQ(send(*metrics_port, "GET", "/other").status, 404u);
  EXPECT_EQ(send(*metrics_port, "POST", "/metrics").status, 405u);

  // The API listener has no /metrics route: the path goes to the interface handler.
  EXPECT_EQ(send(port(), "GET", "/metrics").status, 404u);
}

class BodyLimitTest : public ServerFixture {
 protected:
  void SetUp() override {
    // The fixture runs this hook after it has filled in the limits and before the server starts,
    // so o.limits is set and the new value applies from the first request.
    start({config_from_yaml(kShopYaml)}, [](ServerOptions& o) { o.limits->max_body = 10; });
  }
};

// The limit is inclusive: with max_body at 10, eleven bytes are refused and ten are accepted. The
// refusal also lacks the cross-origin header that ordinary answers have.
TEST_F(BodyLimitTest, DeclaredLengthAboveTheLimitIs413) {
  auto over = send(port(), "POST", "/upload", {{"content-type", "text/plain"}}, "12345678901");
  EXPECT_EQ(over.status, 413u);
  EXPECT_EQ(over.body, "length limit exceeded");
  EXPECT_EQ(over.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(over.header("access-control-allow-origin"), "<absent>");

  auto at = send(port(), "POST", "/upload", {{"content-type", "text/plain"}}, "1234567890");
  EXPECT_EQ(at.status, 200u);
  // The digits sent as text/plain reach the runner as a JSON number and not as a string.
  EXPECT_EQ(*stand_in_->last()->input.body, 1234567890);
}

// The client is written out by hand because send() writes header and body in one go, while here
// the body must wait for the interim answer.
TEST_F(BodyLimitTest, ClientsWaitingForContinueGetIt) {
  namespace http = boost::beast::http;
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port()});
  http::request<http::string_body> request{http::verb::post, "/upload", 11};
  request.set(http::field::host, "127.0.0.1");
  request.set(http::field::expect, "100-continue");
  request.set(http::field::content_type, "application/json");
  request.body() = "[1]";
  request.prepare_payload();
  // One serializer serves both writes: it remembers that the header has gone out, so the later
  // write sends only the body.
  http::request_serializer<http::string_body> serializer(request);
  http::write_header(socket, serializer);
  // Both reads share the buffer, since the first may already have taken in bytes that belong to
  // the second answer.
  boost::beast::flat_buffer buffer;
  http::response<http::empty_body> interim;
  http::read(socket, buffer, interim);
  EXPECT_EQ(interim.result_int(), 100u);
  http::write(socket, serializer);
  http::response<http::string_body> final_reply;
  http::read(socket, buffer, final_reply);
  EXPECT_EQ(final_reply.result_int(), 200u);
  EXPECT_EQ(boost::json::serialize(*stand_in_->last()->input.body), "[1]");
}

// Chunked: no length is declared, so the limit trips while the body is read; the answer is the
// same. A client still sending a large body reads the answer once it has sent it all, the server
// reading and dropping the rest meanwhile.
TEST_F(BodyLimitTest, BodiesPastTheLimitAre413HoweverSent) {
  // The sizes are 20 bytes, just past the limit of 10, and 8 MiB (8 x 1048576 bytes), where the
  // client is still writing when the limit is passed.
  for (std::size_t size : {std::size_t{20}, std::size_t{8} << 20}) {
    for (bool chunked : {false, true}) {
      SCOPED_TRACE(std::to_string(size) + (chunked ? " chunked" : " sized"));
      auto reply = send(port(), "POST", "/upload", {{"content-type", "text/plain"}},
                        std::string(size, 'x'), chunked);
      EXPECT_EQ(reply.status, 413u);
      EXPECT_EQ(reply.body, "length limit exceeded");
      EXPECT_EQ(reply.header("connection"), "close");
    }
  }
  EXPECT_TRUE(stand_in_->requests().empty());
}

TEST_F(BodyLimitTest, HeaderBlockPastTheLimitIs431) {
  // The two fields come to 72 KiB together. A single field of 60 KiB passes below, so it is the
  // sum that is refused here and not the size of either one.
  const std::string half(36 * 1024, 'h');
  auto reply = send(port(), "GET", "/orders", {{"x-big-1", half}, {"x-big-2", half}});
  EXPECT_EQ(reply.status, 431u);
  EXPECT_EQ(reply.body, "request header fields too large");
  EXPECT_EQ(reply.header("connection"), "close");

  auto fits = send(port(), "GET", "/orders", {{"x-big", std::string(60 * 1024, 'h')}});
  EXPECT_EQ(fits.status, 200u);
}

TEST(MaxBodySize, ReadsThePlainDecimalOnly) {
  struct Case {
    const char* value;
    std::uint64_t limit;
  };
  // Without a usable setting the limit is 16 MiB.
  constexpr auto none = kDefaultMaxBodyBytes;
  static_assert(none == 16 * 1024 * 1024);
  // A leading plus is accepted; a minus or a trailing space makes the whole value unusable. "0" is
  // a limit of zero and not "no limit", and the largest 64-bit value still fits. The null row
  // stands for an unset variable.
  const Case cases[] = {{"10", 10},   {"+10", 10}, {"0", 0},  {"10 ", none},
                        {"-1", none}, {"", none},  {nullptr, none},
                        {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()}};
  for (const auto& c : cases) {
    if (c.value) {
      ::setenv("CORVANE__MAX_BODY_SIZE_BYTES", c.value, 1);
    } else {
      ::unsetenv("CORVANE__MAX_BODY_SIZE_BYTES");
    }
    EXPECT_EQ(max_body_size_bytes(), c.limit) << (c.value ? c.value : "unset");
  }
  ::unsetenv("CORVANE__MAX_BODY_SIZE_BYTES");
}

TEST(Listener, TakenPortIsReportedAndEndsTheProcess) {
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port. The first listener must live to the end of the test,
  // since it is what keeps that port taken.
  auto first = Listener::bind(io, "127.0.0.1:0");
  ASSERT_TRUE(first);
  std::string address = "127.0.0.1:" + std::to_string((*first)->port());
  auto second = Listener::bind(io, address);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().address_in_use);
  EXPECT_EQ(bind_error_message(address, second.error()),
            "cannot start: " + address +
                " is already in use. Something else is listening there -- stop it, or start with "
                "a different --address/--port.");

  // In this style the child process runs the test again from its start instead of going on from a
  // fork, which suits a program that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ServerOptions options;
  options.address = "127.0.0.1";
  options.port = (*first)->port();
  // With metrics off, the taken API port is the one bind left that can end the process.
  options.metrics_address = "off";
  EXPECT_EXIT(start_self_hosted_server(io, options), ::testing::ExitedWithCode(1), "");
}

// A metrics address that cannot be bound gives a null result and the process goes on, whereas a
// taken API port ends it. The second address fails earlier, as names under .invalid do not
// resolve.
TEST(Listener, MetricsBindFailureLeavesNoListener) {
  boost::asio::io_context io;
  auto first = Listener::bind(io, "127.0.0.1:0");
  ASSERT_TRUE(first);
  std::string address = "127.0.0.1:" + std::to_string((*first)->port());
  EXPECT_EQ(start_metrics_listener(io, address, make_request_metrics_registry()), nullptr);
  EXPECT_EQ(start_metrics_listener(io, "no-such-host.invalid:9", make_request_metrics_registry()),
            nullptr);
}

// Accepting that fails for good (the listening socket shut down under the listener) ends the
// listener once, with the system's reason, instead of retrying for ever.
TEST(Listener, AnAcceptThatCannotRecoverEndsTheListenerAndSaysWhy) {
  auto runtime = core::Runtime::create({.worker_threads = 2});
  ASSERT_TRUE(runtime);
  auto listener = Listener::bind((*runtime)->io_context(), "127.0.0.1:0");
  ASSERT_TRUE(listener);
  std::promise<std::string> stopped;
  // Counts every call of the stop handler. The promise can be set only once, so the handler sets
  // it on the first call and merely counts later ones.
  std::atomic<int> told{0};
  (*listener)->start(
      [](HttpRequest) -> boost::asio::awaitable<HttpResponse> { co_return HttpResponse{200}; },
      {}, [&](std::string error) {
        if (told++ == 0) stopped.set_value(std::move(error));
      });
  // An answered request proves that the accept loop is running before its socket is shut down.
  ASSERT_EQ(send((*listener)->port(), "GET", "/").status, 200u);
  auto shut = corvane::testing::shut_down_listening_socket(::getpid(), (*listener)->port());
  if (!shut) GTEST_SKIP() << shut.error();
  auto reason = stopped.get_future();
  ASSERT_EQ(reason.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // On Linux, accept on a listening socket that was shut down fails with EINVAL, and this is its
  // text.
  EXPECT_EQ(reason.get(), "Invalid argument");
  // A loop that kept retrying would report again, so the pause gives a second call time to show up
  // in the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(told.load(), 1);
}

TEST(Listener, GeneralBindFailureNamesTheAction) {
  BindError error{"bind", false, "Permission denied"};
  EXPECT_EQ(bind_error_message("0.0.0.0:80", error),
            "cannot start: could not bind on 0.0.0.0:80: Permission denied");
}

}  // namespace
}  // namespace corvane::http_server::testing
