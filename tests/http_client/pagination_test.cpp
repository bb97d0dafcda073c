// The page loop against loopback fakes: page numbers, cursors, next links and Link headers, the
// stop rules, the page cap and where credentials may go.

#include "http_client/pagination.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json/parse.hpp>

#include "core/json_write.hpp"
#include "fake_server.hpp"
#include "run_support.hpp"

namespace corvane::http_client {
namespace {

namespace bj = boost::json;
using testing::call;
using testing::Connection;
using testing::FakeServer;
using testing::get;
using testing::SeenRequest;

// Serialized JSON is what the tests compare, so strings keep their quotes: a status reads 200, a
// header value "application/json" with the quotes included.
std::string text_of(const bj::value& v) { return json::to_text(v); }

// The header list is taken by value, so the JSON content type can be appended after whatever the
// caller passes, such as a Link header.
void reply_json(Connection& c, const std::string& body, int status = 200,
                std::vector<std::pair<std::string, std::string>> headers = {}) {
  headers.emplace_back("Content-Type", "application/json");
  c.reply(status, body, headers);
}

// Finds the first `name=` anywhere in the target and returns the text up to the next `&`, still
// percent-encoded; an absent parameter gives an empty string. With "/l?page=2&limit=10" and "page"
// it returns "2". The match is not anchored to `?` or `&`, so a test must pick a name that ends no
// earlier parameter.
std::string query_value(const std::string& target, const std::string& name) {
  auto p = target.find(name + "=");
  if (p == std::string::npos) return {};
  p += name.size() + 1;
  // When no `&` follows, `find` gives npos and the length becomes huge; `substr` clamps it to the
  // end of the target, so the last parameter works too.
  return target.substr(p, target.find('&', p) - p);
}

// Tests compare this list as a whole, which checks the number and the order of the requests
// together with their text.
std::vector<std::string> targets(FakeServer& s) {
  std::vector<std::string> out;
  for (const auto& r : s.requests()) out.push_back(r.target);
  return out;
}

config::HttpRequest paged(std::string url, config::Pagination p) {
  auto r = get(std::move(url));
  r.pagination = std::move(p);
  return r;
}

// The separators have to stay valid: dropping the sole parameter drops the `?` as well, dropping
// the first of two keeps the `?` and loses the `&`, and a URL without a query comes back as it
// was.
TEST(StripPageParams, RemovesOnlyPlaceholderParameters) {
  EXPECT_EQ(strip_page_params("http://h/p?a=1&cursor=${page}"), "http://h/p?a=1");
  EXPECT_EQ(strip_page_params("http://h/p?cursor=${page}"), "http://h/p");
  EXPECT_EQ(strip_page_params("http://h/p?cursor=${page}&b=2"), "http://h/p?b=2");
  EXPECT_EQ(strip_page_params("http://h/p"), "http://h/p");
}

// Drives one step of the loop without a server. A true result means another page is due and `url`
// now holds its address. The state `s` carries over from call to call, so each group of rules
// starts again from `base`.
TEST(AdvancePagination, StopRulesAndLinkHeaders) {
  // Shapes a page as the loop sees it: status, headers under lower-case names, parsed body.
  // Without a link the headers object is empty, so only the body can lead to another page.
  auto page = [](const char* body, const char* link = nullptr) {
    bj::object p;
    p["status"] = 200;
    bj::object h;
    if (link) h["link"] = link;
    p["headers"] = std::move(h);
    p["body"] = bj::parse(body);
    return bj::value(std::move(p));
  };
  config::Pagination base{};
  base.increment = 1;
  base.page_start = 1;
  std::string url = "u";
  auto s = base;
  // Pins that a link whose `rel` comes after another parameter is not followed, while in the next
  // header the entry with `rel` directly behind its URL is taken and the "prev" entry before it is
  // passed over.
  EXPECT_FALSE(advance_pagination(page("{}", "<http://n>; title=\"x\"; rel=\"next\""), s, url));
  EXPECT_TRUE(
      advance_pagination(page("{}", "<http://a>; rel=\"prev\", <http://n>; rel=\"next\""), s, url));
  EXPECT_EQ(url, "http://n");

  // Numeric cursors and empty ones stop; page_next_key sets the page number.
  s = base;
  // The template with its placeholder stays in `original_url`; the next address is filled in from
  // there, not from the `url` of the page before.
  s.original_url = "http://h/?c=${page}";
  s.next_cursor_key = "c";
  EXPECT_FALSE(advance_pagination(page("{\"c\":5}"), s, url));
  EXPECT_FALSE(advance_pagination(page("{\"c\":\"\"}"), s, url));
  s = base;
  // The body's 7 and 25 fill both placeholders and are kept in the state, which the next call
  // depends on.
  s.original_url = "http://h/?p=${page}&l=${limit}";
  s.page_next_key = "next";
  s.page_limit_key = "size";
  EXPECT_TRUE(advance_pagination(page("{\"next\":7,\"size\":25}"), s, url));
  EXPECT_EQ(url, "http://h/?p=7&l=25");
  // This body names neither key, so the number moves on by `increment`, from 7 to 8, and the limit
  // of 25 learned from the page before still applies.
  EXPECT_TRUE(advance_pagination(page("{}"), s, url));
  EXPECT_EQ(url, "http://h/?p=8&l=25");
  // max_pages_key replaces max_pages and stops once reached.
  s.no_pages = 4;
  s.max_pages_key = "total";
  EXPECT_FALSE(advance_pagination(page("{\"total\":4}"), s, url));
  EXPECT_EQ(s.max_pages, 4);
  // A last cursor equal to the new cursor stops.
  s = base;
  s.original_url = "http://h/?c=${page}";
  s.next_cursor_key = "c";
  s.max_cursor_key = "last";
  EXPECT_FALSE(advance_pagination(page("{\"c\":\"z\",\"last\":\"z\"}"), s, url));
}

// The server puts the page number it was asked for in its answer, so the merged body shows which
// pages were fetched and in what order. Array bodies are joined into one flat array.
TEST(Pagination, PageNumbersWithMaxPagesAndLimits) {
  FakeServer server([](const SeenRequest& req, Connection& c) {
    reply_json(c, "[\"p" + query_value(req.target, "page") + "\"]");
  });
  config::Pagination p{};
  p.increment = 1;
  p.page_start = 1;
  p.max_pages = 3;
  p.page_limit = 10;
  auto out = call(paged(server.url("/l?page=${page}&limit=${limit}"), p));
  ASSERT_TRUE(out) << out.error().message;
  // Starting at 1 with a maximum of 3, the loop ends after page 3; a fourth request would make
  // this list differ.
  EXPECT_EQ(targets(server), (std::vector<std::string>{"/l?page=1&limit=10", "/l?page=2&limit=10",
                                                       "/l?page=3&limit=10"}));
  EXPECT_EQ(text_of(out->at("body")), "[\"p1\",\"p2\",\"p3\"]");
  EXPECT_EQ(text_of(out->at("status")), "200");
}

// A page answered with a status the call does not accept fails the whole call, first page or
// later, with the words an unpaged call's answer would get and the page's number; the pages
// before it are not returned, and the failing page's answer stays with the failure. A status the
// call accepts outside 2xx (304, or one `expect_status` names) is data: its page adds no items,
// and a merge without any collected page keeps the status that came, never a made-up 200. Every
// mode asks each page so.
TEST(Pagination, APageOutsideTheAcceptedStatusesFailsTheCall) {
  // `requests` is the number of pages the server must have seen, which shows that nothing is asked
  // after a page that failed the call.
  struct Case {
    const char* why;
    int failing_page;  // answered 500 (or `status`)
    int status;
    std::optional<config::StatusExpectation> expect;
    std::optional<std::string> error;  // none: the call succeeds
    const char* body;                  // the merged items of a call that succeeds
    std::size_t requests;
  };
  // A matcher is either a class of statuses given as text or one exact number; together these
  // accept each 2xx and 404.
  const config::StatusExpectation with_404(
      std::vector<config::StatusMatcher>{std::string("2xx"), std::uint16_t{404}});
  // In the last case page 2 is answered 404, which is accepted but adds nothing, and the loop
  // still goes on to page 3: three requests, with the items of pages 1 and 3. In the third case
  // pages 1 and 2 pass and page 3 fails, so three requests as well.
  const Case cases[] = {
      {"a later page", 2, 500, std::nullopt, "page 2: http status 500 (expected 2xx or 304)", "",
       2},
      {"the first page", 1, 500, std::nullopt, "page 1: http status 500 (expected 2xx or 304)",
       "", 1},
      {"outside a declared expectation", 3, 500, with_404,
       "page 3: http status 500 (outside expect_status)", "", 3},
      {"a status the expectation names", 2, 404, with_404, std::nullopt, "[\"p1\",\"p3\"]", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    FakeServer server([&](const SeenRequest& req, Connection& conn) {
      const auto page = query_value(req.target, "page");
      if (page == std::to_string(c.failing_page))
        return reply_json(conn, "{\"err\":" + page + "}", c.status);
      reply_json(conn, "[\"p" + page + "\"]");
    });
    config::Pagination p{};
    p.increment = 1;
    p.page_start = 1;
    p.max_pages = 3;
    auto request = paged(server.url("/l?page=${page}"), p);
    request.expect_status = c.expect;
    auto out = call(request);
    // Checked ahead of the branch below, so it covers the calls that succeed as well as those that
    // fail.
    EXPECT_EQ(server.requests().size(), c.requests);
    if (!c.error) {
      ASSERT_TRUE(out) << out.error().message;
      EXPECT_EQ(text_of(out->at("body")), c.body);
      continue;
    }
    ASSERT_FALSE(out) << text_of(*out);
    EXPECT_EQ(out.error().message, *c.error);
    EXPECT_EQ(out.error().kind, FailureClass::Other);
    // Has to be a fatal check, since the lines after it dereference the answer.
    ASSERT_TRUE(out.error().answer);
    EXPECT_EQ(text_of(out.error().answer->at("status")), std::to_string(c.status));
    EXPECT_EQ(text_of(out.error().answer->at("body")),
              "{\"err\":" + std::to_string(c.failing_page) + "}");
  }

  // A cursor and a next link ask each page alike: their second page answered 500 fails the call.
  for (const bool by_cursor : {true, false}) {
    SCOPED_TRACE(by_cursor ? "a cursor" : "a next link");
    // One handler serves both modes: the value "/second" arrives either inside the cursor
    // parameter or as the path itself, and the search for "second" finds it in both. The first
    // target, "/c" or "/l", does not contain it.
    FakeServer server([](const SeenRequest& req, Connection& conn) {
      if (req.target.find("second") != std::string::npos)
        return reply_json(conn, "{\"err\":2}", 500);
      reply_json(conn, "{\"next\":\"/second\",\"v\":[1]}");
    });
    config::Pagination p{};
    p.increment = 1;
    p.page_start = 1;
    if (by_cursor) {
      p.next_cursor_key = "next";
    } else {
      p.next_link_key = "next";
      // The body's link is a bare path, so the host to ask has to come from the configuration.
      p.next_link_host = "http://127.0.0.1:" + std::to_string(server.port());
    }
    auto out = call(paged(server.url(by_cursor ? "/c?cursor=${page}" : "/l"), p));
    EXPECT_EQ(server.requests().size(), 2u);
    ASSERT_FALSE(out) << text_of(*out);
    EXPECT_EQ(out.error().message, "page 2: http status 500 (expected 2xx or 304)");
  }

  // The only page, accepted but not 2xx: its status and headers, and no items.
  FakeServer only([](const SeenRequest&, Connection& conn) { reply_json(conn, "{}", 404); });
  config::Pagination p{};
  p.increment = 1;
  p.page_start = 1;
  p.max_pages = 1;
  auto request = paged(only.url("/l?page=${page}"), p);
  request.expect_status = with_404;
  auto out = call(request);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(text_of(out->at("status")), "404");
  // Even with no items the merge yields an array; the object the server sent with its 404 does not
  // appear in it.
  EXPECT_EQ(text_of(out->at("body")), "[]");
  EXPECT_EQ(text_of(out->at("headers").at("content-type")), "\"application/json\"");

  // The caller's own rule decides, as it decides for an unpaged answer.
  HttpCall rule;
  // A returned text refuses the page and becomes the message behind the page's number; nullopt
  // accepts it. The request still lists 404 in `expect_status`, so the failure below shows that
  // this rule overrides the list.
  rule.page_refusal = [](const bj::value& page) -> std::optional<std::string> {
    if (page.at("status") == 404) return std::string("not found, by the caller's rule");
    return std::nullopt;
  };
  auto ruled = call(request, std::move(rule));
  ASSERT_FALSE(ruled);
  EXPECT_EQ(ruled.error().message, "page 1: not found, by the caller's rule");
}

// No `max_pages` is set: the empty list on page 3 is what ends the loop, hence three requests but
// two items. The merged items sit under one member called "d.list", not under nested objects.
TEST(Pagination, PayloadKeyStopsAndNestedPathNamesTheMember) {
  FakeServer server([](const SeenRequest& req, Connection& c) {
    const auto page = query_value(req.target, "p");
    reply_json(c, page == "3" ? "{\"d\":{\"list\":[]}}" : "{\"d\":{\"list\":[" + page + "]}}");
  });
  config::Pagination p{};
  p.increment = 1;
  p.page_start = 1;
  p.payload_key = "d.list";
  auto out = call(paged(server.url("/x?p=${page}"), p));
  ASSERT_TRUE(out);
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(text_of(out->at("body")), "{\"d.list\":[1,2]}");
}

// The first request goes out without the cursor parameter, as there is no cursor yet. The second
// page hands out "z", and the page fetched with "z" hands out "z" again, which ends the loop after
// three pages.
TEST(Pagination, CursorsAreEncodedAndRepeatsStop) {
  FakeServer server([](const SeenRequest& req, Connection& c) {
    const auto cursor = query_value(req.target, "cursor");
    if (cursor.empty()) return reply_json(c, "{\"next\":\"a b&admin=1\",\"v\":[1]}");
    // The comparison is with the encoded form because `query_value` does not decode. Encoding
    // keeps the `&` inside the cursor, so "admin=1" cannot become a parameter of its own.
    if (cursor == "a%20b%26admin%3D1") return reply_json(c, "{\"next\":\"z\",\"v\":[2]}");
    reply_json(c, "{\"next\":\"z\",\"v\":[3]}");
  });
  config::Pagination p{};
  p.increment = 1;
  p.page_start = 1;
  p.next_cursor_key = "next";
  auto out = call(paged(server.url("/c?a=1&cursor=${page}"), p));
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(targets(server), (std::vector<std::string>{"/c?a=1", "/c?a=1&cursor=a%20b%26admin%3D1",
                                                       "/c?a=1&cursor=z"}));
  EXPECT_EQ(text_of(out->at("body")),
            "[{\"next\":\"a b&admin=1\",\"v\":[1]},{\"next\":\"z\",\"v\":[2]},"
            "{\"next\":\"z\",\"v\":[3]}]");
}

TEST(Pagination, NextLinksAndLinkHeadersWithMaxPages) {
  // Numbers the answers across both runs; atomic because the handler need not run on the test's
  // thread.
  std::atomic<int> n{0};
  FakeServer server([&](const SeenRequest& req, Connection& c) {
    const int i = ++n;
    if (req.target.starts_with("/body"))
      return reply_json(
          c, "{\"next\":\"/body?n=" + std::to_string(i) + "\",\"i\":" + std::to_string(i) + "}");
    // The "prev" entry comes first and points elsewhere, so following the first link of the header
    // would leave this server.
    reply_json(c, "[" + std::to_string(i) + "]", 200,
               {{"Link", "<http://x/prev>; rel=\"prev\", <" + std::string("http://127.0.0.1:") +
                             std::to_string(server.port()) + "/hdr?n=" + std::to_string(i) +
                             ">; rel=\"next\""}});
  });
  config::Pagination p{};
  p.increment = 1;
  p.page_start = 1;
  p.max_pages = 3;
  p.next_link_key = "next";
  p.next_link_host = "http://127.0.0.1:" + std::to_string(server.port());
  auto body = call(paged(server.url("/body"), p));
  ASSERT_TRUE(body) << body.error().message;
  EXPECT_EQ(server.requests().size(), 4u);  // the counter starts at 0 without ${page}
  EXPECT_EQ(text_of(body->at("body")),
            "[{\"next\":\"/body?n=1\",\"i\":1},{\"next\":\"/body?n=2\",\"i\":2},"
            "{\"next\":\"/body?n=3\",\"i\":3},{\"next\":\"/body?n=4\",\"i\":4}]");
  // The header run shares the counter and expects its bodies to begin at 1 again. Its URL has no
  // `${page}` either, so a maximum of 2 gives three pages.
  n = 0;
  config::Pagination h{};
  h.increment = 1;
  h.page_start = 1;
  h.max_pages = 2;
  auto hdr = call(paged(server.url("/hdr"), h));
  ASSERT_TRUE(hdr);
  EXPECT_EQ(text_of(hdr->at("body")), "[1,2,3]");
}

// With no page placeholder, no next key and no Link header, one request is made. `${limit}` stays
// in the target as written because no limit is configured, and the lone object is still wrapped in
// an array.
TEST(Pagination, NothingToFollowStillMerges) {
  FakeServer server([](const SeenRequest&, Connection& c) { reply_json(c, "{\"a\":1}"); });
  config::Pagination p{};
  p.increment = 1;
  p.page_start = 1;
  auto out = call(paged(server.url("/one?limit=${limit}"), p));
  ASSERT_TRUE(out);
  EXPECT_EQ(targets(server), (std::vector<std::string>{"/one?limit=${limit}"}));
  EXPECT_EQ(text_of(out->at("body")), "[{\"a\":1}]");
}

// Pages that are never empty and no `max_pages` leave the cap as the only stop. Reaching it fails
// the call instead of returning the items gathered, and page 1001 is never asked.
TEST(Pagination, StopsAtTheThousandPageCap) {
  FakeServer server([](const SeenRequest&, Connection& c) { reply_json(c, "[1]"); });
  config::Pagination p{};
  p.increment = 1;
  p.page_start = 1;
  auto out = call(paged(server.url("/n?p=${page}"), p));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "Pagination exceeded maximum pages (1000)");
  EXPECT_EQ(out.error().kind, FailureClass::Other);
  EXPECT_EQ(server.requests().size(), 1000u);
}

TEST(Pagination, CredentialsStayWithTheConfiguredHost) {
  FakeServer other([](const SeenRequest&, Connection& c) { reply_json(c, "{\"done\":true}"); });
  // The handler refers to `home` itself, which is fine as it runs only once a request arrives.
  // `other` is declared first so that it outlives the handler using it.
  FakeServer home([&](const SeenRequest& req, Connection& c) {
    // The chain is "/start", then "/second" on the same server, then "/away" on the other one,
    // whose answer has no next link and so ends the loop.
    if (req.target.starts_with("/start"))
      return reply_json(c, "{\"next\":\"" + home.url("/second") + "\"}");
    reply_json(c, "{\"next\":\"" + other.url("/away") + "\"}");
  });
  config::Pagination p{};
  p.increment = 1;
  p.page_start = 1;
  p.next_link_key = "next";
  // "${limit}" is no valid URL text; the configured URL still carries the credentials.
  auto r = paged(home.url("/start?l=${limit}"), p);
  r.bearer_auth = "secret";
  r.user = "u";
  r.pass = "p";
  r.headers.emplace();
  r.headers->emplace("Cookie", "sid=1");
  r.headers->emplace("X-Keep", "k");
  ASSERT_TRUE(call(r));
  auto at_home = home.requests();
  ASSERT_EQ(at_home.size(), 2u);
  // The bearer token and the user with password each produce an Authorization header, hence two.
  EXPECT_EQ(at_home[0].all("authorization").size(), 2u);
  EXPECT_EQ(at_home[1].all("authorization").size(), 2u);
  EXPECT_EQ(at_home[1].get("cookie"), "sid=1");
  auto away = other.requests();
  ASSERT_EQ(away.size(), 1u);
  // Both fakes are on loopback and differ by port, and that is enough to count as another host:
  // Authorization and Cookie are dropped, while an ordinary header still travels.
  EXPECT_TRUE(away[0].all("authorization").empty());
  EXPECT_EQ(away[0].get("cookie"), "");
  EXPECT_EQ(away[0].get("x-keep"), "k");
}

}  // namespace
}  // namespace corvane::http_client
