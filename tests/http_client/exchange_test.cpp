// How exchanges meet what servers do on the wire: redirects of every kind, credentials across
// hosts, connections a server closes, bodies without a length or in chunks, informational answers.
// The suite runs on a plain runtime and on a lane, so both roads answer the same.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <future>
#include <chrono>
#include <thread>
#include <memory>
#include <vector>

#include "core/base64.hpp"
#include "fake_server.hpp"
#include "support/peak_memory.hpp"
#include "http_client/fetch.hpp"
#include "core/uuid.hpp"
#include "http_client/plain_exchange.hpp"
#include "run_support.hpp"

namespace corvane::http_client {
namespace {

namespace bj = boost::json;
using testing::call;
using testing::Connection;
using testing::FakeServer;
using testing::get;
using testing::SeenRequest;

// Answers "/to/<status>" with that redirect to "/echo", and "/echo" with the request it saw.
void redirect_or_echo(const SeenRequest& req, Connection& c) {
  if (req.target.starts_with("/to/"))
    return c.reply(std::stoi(req.target.substr(4)), "redirect body", {{"Location", "/echo"}});
  c.reply(200, req.method + " " + req.body, {{"Content-Type", "text/plain"}});
}

TEST(Exchange, RedirectsChangeTheMethodAndBodyByTheirStatus) {
  FakeServer server(redirect_or_echo);
  struct Case {
    const char* method;
    int status;
    const char* seen;
  };
  const Case cases[] = {
      {"POST", 301, "GET "},         {"POST", 302, "GET "},         {"POST", 303, "GET "},
      {"POST", 307, "POST payload"}, {"POST", 308, "POST payload"}, {"PUT", 307, "PUT payload"},
      {"GET", 302, "GET "},
  };
  for (const auto& [method, status, seen] : cases) {
    auto r = get(server.url("/to/" + std::to_string(status)));
    r.method = method;
    if (std::string_view(method) != "GET") r.body = bj::value("payload");
    auto out = call(r);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->at("status").as_int64(), 200) << method << " " << status;
    EXPECT_EQ(out->at("body").as_string(), seen) << method << " " << status;
  }
  // Not followed when the caller says so: the redirect itself is the answer.
  FetchRequest own_request;
  own_request.url = server.url("/to/302");
  auto own = testing::runtime().run(fetch(own_request));
  ASSERT_TRUE(own) << own.error().message;
  EXPECT_EQ(own->status, 302);
  EXPECT_EQ(own->body, "redirect body");
}

// A body past the caller's bound fails as too large, with the bound in its message; a body of
// exactly the bound is the answer.
TEST(Exchange, AFetchedBodyPastItsBoundFailsAsTooLarge) {
  FakeServer server([](const SeenRequest&, Connection& c) { c.reply(200, "twelve bytes"); });
  FetchRequest request;
  request.url = server.url("/");
  request.max_body = 11;
  auto over = testing::runtime().run(fetch(request));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, FailureClass::BodyTooLarge);
  EXPECT_EQ(over.error().message, "answer body larger than 11 bytes");
  request.max_body = 12;
  auto at_bound = testing::runtime().run(fetch(request));
  ASSERT_TRUE(at_bound) << at_bound.error().message;
  EXPECT_EQ(at_bound->body, "twelve bytes");
}

TEST(Exchange, CredentialsStayWithTheHostTheyWereGivenFor) {
  FakeServer other([](const SeenRequest&, Connection& c) { c.reply(200, "there"); });
  FakeServer home([&](const SeenRequest& req, Connection& c) {
    if (req.target == "/away") return c.reply(302, "", {{"Location", other.url("/landed")}});
    if (req.target == "/near") return c.reply(302, "", {{"Location", "/here"}});
    c.reply(200, "here");
  });
  for (const char* path : {"/away", "/near"}) {
    auto r = get(home.url(path));
    r.headers.emplace();
    r.headers->emplace("Authorization", "Bearer secret");
    r.headers->emplace("Cookie", "session=1");
    r.headers->emplace("X-Kept", "yes");
    auto out = call(r);
    ASSERT_TRUE(out) << out.error().message;
  }
  const auto landed = other.requests();
  ASSERT_EQ(landed.size(), 1u);
  EXPECT_EQ(landed[0].get("authorization"), "");
  EXPECT_EQ(landed[0].get("cookie"), "");
  EXPECT_EQ(landed[0].get("x-kept"), "yes");
  const auto seen = home.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].target, "/here");
  EXPECT_EQ(seen[2].get("authorization"), "Bearer secret");
  EXPECT_EQ(seen[2].get("cookie"), "session=1");
}

// A redirect to where the plain road does not go (credentials in the URL) ends on the other one.
TEST(Exchange, ARedirectTheLibraryRoadTakesOverStillArrives) {
  FakeServer server([&](const SeenRequest& req, Connection& c) {
    if (req.target == "/start") {
      const std::string there =
          "http://user:pw@127.0.0.1:" + std::to_string(server.port()) + "/final";
      return c.reply(307, "", {{"Location", there}});
    }
    c.reply(200, req.method + " " + req.body + " " + req.get("authorization"));
  });
  auto r = get(server.url("/start"));
  r.method = "POST";
  r.body = bj::value("b");
  auto out = call(r);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->at("body").as_string(), "POST b Basic dXNlcjpwdw==");
}

TEST(Exchange, ServersThatCloseOrFrameBodiesTheirOwnWay) {
  FakeServer server([](const SeenRequest& req, Connection& c) {
    if (req.target == "/silent-close") {
      // Kept alive by its words, closed in fact: the next request needs a new connection.
      c.reply(200, "once");
      c.close_after = true;
    } else if (req.target == "/chunked") {
      c.send(
          "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: text/plain\r\n\r\n"
          "3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n");
    } else if (req.target == "/until-close") {
      c.send("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nto the end");
      c.close_after = true;
    } else if (req.target == "/hints") {
      c.send("HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n");
      c.reply(200, "after hints", {{"Content-Type", "text/plain"}});
    } else if (req.method == "HEAD") {
      c.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
    } else {
      c.reply(200, "");
    }
  });
  for (int i = 0; i < 3; ++i) {
    auto out = call(get(server.url("/silent-close")));
    ASSERT_TRUE(out) << i << ": " << out.error().message;
  }
  // Several such connections kept at once (a burst), each taken again at once: the request
  // that finds its connection closed is sent once more on a new one, not on the next closed one.
  for (int round = 0; round < 2; ++round) {
    std::vector<std::future<HttpOutcome>> burst;
    for (int i = 0; i < 8; ++i) {
      auto promise = std::make_shared<std::promise<HttpOutcome>>();
      burst.push_back(promise->get_future());
      boost::asio::co_spawn(
          testing::runtime().ioc(), paginate_http(get(server.url("/silent-close")), {}),
          [promise](std::exception_ptr, HttpOutcome out) { promise->set_value(std::move(out)); });
    }
    for (auto& f : burst) {
      auto out = f.get();
      ASSERT_TRUE(out) << round << ": " << out.error().message;
    }
  }
  const std::pair<const char*, const char*> bodies[] = {
      {"/chunked", "abcdefg"}, {"/until-close", "to the end"}, {"/hints", "after hints"}};
  for (const auto& [path, body] : bodies) {
    auto out = call(get(server.url(path)));
    ASSERT_TRUE(out) << path << ": " << out.error().message;
    EXPECT_EQ(out->at("status").as_int64(), 200) << path;
    EXPECT_EQ(out->at("body").as_string(), body) << path;
  }
  auto r = get(server.url("/head"));
  r.method = "HEAD";
  r.timeout = "5s";
  auto head = call(r);
  ASSERT_TRUE(head) << head.error().message;
  EXPECT_EQ(head->at("status").as_int64(), 200);
  // The connection of a HEAD answer serves the next request.
  const auto before = server.accepted();
  ASSERT_TRUE(call(get(server.url("/plain"))));
  EXPECT_EQ(server.accepted(), before);
}

// The client asks for no content coding and decodes none: a compressed answer (a small one here,
// a bomb as well) is handed over as the bytes that were sent, so it never inflates in this node.
TEST(Exchange, AnAnswersContentCodingIsNeverDecoded) {
  const std::string gzip("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xab\x56\x4a\x54\xb2\x32\xac"
                         "\x05\x00\xaf\xac\x1b\x56\x07\x00\x00\x00",
                         27);  // {"a":1}
  FakeServer server([&](const SeenRequest&, Connection& c) {
    c.reply(200, gzip, {{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}});
  });
  auto out = call(get(server.url("/packed")));
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->at("status").as_int64(), 200);
  ASSERT_TRUE(out->as_object().contains("base64_bytes")) << bj::serialize(*out);
  EXPECT_EQ(out->at("base64_bytes").as_string(), base64::encode(gzip));
}

TEST(Exchange, AnAnswerCutShortFails) {
  FakeServer server([](const SeenRequest& req, Connection& c) {
    if (req.target == "/short")
      c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this");
    else if (req.target == "/nothing")
      ;
    else
      c.send("garbage\r\n\r\n");
    c.close_after = true;
  });
  for (const char* path : {"/short", "/nothing", "/garbage"}) {
    auto out = call(get(server.url(path)));
    ASSERT_FALSE(out) << path;
    EXPECT_EQ(out.error().kind, FailureClass::Other) << path << ": " << out.error().message;
  }
}

// Answers whose framing never ends: an endless head, a chunk-size line with an endless
// extension, an endless trailer section, an event stream's line without its line end, and a
// body without end, close-delimited or in chunks. The server sends each for up to 10 s; the call fails (on the plain road with what was too long; libcurl skips extensions,
// so there the call runs into its time-out) and the client's peak memory grows by less than
// 100 MB.
TEST(Exchange, AnswersWhoseFramingNeverEndsFailWithinBounds) {
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string path, start;
    std::string failure;
    bool both_roads;  // else the failure is the plain road's
    std::string unit = {};  // sent over and over; 64 KiB of "v" when empty
  };
  const std::string too_long_chunk =
      "Recv failure: a chunk line or the trailer section is longer than 307200 bytes";
  const Case cases[] = {
      {"/head", "HTTP/1.1 200 OK\r\nX-Header: ", "Too large response headers", false},
      {"/extension", chunked + "5;name=", too_long_chunk, false},
      {"/trailer", chunked + "5\r\nhello\r\n0\r\nX-Trailer: ", too_long_chunk, false},
      {"/event-line",
       "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\ndata: ",
       "stream: an event line is longer than 1048576 bytes", true},
      // A body without end is held to the call's bound (1 MiB here), on either road.
      {"/body", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n",
       "answer body larger than 1048576 bytes", true},
      {"/chunks", chunked + "10000\r\n", "answer body larger than 1048576 bytes", true,
       std::string(65'536, 'v') + "\r\n10000\r\n"},
  };
  FakeServer server([&](const SeenRequest& req, Connection& c) {
    const std::string endless(65'536, 'v');
    for (const auto& k : cases) {
      if (req.target != k.path) continue;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      for (bool open = c.send(k.start); open && std::chrono::steady_clock::now() < until;) {
        open = c.send(k.unit.empty() ? endless : k.unit);
      }
    }
    c.close_after = true;
  });
  const long peak_before = corvane::testing::own_peak_memory_kb();
  for (const auto& k : cases) {
    auto r = get(server.url(k.path));
    r.timeout = "3s";
    HttpCall bounded;
    bounded.max_body_bytes = 1 << 20;
    auto out = call(r, std::move(bounded));
    ASSERT_FALSE(out) << k.path;
    if (k.both_roads || testing::TestRuntime::on_a_lane()) {
      EXPECT_EQ(out.error().message, k.failure) << k.path;
    }
    if (k.failure.starts_with("answer body")) {
      EXPECT_EQ(out.error().kind, FailureClass::BodyTooLarge) << k.path;
    }
  }
  const long growth_kb = corvane::testing::own_peak_memory_kb() - peak_before;
  EXPECT_LT(growth_kb, 100 * 1024) << "peak memory grew by " << growth_kb << " kB";
}

// On a lane an answer leaves its connection in the lane's pool unless the server ends it.
// A caller's interrupt ends a call that waits on its peer at once, with the throw of a cancelled
// wait, on either road; one given before the call starts ends it at its first step.
TEST(Exchange, ACallersInterruptEndsTheCallAtOnce) {
  FakeServer server([&](const SeenRequest&, Connection& c) { c.hold(server.stopping()); });
  auto& ioc = testing::runtime().ioc();
  for (const bool before : {false, true}) {
    CallInterrupt stop;
    HttpCall call;
    call.interrupt = &stop;
    std::promise<std::exception_ptr> ended;
    auto outcome = ended.get_future();
    boost::asio::post(ioc, [&] {
      if (before) stop.interrupt();
      boost::asio::co_spawn(ioc, paginate_http(get(server.url("/wait")), call),
                            [&](std::exception_ptr e, HttpOutcome) { ended.set_value(e); });
    });
    if (!before) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      boost::asio::post(ioc, [&] { stop.interrupt(); });
    }
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(10)), std::future_status::ready) << before;
    const auto failure = outcome.get();
    ASSERT_TRUE(failure) << before;
    try {
      std::rethrow_exception(failure);
    } catch (const boost::system::system_error& e) {
      EXPECT_EQ(e.code(), boost::asio::error::operation_aborted) << before;
    }
  }
}

TEST(Exchange, TheLanePoolKeepsWhatBothSidesKeep) {
  if (!testing::TestRuntime::on_a_lane()) GTEST_SKIP() << "the pool belongs to lanes";
  FakeServer server([](const SeenRequest& req, Connection& c) {
    if (req.target == "/close") return c.reply(200, "", {{"Connection", "close"}});
    c.reply(200, "");
  });
  auto& ioc = testing::runtime().ioc();
  const auto idle = [&] {
    std::promise<std::size_t> count;
    boost::asio::post(ioc, [&] { count.set_value(detail::plain_idle_connections(ioc)); });
    return count.get_future().get();
  };
  const auto before = idle();
  ASSERT_TRUE(call(get(server.url("/keep"))));
  EXPECT_EQ(idle(), before + 1);
  ASSERT_TRUE(call(get(server.url("/close"))));
  EXPECT_EQ(idle(), before);
}

// An organization's kept-alive connections are its own, on either road: another owner's call
// to the same server opens one of its own, and neither takes or pushes out the other's. On a
// lane an organization keeps at most its share of idle connections.
TEST(Exchange, EachOwnersConnectionsAreItsOwn) {
  FakeServer server([](const SeenRequest&, Connection& c) { c.reply(200, "ok"); });
  const auto a = Owner::organization(new_uuid_v4());
  const auto b = Owner::organization(new_uuid_v4());
  auto as = [](const Owner& owner) {
    HttpCall c;
    c.owner = owner;
    return c;
  };
  ASSERT_TRUE(call(get(server.url("/b")), as(b)));
  ASSERT_EQ(server.accepted(), 1u);
  ASSERT_TRUE(call(get(server.url("/a")), as(a)));
  EXPECT_EQ(server.accepted(), 2u) << "A's call took B's connection";
  ASSERT_TRUE(call(get(server.url("/a")), as(a)));
  ASSERT_TRUE(call(get(server.url("/b")), as(b)));
  EXPECT_EQ(server.accepted(), 2u) << "each kept its own";

  if (!testing::TestRuntime::on_a_lane()) return;
  auto& ioc = testing::runtime().ioc();
  FakeServer held([&](const SeenRequest&, Connection& c) { c.reply(200, "ok"); });
  std::vector<std::future<HttpOutcome>> burst;
  std::promise<void> started;
  // All at once on the lane, so that each opens a connection of its own.
  boost::asio::post(ioc, [&] {
    for (std::size_t i = 0; i < detail::kOwnerIdleConnections + 8; ++i) {
      auto promise = std::make_shared<std::promise<HttpOutcome>>();
      burst.push_back(promise->get_future());
      boost::asio::co_spawn(
          ioc, paginate_http(get(held.url("/a")), as(a)),
          [promise](std::exception_ptr, HttpOutcome out) { promise->set_value(std::move(out)); });
    }
    started.set_value();
  });
  started.get_future().wait();
  for (auto& f : burst) ASSERT_TRUE(f.get());
  std::promise<std::size_t> kept;
  boost::asio::post(ioc, [&] { kept.set_value(detail::plain_idle_connections(ioc, a)); });
  EXPECT_EQ(kept.get_future().get(), detail::kOwnerIdleConnections);
  ASSERT_TRUE(call(get(server.url("/b")), as(b)));
  EXPECT_EQ(server.accepted(), 2u) << "B's connection outlived A's burst";
}

}  // namespace
}  // namespace corvane::http_client
