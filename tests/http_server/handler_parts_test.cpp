// The pieces of the interface handler that need no socket: client address, route resolution,
// the run answer and the metrics text.

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/types/integration_config.hpp"
#include "core/log_filter.hpp"
#include "core/logger.hpp"
#include "core/block_on.hpp"
#include "core/runtime.hpp"
#include "http_server/client_address.hpp"
#include "http_server/interface_handler.hpp"
#include "http_server/metrics.hpp"
#include "http_server/responses.hpp"
#include "plan/exec_plan.hpp"
#include "support/client_cases.hpp"
#include "telemetry/trace.hpp"

namespace corvane::http_server {
namespace {

TEST(ClientAddress, RecordsHeadersAndTrustsThemOnlyFromTrustedProxies) {
  auto trusted = TrustedProxies::parse({"10.0.0.0/8", "::1"});
  ASSERT_TRUE(trusted);
  struct Case {
    std::string name, peer;
    HeaderList headers;
    std::string client;
    std::vector<std::string> chain;
    std::optional<std::string> real_ip;
  };
  const Case cases[] = {
      {"no headers", "127.0.0.1", {}, "127.0.0.1", {}, std::nullopt},
      {"untrusted peer: headers recorded, not believed", "203.0.113.9",
       {{"X-Forwarded-For", "198.51.100.1, 10.0.0.1"}, {"x-real-ip", "1.2.3.4"}}, "203.0.113.9",
       {"198.51.100.1", "10.0.0.1"}, "1.2.3.4"},
      {"trusted peer: first untrusted hop from the right", "10.1.2.3",
       {{"x-forwarded-for", "6.6.6.6 , 203.0.113.7 , 10.0.0.1"}}, "203.0.113.7",
       {"6.6.6.6", "203.0.113.7", "10.0.0.1"}, std::nullopt},
      {"trusted peer, all hops trusted: leftmost", "10.1.2.3",
       {{"x-forwarded-for", "10.9.9.9, 10.0.0.1"}}, "10.9.9.9", {"10.9.9.9", "10.0.0.1"},
       std::nullopt},
      {"trusted peer without chain: real ip as given", "::1", {{"x-real-ip", " 1.2.3.4 "}},
       " 1.2.3.4 ", {}, " 1.2.3.4 "},
      {"leading comma gives an empty first entry", "127.0.0.1",
       {{"x-forwarded-for", ",10.0.0.1"}}, "127.0.0.1", {"", "10.0.0.1"}, std::nullopt},
      {"an entry with a byte outside visible ascii is kept empty", "10.0.0.5",
       {{"x-forwarded-for", "1.1.1.1\xC3\xA9"}}, "10.0.0.5", {""}, std::nullopt},
      {"every x-forwarded-for line, in order", "127.0.0.1",
       {{"X-Forwarded-For", "9.9.9.9"}, {"x-real-ip", "1.2.3.4"}, {"x-forwarded-for", "10.0.0.1"}},
       "127.0.0.1", {"9.9.9.9", "10.0.0.1"}, "1.2.3.4"},
      {"ipv4-mapped peer matches an ipv4 block", "::ffff:10.0.0.2",
       {{"x-forwarded-for", "192.0.2.1"}}, "192.0.2.1", {"192.0.2.1"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = client_ip(c.headers, {c.peer, 51000}, *trusted);
    EXPECT_EQ(info.socket, c.peer);
    EXPECT_EQ(info.client, c.client);
    EXPECT_EQ(info.forwarded_chain, c.chain);
    EXPECT_EQ(info.real_ip, c.real_ip);
    EXPECT_FALSE(info.country);
    EXPECT_FALSE(info.asn);
  }
  EXPECT_FALSE(TrustedProxies::parse({"10.0.0.0/33"}));
  EXPECT_FALSE(TrustedProxies::parse({"proxy.local"}));
  const auto valid = TrustedProxies::of_valid({"proxy.local", "10.0.0.0/33", " 10.0.0.0/8"});
  EXPECT_TRUE(valid.contains("10.1.1.1"));
  EXPECT_FALSE(valid.contains("11.0.0.1"));
  // An entry in the IPv4-mapped form is the IPv4 block it maps.
  const auto mapped = TrustedProxies::parse({"::ffff:10.77.0.0/112"});
  ASSERT_TRUE(mapped);
  EXPECT_TRUE(mapped->contains("10.77.1.1"));
  EXPECT_TRUE(mapped->contains("::ffff:10.77.1.1"));
  EXPECT_FALSE(mapped->contains("10.78.0.1"));
}

// The table every reader of the client is held to: the one decision, from the request's header
// lines as the listener has them, and the record a run is given.
TEST(ClientAddress, EveryCaseOfTheTableDecidesItsClient) {
  for (const auto& c : corvane::testing::client_cases()) {
    SCOPED_TRACE(c.label);
    HeaderList headers;
    for (const auto& [name, value] : c.headers) headers.push_back({name, value});
    const auto trusted = TrustedProxies::of_valid(c.trusted);
    const IpInfo info = client_ip(headers, {c.peer, 51000}, trusted);
    EXPECT_EQ(info.client, c.client);
    EXPECT_EQ(decide_client(c.peer, info.forwarded_chain, info.real_ip, trusted), c.client);
    // Untrusting, the record names the peer (an IPv4-mapped one as its IPv4 address); the chain
    // is recorded all the same.
    const IpInfo untrusting = client_ip(headers, {c.peer, 51000}, TrustedProxies());
    EXPECT_EQ(untrusting.client, c.peer.starts_with("::ffff:") ? c.peer.substr(7) : c.peer);
    EXPECT_EQ(untrusting.socket, c.peer);
  }
}

std::shared_ptr<const config::IntegrationConfig> config_from_yaml(std::string_view yaml,
                                                                 bool compiled = false) {
  auto parsed = config::read_integration_config_yaml(yaml);
  EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error());
  if (!parsed) return nullptr;
  if (compiled) plan::compile_exec_plan(parsed->interfaces);
  return std::make_shared<const config::IntegrationConfig>(std::move(*parsed));
}

// The routes of one configuration, as the handler finds them.
std::shared_ptr<const RouteCache> routes_of(
    std::shared_ptr<const config::IntegrationConfig> config) {
  return std::make_shared<const RouteCache>(
      [config] { return std::vector<std::shared_ptr<const config::IntegrationConfig>>{config}; },
      ConfigGeneration{});
}

TEST(RouteResolution, NamedInterfaceDecidesItsConfiguration) {
  // In "a", the interface named "x" takes GET only; a POST to /x is not searched among a's
  // routes, so b's route answers it.
  auto a = config_from_yaml("name: a\ninterfaces:\n  x: {actions: []}\n"
                            "  y: {method: POST, route: x, actions: []}\n");
  auto b = config_from_yaml("name: b\ninterfaces:\n  z: {method: POST, route: /x, actions: []}\n");
  auto get = resolve_route({b, a}, "x", "GET");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->config->name, "a");
  EXPECT_EQ(get->interface_name, "x");
  auto post = resolve_route({a, b}, "x", "POST");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->config->name, "b");
  EXPECT_EQ(post->interface_name, "z");
  EXPECT_FALSE(resolve_route({a, b}, "x", "PUT"));
}

// The table is built once per generation: the same table until the generation moves, then one
// from the configurations of that moment; within a configuration the smallest name wins a route.
TEST(RouteResolution, TableFollowsTheGeneration) {
  auto one = config_from_yaml("name: a\ninterfaces:\n  q: {route: /r, actions: []}\n"
                              "  p: {route: r, actions: []}\n");
  auto two = config_from_yaml("name: a\ninterfaces:\n  s: {route: /t, actions: []}\n");
  std::vector<std::shared_ptr<const config::IntegrationConfig>> current{one};
  std::uint64_t generation = 1;
  int snapshots = 0;
  RouteCache cache(
      [&] {
        ++snapshots;
        return current;
      },
      [&] { return generation; });
  auto first = cache.table();
  auto match = first->find("r", "GET");
  ASSERT_TRUE(match);
  EXPECT_EQ(match->interface_name, "p");
  EXPECT_FALSE(first->find("r", "POST"));
  EXPECT_EQ(cache.table(), first);
  current = {two};
  EXPECT_EQ(cache.table(), first);
  EXPECT_EQ(snapshots, 1);
  ++generation;
  auto second = cache.table();
  EXPECT_FALSE(second->find("r", "GET"));
  EXPECT_TRUE(second->find("t", "GET"));
  EXPECT_EQ(snapshots, 2);

  // Another cache of the same generation on the same thread (a thread keeps the table it last
  // used) still gives its own configurations' table, also once the first cache is gone and its
  // memory is reused.
  for (int round = 0; round < 3; ++round) {
    auto other = std::make_unique<RouteCache>([&] { return std::vector{one}; },
                                              [&] { return generation; });
    EXPECT_TRUE(other->table()->find("r", "GET"));
    EXPECT_EQ(cache.table(), second);
    EXPECT_FALSE(other->table()->find("t", "GET"));
  }
}

// No request is answered from a table older than the generation it finds: a change's maker
// builds the table at once, a request that comes first builds it itself, and a connection's slot
// holding an older table takes the newest, however many changes it missed. Tables let go are
// released elsewhere.
TEST(RouteResolution, NoRequestMeetsAnOlderGeneration) {
  auto one = config_from_yaml("name: a\ninterfaces:\n  q: {route: /r, actions: []}\n");
  auto two = config_from_yaml("name: a\ninterfaces:\n  s: {route: /t, actions: []}\n");
  auto three = config_from_yaml("name: a\ninterfaces:\n  u: {route: /v, actions: []}\n");
  std::vector<std::shared_ptr<const config::IntegrationConfig>> current{one};
  std::uint64_t generation = 1;
  std::vector<std::function<void()>> jobs;
  auto run_jobs = [&] {
    auto taken = std::move(jobs);
    jobs.clear();
    for (auto& job : taken) job();
  };
  RouteCache cache([&] { return current; }, [&] { return generation; },
                   [&](std::function<void()> job) { jobs.push_back(std::move(job)); });
  RouteSlot kept_alive;
  EXPECT_TRUE(cache.held_table(kept_alive).find("r", "GET"));
  auto first = cache.table();
  EXPECT_TRUE(first->find("r", "GET"));
  EXPECT_TRUE(jobs.empty());

  // A request before the maker's refresh builds the new table; the maker then finds it in place.
  current = {two};
  ++generation;
  auto second = cache.table();
  EXPECT_TRUE(second->find("t", "GET"));
  EXPECT_FALSE(second->find("r", "GET"));
  std::weak_ptr<const RouteTable> old = first;
  first.reset();
  cache.refresh();
  EXPECT_EQ(cache.table(), second);
  // The thread's old table went to a job; it is freed when that job runs.
  EXPECT_FALSE(old.expired());
  run_jobs();
  EXPECT_TRUE(cache.held_table(kept_alive).find("t", "GET"));

  // The maker refreshes one change; the next one is not refreshed yet: the kept-alive slot, two
  // tables behind, answers from the newest generation, never from the one it held.
  RouteSlot idle;
  EXPECT_TRUE(cache.held_table(idle).find("t", "GET"));
  current = {one};
  ++generation;
  cache.refresh();
  current = {three};
  ++generation;
  const RouteTable& newest = cache.held_table(idle);
  EXPECT_TRUE(newest.find("v", "GET"));
  EXPECT_FALSE(newest.find("t", "GET"));
  EXPECT_EQ(&cache.held_table(kept_alive), &cache.held_table(idle));
}

// The run is handed the request's trace context: the caller's trace when its headers carry one.
TEST(InterfaceRequest, HandsTheRequestsTraceToTheRun) {
  telemetry::install_trace_context_propagator();
  auto rt = core::Runtime::create({.worker_threads = 1});
  ASSERT_TRUE(rt);
  auto config = config_from_yaml("name: a\ninterfaces:\n  x: {actions: []}\n");
  std::optional<telemetry::SpanContext> seen;
  InterfaceHandlerContext context;
  context.routes = routes_of(config);
  context.runner = [&](RunRequest run) -> boost::asio::awaitable<InterfaceReply> {
    seen = run.trace;
    co_return InterfaceReply{};
  };
  HttpRequest request;
  request.method = "GET";
  request.target = "/x";
  request.headers = {{"traceparent", "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01"}};
  auto response = core::block_on(**rt, handle_interface_request(context, request));
  EXPECT_EQ(response.status, 200u);
  ASSERT_TRUE(seen);
  EXPECT_EQ(telemetry::to_hex(seen->trace_id), "0af7651916cd43dd8448eb211c80319c");
}

// The handler asks the run's road once and hands it to the runner with the roads it tried taken
// out: a body handed over unparsed keeps the borrowed road, one not handed over and a known answer
// not given leave the run to the compiled road; a known answer is only asked for where its road
// is open.
TEST(InterfaceRequest, HandsTheRoadItChoseToTheRun) {
  auto rt = core::Runtime::create({.worker_threads = 1});
  ASSERT_TRUE(rt);
  auto config = config_from_yaml(
      "name: a\ninterfaces:\n"
      "  literal: {actions: [{name: Out, json_output: {a: 1}}]}\n"
      "  echo:\n    actions: [{name: Echo, input: a|body|}, {name: Call, depends_on: [Echo], "
      "http: {url: \"https://example.com\"}}, {name: Again, depends_on: [Call], input: a|body|}]\n",
      true);
  ASSERT_TRUE(config);
  const plan::RoadSettings borrow{.fastpath = false, .one_query = true, .borrow = true};
  const plan::RoadSettings fast{.fastpath = true, .one_query = true, .borrow = false};
  plan::RoadSettings managed = borrow;
  managed.managed = true;
  struct Case {
    const char* label;
    const char* interface;
    plan::RoadSettings roads;
    std::string body;
    plan::Road road;  // the runner's
    int known_asked;  // the known answer's seams, both
  };
  const Case cases[] = {
      {"handed over", "literal", borrow, R"({"a":1})", plan::Road::Borrowed, 0},
      {"no body to hand over", "literal", borrow, "", plan::Road::General, 2},
      {"known answer not given", "literal", {}, R"({"a":1})", plan::Road::General, 2},
      {"managed", "literal", managed, "", plan::Road::General, 0},
      {"fast path", "echo", fast, R"({"a":1})", plan::Road::FastPath, 0},
  };
  for (const auto& c : cases) {
    std::optional<plan::RoadChoice> seen;
    int known_asked = 0;
    InterfaceHandlerContext context;
    context.routes = routes_of(config);
    context.roads = c.roads;
    context.runner = [&](RunRequest run) -> boost::asio::awaitable<InterfaceReply> {
      seen = run.road;
      co_return InterfaceReply{};
    };
    context.known_answer_at_once = [&](const config::IntegrationConfig&, const config::Interface&)
        -> std::optional<std::pair<std::uint16_t, std::string>> {
      ++known_asked;
      return std::nullopt;
    };
    context.known_answer = [&](const config::IntegrationConfig&, const config::Interface&,
                               std::string_view, const boost::json::value*,
                               std::chrono::system_clock::time_point, const telemetry::SpanContext&,
                               std::string_view)
        -> boost::asio::awaitable<std::optional<std::pair<std::uint16_t, std::string>>> {
      ++known_asked;
      co_return std::nullopt;
    };
    HttpRequest request;
    request.method = "GET";
    request.target = std::string("/") + c.interface;
    request.headers = {{"content-type", "application/json"}};
    request.body = c.body;
    auto response = core::block_on(**rt, handle_interface_request(context, request));
    EXPECT_EQ(response.status, 200u) << c.label;
    ASSERT_TRUE(seen) << c.label;
    EXPECT_EQ(seen->road, c.road) << c.label << ": " << seen->reason;
    EXPECT_EQ(known_asked, c.known_asked) << c.label;
  }
}

// An interface that answers early is admitted as a detached run even where its plan knows the
// answer: the handler asks for no known answer, and the run carries the compiled road.
TEST(InterfaceRequest, EarlyAnswersAreAdmittedNotKnown) {
  auto rt = core::Runtime::create({.worker_threads = 1});
  ASSERT_TRUE(rt);
  auto config = config_from_yaml(
      "name: a\ninterfaces:\n"
      "  early: {respond: early, actions: [{name: Out, json_output: {a: 1}}]}\n",
      true);
  ASSERT_TRUE(config);
  int known_asked = 0;
  std::optional<plan::RoadChoice> detached;
  InterfaceHandlerContext context;
  context.routes = routes_of(config);
  context.start_detached =
      [&](RunRequest run) -> boost::asio::awaitable<std::expected<std::string, std::string>> {
    detached = run.road;
    co_return std::string("req-1");
  };
  context.known_answer_at_once = [&](const config::IntegrationConfig&, const config::Interface&)
      -> std::optional<std::pair<std::uint16_t, std::string>> {
    ++known_asked;
    return std::pair<std::uint16_t, std::string>{200, R"({"known":true})"};
  };
  context.known_answer = [&](const config::IntegrationConfig&, const config::Interface&,
                             std::string_view, const boost::json::value*,
                             std::chrono::system_clock::time_point, const telemetry::SpanContext&,
                             std::string_view)
      -> boost::asio::awaitable<std::optional<std::pair<std::uint16_t, std::string>>> {
    ++known_asked;
    co_return std::pair<std::uint16_t, std::string>{200, R"({"known":true})"};
  };
  HttpRequest request;
  request.method = "GET";
  request.target = "/early";
  auto response = core::block_on(**rt, handle_interface_request(context, request));
  EXPECT_EQ(response.status, 202u);
  EXPECT_EQ(response.body, R"({"accepted":true,"request_id":"req-1"})");
  EXPECT_EQ(known_asked, 0);
  ASSERT_TRUE(detached);
  EXPECT_EQ(detached->road, plan::Road::General) << detached->reason;
}

// Where the run's own debug events are written, the handler asks for no known answer: the run
// goes to the runner, whose events they are. In a process of its own, the logger being the
// process's for good.
TEST(InterfaceRequestDeathTest, WatchedRunsGoToTheRunner) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto check = [] {
    auto filter = log::Filter::parse("corvane_actions::run_interface=debug");
    if (!filter ||
        !log::install_global_logger(std::make_unique<log::Logger>(*filter, [](std::string_view) {}))) {
      std::_Exit(2);
    }
    auto rt = core::Runtime::create({.worker_threads = 1});
    auto parsed = config::read_integration_config_yaml(
        "name: a\ninterfaces:\n  literal: {actions: [{name: Out, json_output: {a: 1}}]}\n");
    if (!rt || !parsed) std::_Exit(3);
    plan::compile_exec_plan(parsed->interfaces);
    auto config = std::make_shared<const config::IntegrationConfig>(std::move(*parsed));
    int known_asked = 0;
    std::optional<plan::Road> seen;
    InterfaceHandlerContext context;
    context.routes = routes_of(config);
    context.runner = [&](RunRequest run) -> boost::asio::awaitable<InterfaceReply> {
      if (run.road) seen = run.road->road;
      co_return InterfaceReply{};
    };
    context.known_answer_at_once = [&](const config::IntegrationConfig&, const config::Interface&)
        -> std::optional<std::pair<std::uint16_t, std::string>> {
      ++known_asked;
      return std::pair<std::uint16_t, std::string>{200, "{}"};
    };
    HttpRequest request;
    request.method = "GET";
    request.target = "/literal";
    core::block_on(**rt, handle_interface_request(context, request));
    std::_Exit(known_asked == 0 && seen == plan::Road::General ? 0 : 1);
  };
  EXPECT_EXIT(check(), ::testing::ExitedWithCode(0), "");
}

TEST(RunAnswer, CarriesTheReplyOntoTheWire) {
  using Headers = std::vector<std::pair<std::string, boost::json::value>>;
  struct Case {
    std::string name;
    InterfaceReply reply;
    unsigned status;
    std::string body, content_type;
  };
  auto reply = [](boost::json::value data, std::optional<Headers> headers = std::nullopt,
                  std::optional<std::uint16_t> code = std::nullopt,
                  std::optional<std::string> raw = std::nullopt) {
    InterfaceReply r;
    r.data = std::move(data);
    r.headers = std::move(headers);
    r.http_code = code;
    r.raw_body = std::move(raw);
    return r;
  };
  const Case cases[] = {
      {"object", reply(boost::json::object{{"a", 1}}), 200, R"({"a":1})", "application/json"},
      {"created", reply(nullptr, std::nullopt, 201), 201, "null", "application/json"},
      {"code 42", reply(nullptr, std::nullopt, 42), 200, "null", "application/json"},
      {"code 1000", reply(nullptr, std::nullopt, 1000), 200, "null", "application/json"},
      {"raw body wins", reply(boost::json::object{{"a", 1}}, std::nullopt, std::nullopt, "raw"),
       200, "raw", "application/json"},
      {"csv string", reply("a,b", Headers{{"Content-Type", "text/csv"}}), 200, "a,b", "text/csv"},
      {"json string", reply("a,b", Headers{{"content-type", "application/json"}}), 200,
       R"("a,b")", "application/json"},
      {"ndjson string", reply("a,b", Headers{{"content-type", "application/x-ndjson"}}), 200,
       "a,b", "application/x-ndjson"},
      {"string without headers", reply("a,b"), 200, R"("a,b")", "application/json"},
      {"later case-variant wins",
       reply(1, Headers{{"Content-Type", "text/plain"}, {"content-type", "text/csv"}}), 200, "1",
       "text/csv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = build_run_response(c.reply, product_headers());
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    EXPECT_EQ(find_header(response.headers, "content-type").value_or("<absent>"), c.content_type);
  }
  // The managed server's form: always the compact JSON of the data, whatever the content type.
  const Case compact[] = {
      {"raw body ignored", reply(boost::json::object{{"a", 1}}, std::nullopt, 201, "raw"), 201,
       R"({"a":1})", "application/json"},
      {"csv string", reply("a,b", Headers{{"Content-Type", "text/csv"}}), 200, R"("a,b")",
       "text/csv"},
  };
  for (const auto& c : compact) {
    SCOPED_TRACE(c.name);
    auto response = build_run_response(c.reply, product_headers(), RunBody::CompactJson);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    EXPECT_EQ(find_header(response.headers, "content-type").value_or("<absent>"), c.content_type);
  }

  HeaderList headers = product_headers();
  merge_result_headers(headers, {{"X-Count", 5},
                                 {"x-obj", boost::json::object{{"k", true}}},
                                 {"x-bad", "a\nb"},
                                 {"bad name", "v"},
                                 {"x-tab", "a\tb"},
                                 {"x-powered-by", "me"}});
  EXPECT_EQ(find_header(headers, "x-count").value_or(""), "5");
  EXPECT_EQ(find_header(headers, "x-obj").value_or(""), R"({"k":true})");
  EXPECT_FALSE(find_header(headers, "x-bad"));
  EXPECT_FALSE(find_header(headers, "bad name"));
  EXPECT_EQ(find_header(headers, "x-tab").value_or(""), "a\tb");
  EXPECT_EQ(find_header(headers, "x-powered-by").value_or(""), "me");
}

TEST(Metrics, RendersCountersHistogramsAndSummaries) {
  auto registry = make_request_metrics_registry();
  MetricLabels labels = {{"method", "GET"}, {"endpoint", "/livez"}, {"status", "200"}};
  registry->increment_counter(kRequestsTotal, labels);
  registry->increment_counter(kRequestsTotal, labels);
  registry->record_histogram(kRequestsDuration, labels, 0.007);
  registry->record_histogram(kRequestsDuration, labels, 3.0);
  registry->record_histogram("corvane_interface_duration_ms",
                             {{"config", "c\"1"}, {"interface", "i"}}, 12);
  std::string text = registry->render();
  EXPECT_NE(text.find("# TYPE corvane_http_requests_total counter\n"
                      R"(corvane_http_requests_total{method="GET",endpoint="/livez",status="200"} 2)"),
            std::string::npos)
      << text;
  const char* buckets[] = {R"(le="0.005"} 0)", R"(le="0.01"} 1)", R"(le="2.5"} 1)",
                           R"(le="5"} 2)", R"(le="+Inf"} 2)"};
  for (const char* b : buckets) EXPECT_NE(text.find(b), std::string::npos) << b;
  EXPECT_NE(text.find(R"(corvane_http_requests_duration_seconds_count{method="GET",endpoint="/livez",status="200"} 2)"),
            std::string::npos);
  EXPECT_NE(text.find("# TYPE corvane_interface_duration_ms summary\n"), std::string::npos);
  EXPECT_NE(text.find(R"(corvane_interface_duration_ms{config="c\"1",interface="i",quantile="0.5"} 12)"),
            std::string::npos);
  EXPECT_NE(text.find(R"(corvane_interface_duration_ms_sum{config="c\"1",interface="i"} 12)"),
            std::string::npos);

  for (const char* off : {"off", " OFF ", "None", "DISABLED\t"}) {
    EXPECT_TRUE(metrics_bind_disabled(off)) << off;
  }
  EXPECT_FALSE(metrics_bind_disabled("127.0.0.1:0"));
}

// Every thread records into its own part of the registry, or, for label sets given as views,
// into cells of its own; the rendering adds them all up as one series, a summary still keeps one
// window, and a gauge set outright drops the steps added before it on any thread.
TEST(Metrics, ThreadsRecordApartAndRenderAsOne) {
  auto registry = make_request_metrics_registry();
  MetricLabels labels = {{"method", "GET"}, {"endpoint", "/x"}, {"status", "200"}};
  MetricLabels pending = {{"method", "GET"}, {"endpoint", "/x"}};
  static constexpr std::string_view kNames[] = {"method", "endpoint", "status"};
  const std::string_view values[] = {"GET", "/x", "200"};
  const LabelSet viewed{kNames, values};
  const LabelSet viewed_pending{std::span(kNames).first(2), std::span(values).first(2)};
  static constexpr std::string_view kStepNames[] = {"step"};
  const std::string_view step_values[] = {"s"};
  const LabelSet viewed_step{kStepNames, step_values};
  constexpr int kThreads = 40;  // more threads than parts: some share one
  constexpr int kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Half the threads give label lists, half views.
    threads.emplace_back([&, views = t % 2 == 1] {
      for (int i = 0; i < kEach; ++i) {
        const double duration = i % 2 == 0 ? 0.001 : 7.0;
        if (views) {
          registry->add_gauge(kRequestsPending, viewed_pending, 1);
          registry->increment_counter(kRequestsTotal, viewed);
          registry->record_histogram(kRequestsDuration, viewed, duration);
          registry->record_histogram("corvane_step_ms", viewed_step, 3);
          if (i % 3 != 0) registry->add_gauge(kRequestsPending, viewed_pending, -1);
          continue;
        }
        registry->add_gauge(kRequestsPending, pending, 1);
        registry->increment_counter(kRequestsTotal, labels);
        registry->record_histogram(kRequestsDuration, labels, duration);
        registry->record_histogram("corvane_step_ms", {{"step", "s"}}, 3);
        if (i % 3 != 0) registry->add_gauge(kRequestsPending, pending, -1);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::string text = registry->render();
  const int total = kThreads * kEach;
  const int open = kThreads * ((kEach + 2) / 3);
  for (const std::string& expected :
       {R"(corvane_http_requests_total{method="GET",endpoint="/x",status="200"} )" +
            std::to_string(total) + "\n",
        R"(corvane_http_requests_pending{method="GET",endpoint="/x"} )" + std::to_string(open) +
            "\n",
        R"(corvane_http_requests_duration_seconds_bucket{method="GET",endpoint="/x",status="200",le="0.005"} )" +
            std::to_string(total / 2) + "\n",
        R"(corvane_http_requests_duration_seconds_bucket{method="GET",endpoint="/x",status="200",le="+Inf"} )" +
            std::to_string(total) + "\n",
        R"(corvane_step_ms_count{step="s"} )" + std::to_string(total) + "\n",
        std::string("# TYPE corvane_step_ms summary\n")}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  }
  EXPECT_EQ(text.find("corvane_http_requests_total{"),
            text.rfind("corvane_http_requests_total{"));

  registry->set_gauge(kRequestsPending, pending, 5);
  std::thread([&] { registry->add_gauge(kRequestsPending, pending, 2); }).join();
  EXPECT_NE(registry->render().find(R"(corvane_http_requests_pending{method="GET",endpoint="/x"} 7)"
                                    "\n"),
            std::string::npos);
}

// A held gauge steps its series from whatever thread takes the step, its first step taken where
// it was held; the ones a thread holds past the cells it keeps step through the shared parts and
// render the same.
TEST(Metrics, AHeldGaugeStepsFromAnyThreadPastTheThreadsCells) {
  auto registry = make_request_metrics_registry();
  static constexpr std::string_view kNames[] = {"method", "endpoint"};
  constexpr int kSets = 300;  // more than a thread keeps cells for
  std::vector<std::string> endpoints;
  for (int i = 0; i < kSets; ++i) endpoints.push_back("/e" + std::to_string(i));
  std::vector<std::array<std::string_view, 2>> values;
  for (const auto& endpoint : endpoints) values.push_back({"GET", endpoint});
  std::vector<MetricsRegistry::HeldGauge> held;
  held.reserve(kSets);
  std::thread([&] {
    for (const auto& set : values) {
      held.push_back(registry->hold_gauge(kRequestsPending, LabelSet{kNames, set}, 2));
    }
  }).join();
  std::thread([&] {
    for (int i = 0; i < kSets; i += 2) held[static_cast<std::size_t>(i)].add(-2);
    held[1].add(1);
    held[kSets - 1].add(1);
  }).join();
  const std::string text = registry->render();
  const auto sample = [&](int i) {
    const std::string head = R"(corvane_http_requests_pending{method="GET",endpoint="/e)" +
                             std::to_string(i) + R"("} )";
    const auto at = text.find(head);
    return at == std::string::npos ? std::string("none")
                                   : text.substr(at + head.size(), text.find('\n', at) -
                                                                        at - head.size());
  };
  EXPECT_EQ(sample(0), "0");
  EXPECT_EQ(sample(1), "3");
  EXPECT_EQ(sample(3), "2");
  EXPECT_EQ(sample(kSets - 2), "0");
  EXPECT_EQ(sample(kSets - 1), "3");
  EXPECT_EQ(sample(kSets - 3), "2");
}

TEST(EarlyAnswer, AcceptedOrRefusedWithRetryAfter) {
  auto accepted = early_answer_response(std::string("id-1"), product_headers());
  EXPECT_EQ(accepted.status, 202u);
  EXPECT_EQ(accepted.body, R"({"accepted":true,"request_id":"id-1"})");
  EXPECT_FALSE(find_header(accepted.headers, "retry-after"));
  auto refused = early_answer_response(std::unexpected(std::string("full")), product_headers());
  EXPECT_EQ(refused.status, 429u);
  EXPECT_EQ(refused.body, R"({"accepted":false,"error":"full"})");
  EXPECT_EQ(find_header(refused.headers, "retry-after").value_or(""), "1");
}

}  // namespace
}  // namespace corvane::http_server
