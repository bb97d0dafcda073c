// Outbound requests against loopback fakes: what goes on the wire, credentials, Digest,
// failure classes and response reading.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/asio/detached.hpp>
#include <boost/json/parse.hpp>

#include "core/json_write.hpp"
#include "fake_server.hpp"
#include "http_client/idempotency.hpp"
#include "run_support.hpp"
#include "telemetry/trace.hpp"

namespace corvane::http_client {
namespace {

namespace bj = boost::json;
using testing::call;
using testing::Connection;
using testing::FakeServer;
using testing::get;
using testing::SeenRequest;

// Drives paginate_http and compares both ends of the exchange: what a loopback FakeServer recorded
// and what the caller got back. Most tests go through call(), which blocks the test thread until
// the coroutine finishes on the shared runtime; the parallel ones spawn onto that runtime
// themselves, and the shutdown test builds a private one. A result is either a JSON object holding
// status, headers and body, or an error with a kind and a message, and an HTTP status such as 403
// or 500 counts as a result. Servers are local to their test, so request and connection counts
// cover that test alone.
std::string text_of(const bj::value& v) { return json::to_text(v); }

// One request object is edited between three calls; call() takes it by value, so each edit affects
// only the calls after it.
TEST(Request, MethodBodyAndProductHeaders) {
  FakeServer server([](const SeenRequest&, Connection& c) { c.reply(200, "ok"); });
  auto r = get(server.url("/a"));
  r.body = bj::parse("{\"a\":1}");
  r.headers.emplace();
  r.headers->emplace("X-Trace", "t1");
  r.headers->emplace("x-powered-by", "mine");
  ASSERT_TRUE(call(r));
  r.body.reset();
  r.method = "patch";
  ASSERT_TRUE(call(r));
  r.method.reset();
  ASSERT_TRUE(call(r));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  // With no method configured the body decides: the first request has one and goes out as POST,
  // the third has neither and goes out as GET.
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, "{\"a\":1}");
  EXPECT_EQ(seen[0].get("content-type"), "");  // none unless configured
  EXPECT_EQ(seen[0].get("x-trace"), "t1");
  // The product's own value is added after the caller's header of the same name and does not
  // replace it, so both arrive, in this order.
  EXPECT_EQ(seen[0].all("x-powered-by"), (std::vector<std::string>{"mine", "corvane"}));
  EXPECT_EQ(seen[0].get("x-corvane-ver"), "3.11.0");
  EXPECT_EQ(seen[0].get("x-corvane-gv"), "v3.11.0");
  EXPECT_FALSE(seen[0].get("x-corvane-sb").empty());
  EXPECT_EQ(seen[0].get("accept"), "*/*");
  EXPECT_EQ(seen[0].get("user-agent"), "");
  // A configured method is sent as written, without upper-casing.
  EXPECT_EQ(seen[1].method, "patch");
  EXPECT_EQ(seen[2].method, "GET");
}

// Every fault here must be caught while the request is being built. The messages are compared in
// full, so rewording one in the client breaks its case.
TEST(Request, ConfigurationFaultsFailBeforeSending) {
  FakeServer server([](const SeenRequest&, Connection& c) { c.reply(200, "ok"); });
  struct Case {
    std::function<void(config::HttpRequest&)> edit;
    std::string message;
  };
  const Case cases[] = {
      {[](auto& r) { r.method = "GE T"; }, "invalid HTTP method"},
      {[](auto& r) {
         r.headers.emplace();
         // A line break inside a value would end the header line early on the wire, so the value
         // is refused.
         r.headers->emplace("x", "a\nb");
       },
       "failed to parse header value"},
      {[](auto& r) {
         r.headers.emplace();
         r.headers->emplace("bad name", "v");
       },
       "invalid HTTP header name"},
      {[](auto& r) {
         // An empty multipart section already counts as set, which is enough to clash with the
         // body.
         r.multipart.emplace();
         r.body = bj::value("x");
       },
       "cannot set both multipart and body on the same request"},
      {[](auto& r) { r.timeout = "10x"; },
       "unknown time unit \"x\", supported units: ns, us/µs, ms, sec, min, hours, days, weeks, "
       "months, years (and few variations)"},
      {[](auto& r) { r.root_certificates = std::vector<std::string>{"corp-ca.crt"}; },
       "root certificate must end with .pem or .der"},
      {[](auto& r) { r.base64_bytes = "@@"; }, "Invalid symbol 64, offset 0."},
  };
  for (const auto& c : cases) {
    // Each case edits a fresh, otherwise valid request, so the expected message can only come from
    // that one edit.
    auto r = get(server.url());
    c.edit(r);
    auto out = call(r);
    ASSERT_FALSE(out) << c.message;
    EXPECT_EQ(out.error().message, c.message);
    EXPECT_EQ(out.error().kind, FailureClass::Other);
  }
  // The server would have answered any request with 200; an empty record shows that none of the
  // faulty ones was sent.
  EXPECT_TRUE(server.requests().empty());
}

// The caller's incoming request is copied onto the outbound one, first with all headers allowed,
// then with a list of names. Headers that describe the connection or the framing must not be
// copied in either mode, since they belong to the caller's own exchange.
TEST(Request, PassThroughOfMethodQueryHeadersAndBody) {
  FakeServer server([](const SeenRequest&, Connection& c) { c.reply(200, "ok"); });
  auto run = std::make_shared<templates::InputData>();
  run->method = "PUT";
  // Three kinds of parameter: a plain string, a number, and a string whose ampersand would split
  // the query if it were not escaped.
  run->params = bj::parse(R"({"b":"2","c":3,"q":"a&b"})");
  run->headers = bj::parse(
      R"({"x-one":"1","Host":"evil","content-length":"99","connection":"close","x-two":"2",
          "transfer-encoding":"chunked","authorization":"Bearer caller"})");
  run->body = bj::parse(R"({"from":"caller"})");
  auto r = get(server.url("/a?x=1"));
  r.proxy_method = true;
  r.proxy_query = true;
  r.proxy_body = true;
  r.proxy_headers = config::ProxyHeaders(true);
  HttpCall c;
  c.run_request = run;
  ASSERT_TRUE(call(r, c));
  // Method, query and body pass-through stay on for the second call; only the URL and the header
  // choice change.
  r.url = server.url("/a");
  // The list names one header to forward, one that stays blocked even when asked for, and one the
  // caller never sent, which is skipped without an error.
  r.proxy_headers = config::ProxyHeaders(std::vector<std::string>{"x-two", "Host", "missing"});
  ASSERT_TRUE(call(r, c));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "PUT");
  // The caller's parameters follow the URL's own query. The number c is left out, and a&b becomes
  // a%26b.
  EXPECT_EQ(seen[0].target, "/a?x=1&b=2&q=a%26b");
  EXPECT_EQ(seen[0].body, "{\"from\":\"caller\"}");
  EXPECT_EQ(seen[0].get("x-one"), "1");
  EXPECT_EQ(seen[0].get("host"), "127.0.0.1:" + std::to_string(server.port()));
  // The length is computed from the body really sent: {"from":"caller"} is 17 bytes, not the 99
  // the caller claimed.
  EXPECT_EQ(seen[0].get("content-length"), "17");
  EXPECT_EQ(seen[0].get("connection"), "");
  EXPECT_EQ(seen[0].get("transfer-encoding"), "");
  EXPECT_EQ(seen[0].get("authorization"), "Bearer caller");
  EXPECT_EQ(seen[1].target, "/a?b=2&q=a%26b");
  EXPECT_EQ(seen[1].get("x-one"), "");
  EXPECT_EQ(seen[1].get("x-two"), "2");
  // Host appears exactly once although the list names it, so the caller's value was not added
  // beside the client's own.
  EXPECT_EQ(seen[1].all("host").size(), 1u);
}

// The two credential settings do not exclude each other: each adds its own Authorization header,
// Basic first. The Basic value is the base64 form of u:p.
TEST(Request, BasicAndBearerBothSent) {
  FakeServer server([](const SeenRequest&, Connection& c) { c.reply(200, "ok"); });
  auto r = get(server.url());
  r.user = "u";
  r.pass = "p";
  r.bearer_auth = "tok";
  ASSERT_TRUE(call(r));
  EXPECT_EQ(server.requests()[0].all("authorization"),
            (std::vector<std::string>{"Basic dTpw", "Bearer tok"}));
}

// Lower-case hex MD5, the form in which Digest hashes are joined and hashed again. MD5 gives 16
// bytes, which is the size of the buffer, so the text is 32 characters long.
std::string md5_hex(const std::string& s) {
  unsigned char d[16];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  // The high half of each byte comes first: 0x4b becomes 4 and then b. The inner += returns the
  // string, so both digits are appended in one statement.
  for (unsigned i = 0; i < n; ++i) (out += hex[d[i] >> 4]) += hex[d[i] & 15];
  return out;
}

// Reads one parameter from a Digest header, quoted or bare: uri="/p?q=1" gives /p?q=1 and
// nc=00000001 gives 00000001. A name that does not occur gives an empty string.
std::string param(const std::string& header, const std::string& name) {
  auto p = header.find(name + "=");
  if (p == std::string::npos) return {};
  p += name.size() + 1;
  if (header[p] == '"') return header.substr(p + 1, header.find('"', p + 1) - p - 1);
  // A bare value ends at a comma or a space. When it is the last thing in the header the search
  // finds nothing, and substr cuts the oversized count down to the rest of the string.
  return header.substr(p, header.find_first_of(", ", p) - p);
}

// The first request goes out without credentials, the 401 supplies realm and nonce, and the second
// request carries the computed answer. The fake repeats the calculation with the known password,
// so the client's hashing is checked independently of its own code.
TEST(Request, DigestAnswersTheChallenge) {
  FakeServer server([](const SeenRequest& req, Connection& c) {
    const auto auth = req.get("authorization");
    if (!auth.starts_with("Digest ")) {
      c.reply(
          401, "",
          {{"WWW-Authenticate", "Digest realm=\"r\", qop=\"auth\", nonce=\"n1\", algorithm=MD5"}});
      return;
    }
    const auto ha1 = md5_hex("alice:r:secret");
    // The hash uses the uri the client states in its header; whether that uri is the right one,
    // query included, is checked separately below.
    const auto ha2 = md5_hex(req.method + ":" + param(auth, "uri"));
    const auto expect =
        md5_hex(ha1 + ":n1:" + param(auth, "nc") + ":" + param(auth, "cnonce") + ":auth:" + ha2);
    if (param(auth, "response") == expect && param(auth, "uri") == "/p?q=1")
      c.reply(200, "{\"ok\":true}", {{"Content-Type", "application/json"}});
    else
      c.reply(403, "bad");
  });
  auto r = get(server.url("/p?q=1"));
  r.digest_auth_user = "alice";
  r.digest_auth_pass = "secret";
  auto out = call(r);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(text_of(out->at("status")), "200");
  EXPECT_EQ(text_of(out->at("body")), "{\"ok\":true}");
  // One request to fetch the challenge and one to answer it.
  EXPECT_EQ(server.requests().size(), 2u);

  // With Digest configured, a 401 that offers no challenge is an error and not a result with
  // status 401, because there is nothing to compute an answer from.
  FakeServer no_challenge([](const SeenRequest&, Connection& c) { c.reply(401, "no"); });
  r.url = no_challenge.url();
  auto missing = call(r);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "The header 'www-authenticate' is missing.");

  FakeServer basic_only([](const SeenRequest&, Connection& c) {
    c.reply(401, "denied", {{"WWW-Authenticate", "Basic realm=\"x\""}});
  });
  r.url = basic_only.url();
  auto not_digest = call(r);
  ASSERT_FALSE(not_digest);
  EXPECT_EQ(not_digest.error().message, "the www-authenticate challenge is not a Digest challenge");

  // A wrong password: the answer to the second request is the result.
  r.url = server.url("/p?q=1");
  r.digest_auth_pass = "wrong";
  auto refused = call(r);
  ASSERT_TRUE(refused) << refused.error().message;
  EXPECT_EQ(refused->at("status").as_int64(), 403);
  EXPECT_EQ(refused->at("body").as_string(), "bad");

  // A server that never asks for credentials gets a single request, and its first answer is the
  // result.
  FakeServer open([](const SeenRequest&, Connection& c) { c.reply(200, "fine"); });
  r.url = open.url();
  ASSERT_TRUE(call(r));
  EXPECT_EQ(open.requests().size(), 1u);
}

// Callers tell failures apart by kind, so each kind is provoked by a real condition: nobody
// listening, a server that never answers, and a URL that cannot be used.
TEST(Request, FailureClasses) {
  int port;
  {
    // The inner scope destroys the server before the call, which leaves a port number with no
    // listener behind it.
    FakeServer gone([](const SeenRequest&, Connection&) {});
    port = gone.port();
  }
  auto refused = call(get("http://127.0.0.1:" + std::to_string(port) + "/"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, FailureClass::Connect);

  // The handler refers to the server it is being passed to. That works because it runs only when a
  // request arrives, after construction has finished.
  FakeServer stall([&](const SeenRequest&, Connection& c) { c.hold(stall.stopping()); });
  auto r = get(stall.url());
  r.timeout = "300ms";
  auto timed_out = call(r);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind, FailureClass::Timeout);

  // The host contains a space and the port is above 65535. The failure is Other and not Connect,
  // as no connection could be tried.
  auto bad_url = call(get("http://exa mple.com:99999/"));
  ASSERT_FALSE(bad_url);
  EXPECT_EQ(bad_url.error().kind, FailureClass::Other);
}

// The fake picks the answer by path, and the content type, or a configured data_type, decides how
// the body is presented.
TEST(Response, BodiesByFormat) {
  FakeServer server([](const SeenRequest& req, Connection& c) {
    if (req.target == "/json") c.reply(500, "{\"e\":1}", {{"Content-Type", "application/json"}});
    if (req.target == "/ndjson")
      c.reply(200, "{\"a\":1}\n\nnope\n", {{"Content-Type", "application/x-ndjson"}});
    if (req.target == "/xml")
      c.reply(200, "<r><n>5</n></r>", {{"Content-Type", "application/xml"}});
    if (req.target == "/png") c.reply(200, std::string("\x89PNG\r\n\x1a\n\xff", 9));
    if (req.target == "/plain") c.reply(200, "[1]", {{"X-A", "1"}, {"x-a", "2"}});
    if (req.target == "/empty") c.reply(200, "", {{"Content-Type", "application/json"}});
    if (req.target == "/case") c.reply(200, "data: {}\n", {{"Content-Type", "Text/Event-Stream"}});
  });
  auto json = call(get(server.url("/json")));
  ASSERT_TRUE(json);
  // Status 500 still yields a full result. The headers are compared as text, so their order counts
  // too; {"e":1} is 7 bytes long.
  EXPECT_EQ(text_of(*json), R"({"status":500,"headers":{"content-type":"application/json",)"
                            R"("content-length":"7"},"body":{"e":1}})");
  auto nd = call(get(server.url("/ndjson")));
  ASSERT_FALSE(nd);
  EXPECT_TRUE(nd.error().message.starts_with("ndjson: line 3 did not parse: "))
      << nd.error().message;
  auto xml = call(get(server.url("/xml")));
  EXPECT_EQ(text_of(xml->at("body")), R"({"r":{"n":5}})");
  auto png = call(get(server.url("/png")));
  ASSERT_TRUE(png);
  // Binary content moves to base64_bytes and the body key is absent. Its nine bytes encode to
  // twelve characters without padding.
  EXPECT_FALSE(png->as_object().contains("body"));
  EXPECT_EQ(png->at("base64_bytes").as_string(), "iVBORw0KGgr/");
  auto r = get(server.url("/png"));
  r.data_type = config::DataType::Json;
  // Asking for JSON does not turn binary content into a parse failure; it still arrives as base64.
  EXPECT_TRUE(call(r)->as_object().contains("base64_bytes"));
  auto plain = call(get(server.url("/plain")));
  // Without a content type the text stays a string, hence the quotes around [1]; with data_type
  // Json below, the same bytes become an array.
  EXPECT_EQ(text_of(plain->at("body")), "\"[1]\"");
  // Names differing only in case are one header, stored in lower case; repeated values become an
  // array in the order received.
  EXPECT_EQ(text_of(plain->at("headers").at("x-a")), "[\"1\",\"2\"]");
  r = get(server.url("/plain"));
  r.data_type = config::DataType::Json;
  EXPECT_EQ(text_of(call(r)->at("body")), "[1]");
  // An empty body declared as JSON gives null instead of a parse error.
  EXPECT_TRUE(call(get(server.url("/empty")))->at("body").is_null());
  // Only the exact lower-case type is an event stream; `stream` does not make one.
  EXPECT_EQ(call(get(server.url("/case")))->at("body").as_string(), "data: {}\n");
  r = get(server.url("/json"));
  r.stream = true;
  EXPECT_EQ(text_of(call(r)->at("body")), "{\"e\":1}");
}

TEST(Response, LargeBodiesArriveWhole) {
  // Four MiB, 4194304 bytes, is far more than one read delivers, so the body has to be assembled
  // from many. The handler refers to this string, which is declared before the server and so
  // outlives it.
  const std::string big(4 << 20, 'x');
  FakeServer server([&](const SeenRequest&, Connection& c) {
    c.reply(200, big, {{"Content-Type", "text/plain"}});
  });
  for (int i = 0; i < 3; ++i) {
    auto r = get(server.url("/big"));
    r.timeout = "20s";
    auto out = call(r);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->at("body").as_string().size(), big.size());
  }
}

// The server echoes each path, so an answer handed to the wrong request would show up as a wrong
// body.
TEST(Response, ManyRequestsAtOnce) {
  FakeServer server([](const SeenRequest& req, Connection& c) {
    c.reply(200, req.target, {{"Content-Type", "text/plain"}});
  });
  auto& rt = testing::runtime();
  constexpr int kCount = 64;
  std::vector<std::future<HttpOutcome>> results;
  for (int i = 0; i < kCount; ++i) {
    // The promise is shared with the completion handler, which may run after this loop iteration
    // has ended.
    auto promise = std::make_shared<std::promise<HttpOutcome>>();
    results.push_back(promise->get_future());
    boost::asio::co_spawn(
        rt.ioc(), paginate_http(get(server.url("/n" + std::to_string(i))), {}),
        [promise](std::exception_ptr, HttpOutcome out) { promise->set_value(std::move(out)); });
  }
  for (int i = 0; i < kCount; ++i) {
    // Results are collected in starting order, whatever order the requests finish in.
    auto out = results[i].get();
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->at("body").as_string(), "/n" + std::to_string(i));
  }
}

// Requests one after the other keep to one kept-alive connection; after a burst of parallel
// requests has opened more, sequential ones still reuse what is open instead of connecting anew.
TEST(Response, ConnectionsAreReused) {
  FakeServer server([](const SeenRequest& req, Connection& c) { c.reply(200, req.target); });
  for (int i = 0; i < 1000; ++i) {
    auto out = call(get(server.url("/s" + std::to_string(i))));
    ASSERT_TRUE(out) << out.error().message;
    ASSERT_EQ(out->at("status").as_int64(), 200);
  }
  EXPECT_LE(server.accepted(), 2u);

  auto& rt = testing::runtime();
  std::vector<std::future<HttpOutcome>> burst;
  for (int i = 0; i < 32; ++i) {
    auto promise = std::make_shared<std::promise<HttpOutcome>>();
    burst.push_back(promise->get_future());
    boost::asio::co_spawn(
        rt.ioc(), paginate_http(get(server.url("/b")), {}),
        [promise](std::exception_ptr, HttpOutcome out) { promise->set_value(std::move(out)); });
  }
  // All burst requests must be complete before the connection count is read, or it could still
  // grow afterwards.
  for (auto& f : burst) ASSERT_TRUE(f.get());
  const std::size_t after_burst = server.accepted();
  // At most 2 connections from the sequential part plus one for each of the 32 parallel requests.
  EXPECT_LE(after_burst, 34u);
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(call(get(server.url("/t"))));
  EXPECT_EQ(server.accepted(), after_burst);
}

// Redirect bodies are dropped: the text of the 302 must not appear in the result.
TEST(Response, RedirectsAreFollowedAndOnlyTheFinalBodyKept) {
  FakeServer server([&](const SeenRequest& req, Connection& c) {
    if (req.target == "/old") return c.reply(302, "moved away", {{"Location", "/new"}});
    if (req.target.starts_with("/loop"))
      return c.reply(302, "again", {{"Location", "/loop" + std::to_string(req.target.size())}});
    c.reply(200, "final");
  });
  auto out = call(get(server.url("/old")));
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->at("body").as_string(), "final");
  auto loop = call(get(server.url("/loop")));
  ASSERT_FALSE(loop);
  EXPECT_EQ(server.requests().size(), 2u + 11u);  // ten redirects followed, the eleventh fails
}

// Three endings of the same two-event stream, chosen by path: a [DONE] marker on a connection left
// open, a plain close, and silence.
TEST(Response, EventStreamsAndTheIdleLimit) {
  FakeServer server([&](const SeenRequest& req, Connection& c) {
    // The head gives no content length, so the body lasts until the connection closes.
    c.send("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n");
    c.send("data: {\"id\":\"x\",\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n\n");
    c.send("data: {\"choices\":[{\"delta\":{\"content\":\"lo\"}}]}\n\n");
    if (req.target == "/done") c.send("data: [DONE]\n\n");
    // For /done the connection stays open after the marker, so the call can only finish in time by
    // stopping at [DONE] itself.
    if (req.target != "/end") c.hold(server.stopping());
    c.close_after = true;
  });
  std::vector<std::string> pieces;
  HttpCall c;
  c.listener = [&](std::string_view p) { pieces.emplace_back(p); };
  auto done = call(get(server.url("/done")), c);
  ASSERT_TRUE(done) << done.error().message;
  // The content pieces are joined into one message, Hel and lo making Hello, while the listener
  // still receives them one by one.
  EXPECT_EQ(done->at("body").at("choices").at(0).at("message").at("content").as_string(), "Hello");
  EXPECT_EQ(pieces, (std::vector<std::string>{"Hel", "lo"}));

  auto ended = call(get(server.url("/end")));
  ASSERT_TRUE(ended) << ended.error().message;
  // A close without [DONE] is a normal end, and the id from the first event is kept although the
  // second event has none.
  EXPECT_EQ(ended->at("body").at("id").as_string(), "x");

  auto r = get(server.url("/stall"));
  r.idle_timeout = "500ms";
  auto idle = call(r);
  ASSERT_FALSE(idle);
  // The message gives whole seconds, so a limit of 500ms reads as 0s.
  EXPECT_EQ(idle.error().message,
            "idle_timeout: no data for 0s (the connection was open but the server sent nothing)");
  // An idle limit that does not parse is no limit; the stream then ends with its body.
  r = get(server.url("/end"));
  r.idle_timeout = "soon";
  EXPECT_TRUE(call(r));
  // An expired idle limit is of kind Other, unlike the overall timeout, which has a kind of its
  // own.
  EXPECT_EQ(idle.error().kind, FailureClass::Other);
}

// A stream that is not a chat completion answers its events; what it keeps is held to the call's bound, so a stream of more events than that fails.
TEST(Response, OtherEventStreamsAnswerTheirEventsWithinTheBound) {
  FakeServer server([&](const SeenRequest& req, Connection& c) {
    c.send("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n");
    const int events = req.target == "/many" ? 200'000 : 2;
    for (int i = 0; i < events; ++i) {
      // The client gives up once its bound is passed, so a failed send ends the loop instead of
      // producing the remaining events for nobody.
      if (!c.send("id: " + std::to_string(i) + "\ndata: {}\n\n")) break;
    }
    c.close_after = true;
  });
  auto few = call(get(server.url("/few")));
  ASSERT_TRUE(few) << few.error().message;
  // Event ids stay strings, while data that parses as JSON is stored as a value.
  EXPECT_EQ(json::to_text(few->at("body")), R"([{"id":"0","data":{}},{"id":"1","data":{}}])");
  HttpCall bounded;
  // The 200000 events come to about 4 MB on the wire, well over this bound of 1048576 bytes.
  bounded.max_body_bytes = 1 << 20;
  auto many = call(get(server.url("/many")), std::move(bounded));
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().message, "answer body larger than 1048576 bytes");
  EXPECT_EQ(many.error().kind, FailureClass::BodyTooLarge);
}

// The fallback key fb is used only when neither the configuration nor the request supplies one. A
// key of blanks counts as absent, but a real key keeps its surrounding spaces.
TEST(Idempotency, KeyHeaderRules) {
  struct Case {
    std::optional<std::string> key, header;
    std::vector<std::pair<std::string, std::string>> existing;
    std::string name, value;
  };
  const Case cases[] = {
      {{}, {}, {}, "Idempotency-Key", "fb"},
      {"   ", {}, {}, "Idempotency-Key", "fb"},
      {" k ", {}, {}, "Idempotency-Key", " k "},
      {{}, {}, {{"IDEMPOTENCY-KEY", "mine"}}, "IDEMPOTENCY-KEY", "mine"},
      {{}, "X-Request-Id", {{"Idempotency-Key", "other"}}, "X-Request-Id", "fb"},
  };
  for (const auto& c : cases) {
    config::HttpRequest r{};
    r.idempotency = config::Idempotency{c.key, c.header};
    // Headers stay unset when a case has none, so the function has to create the map itself.
    if (!c.existing.empty()) r.headers.emplace(c.existing.begin(), c.existing.end());
    apply_idempotency_key(r, "fb");
    ASSERT_TRUE(r.headers);
    EXPECT_EQ(r.headers->at(c.name), c.value);
    // One header is added unless the request already has the one in question, in any letter case.
    // In the last case the existing header has a different name, so it stays and the total is two.
    EXPECT_EQ(r.headers->size(), c.existing.size() + (c.name == "IDEMPOTENCY-KEY" ? 0 : 1));
  }
  // Without an idempotency setting the request is left alone; not even an empty header map is
  // created.
  config::HttpRequest none{};
  apply_idempotency_key(none, "fb");
  EXPECT_FALSE(none.headers);
}

}  // namespace
}  // namespace corvane::http_client

namespace corvane::http_client {
namespace {

// A runtime that shuts down while a request waits must wind the exchange down cleanly.
TEST(Runtime, ShutdownWithARequestInFlight) {
  FakeServer stall([&](const SeenRequest&, Connection& c) { c.hold(stall.stopping()); });
  {
    // A private runtime is needed because the shared one is never destroyed. It is declared inside
    // the server's lifetime, so the server is still holding the connection when the runtime goes
    // away.
    testing::TestRuntime local;
    boost::asio::co_spawn(local.ioc(), paginate_http(get(stall.url()), HttpCall{}),
                          boost::asio::detached);
    // Waits up to 200 times 10 ms, about two seconds, for the request to arrive, so that shutdown
    // meets an exchange already waiting for its answer.
    for (int i = 0; i < 200 && stall.requests().empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(stall.requests().size(), 1u);
  }
  // Getting here is the result: leaving the block stopped the context, joined its thread or
  // threads and destroyed the suspended coroutine without a hang or a crash.
  SUCCEED();
}

}  // namespace
}  // namespace corvane::http_client

namespace corvane::http_client {
namespace {

// The request carries the trace context of the attempt that makes it. No tracer provider is
// installed here, so the request's span records nothing and passes the caller's context on as is.
TEST(Request, CarriesTheTraceContextOfTheCaller) {
  telemetry::install_trace_context_propagator();
  testing::FakeServer server(
      [](const testing::SeenRequest&, testing::Connection& c) { c.reply(200, "ok"); });
  telemetry::SpanContext parent;
  // Repeated bytes make the expected text easy to read: sixteen times 0x4b prints as 32 hex
  // digits, and the span id's bytes likewise as 16.
  parent.trace_id.fill(0x4b);
  parent.span_id.fill(0x1c);
  parent.trace_flags = telemetry::kSampledFlag;
  HttpCall with_parent;
  with_parent.trace_parent = parent;
  ASSERT_TRUE(testing::call(testing::get(server.url("/t")), with_parent));
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  const std::string traceparent = seen[0].get("traceparent");
  // Version, trace id, span id and flags with three dashes: 2 + 32 + 16 + 2 + 3 = 55 characters.
  // The first 36 end with the dash after the trace id, which is where the next two checks split
  // the value.
  ASSERT_EQ(traceparent.size(), 55u) << traceparent;
  EXPECT_EQ(traceparent.substr(0, 36), "00-4b4b4b4b4b4b4b4b4b4b4b4b4b4b4b4b-");
  // The span id is the caller's own, and 01 is the sampled flag carried through.
  EXPECT_EQ(traceparent.substr(36), "1c1c1c1c1c1c1c1c-01");
}

}  // namespace
}  // namespace corvane::http_client
