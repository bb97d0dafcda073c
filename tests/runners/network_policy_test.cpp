// Network policies: levels and inheritance, the client address, address, country and ASN rules,
// the fixed-window rate limit and the deny response.

#include <gtest/gtest.h>

#include "core/json_write.hpp"
#include "cache/global_cache.hpp"
#include "http_server/client_address.hpp"
#include "runners/network_policy.hpp"
#include "runners/run_context.hpp"
#include "runners/run_owner.hpp"
#include "support.hpp"
#include "support/client_cases.hpp"

namespace corvane::runners {
namespace {

// Empty text stands for a level that has no policy at all. Callers then pass a null pointer for
// that level, which is a different input from a policy object with no rules in it.
std::optional<config::NetworkPolicy> policy(std::string_view json) {
  if (json.empty()) return std::nullopt;
  return testing::read_json<config::NetworkPolicy>(json);
}

templates::ClientIp ip(std::string socket, std::vector<std::string> chain = {},
                       std::optional<std::string> country = std::nullopt) {
  templates::ClientIp info;
  info.socket = std::move(socket);
  info.forwarded_chain = std::move(chain);
  // Reads the fields of info, not the parameters, because those have already been moved from.
  info.client = info.forwarded_chain.empty() ? info.socket : info.forwarded_chain.front();
  info.country = std::move(country);
  return info;
}

// One row of the rule table. An empty config or interface string leaves that level without a
// policy. The reason and the verdict are kept apart because monitor mode reports a reason and
// still passes.
struct Case {
  const char* label;
  const char* config;
  const char* interface;
  templates::ClientIp client;
  std::optional<std::string> reason;  // nullopt: nothing rejected
  bool passes;
};

TEST(NetworkPolicy, RuleTable) {
  const std::vector<Case> cases = {
      {"inherit false drops the configuration's deny list", R"({"ip":{"deny":["1.2.3.4"]}})",
       R"({"inherit":false})", ip("1.2.3.4"), std::nullopt, true},
      {"configuration level first", R"({"ip":{"deny":["1.2.3.0/24"]}})",
       R"({"ip":{"allow":["1.2.3.4"]}})", ip("1.2.3.4"), "ip 1.2.3.4 matched deny list", false},
      {"trusted proxies walk the chain from the right",
       R"({"trusted_proxies":["10.0.0.0/8"],"ip":{"deny":["203.0.113.5"]}})", "",
       ip("10.9.9.9", {"203.0.113.5", "10.1.1.1"}), "ip 203.0.113.5 matched deny list", false},
      {"every chain entry trusted: the leftmost",
       R"({"trusted_proxies":["10.0.0.0/8"],"ip":{"allow":["192.0.2.1"]}})", "",
       ip("10.9.9.9", {"10.2.2.2", "10.1.1.1"}), "ip 10.2.2.2 not in allow list", false},
      {"without trusted proxies the forwarded header is not believed",
       R"({"ip":{"deny":["9.9.9.9"]}})", "", ip("198.51.100.7", {"9.9.9.9"}), std::nullopt, true},
      {"without trusted proxies the socket peer is the source",
       R"({"ip":{"allow":["9.9.9.9"]}})", "", ip("198.51.100.7", {"9.9.9.9"}),
       "ip 198.51.100.7 not in allow list", false},
      {"deny_check all looks at the chain, reports the source",
       R"({"ip":{"deny":["9.9.9.9"],"deny_check":"all"}})", "", ip("198.51.100.7", {"9.9.9.9"}),
       "ip 198.51.100.7 matched deny list", false},
      {"a source that is not an address fails an allow list", R"({"ip":{"allow":["::1"]}})", "",
       ip("not-an-ip"), "ip not-an-ip not in allow list", false},
      {"a source that is not an address never meets a deny list",
       R"({"ip":{"deny":["0.0.0.0/0"]}})", "", ip("not-an-ip"), std::nullopt, true},
      {"IPv4 never matches an IPv6 range", R"({"ip":{"deny":["::/0"]}})", "", ip("1.2.3.4"),
       std::nullopt, true},
      {"unresolved country is skipped", R"({"geo":{"deny":["US"]}})", "", ip("1.2.3.4"),
       std::nullopt, true},
      {"unresolved country with require_resolution",
       R"({"geo":{"deny":["US"],"require_resolution":true}})", "", ip("1.2.3.4"),
       "country could not be resolved", false},
      {"country codes ignore case", R"({"geo":{"deny":["US"]}})", "",
       ip("1.2.3.4", {}, "us"), "country us denied", false},
      {"an empty allow list rejects a resolved country", R"({"geo":{"allow":[]}})", "",
       ip("1.2.3.4", {}, "DE"), "country DE not allowed", false},
      {"monitor mode passes with the reason", R"({"mode":"monitor","ip":{"deny":["1.2.3.4"]}})",
       "", ip("1.2.3.4"), "ip 1.2.3.4 matched deny list", true},
  };
  for (const auto& c : cases) {
    // These optionals own the policies whose addresses go into the call below, so they have to
    // stay alive across it.
    auto cp = policy(c.config);
    auto ipol = policy(c.interface);
    auto v = evaluate_network_policy(cp ? &*cp : nullptr, ipol ? &*ipol : nullptr, &c.client,
                                     "cfg", "iface", Owner::node(), nullptr);
    EXPECT_EQ(v.reason, c.reason) << c.label;
    EXPECT_EQ(v.passes, c.passes) << c.label;
    // A deny response exists exactly when the request is refused. The monitor row proves the
    // difference: it carries a reason but must have no response.
    EXPECT_EQ(v.deny_response.has_value(), !c.passes) << c.label;
  }
}

TEST(NetworkPolicy, NoClientInformationPasses) {
  auto p = policy(R"({"ip":{"allow":["9.9.9.9"]}})");
  auto v = evaluate_network_policy(&*p, nullptr, nullptr, "cfg", "iface", Owner::node(), nullptr);
  EXPECT_TRUE(v.passes);
  EXPECT_FALSE(v.reason.has_value());
}

TEST(NetworkPolicy, DenyResponse) {
  // Only the status is overridden in on_deny, so the body checked below is the default one for a
  // forbidden request.
  auto p = policy(R"({"ip":{"deny":["1.2.3.4"]},"on_deny":{"status":451}})");
  auto client = ip("1.2.3.4");
  auto v = evaluate_network_policy(&*p, nullptr, &client, "cfg", "iface", Owner::node(), nullptr);
  // A fatal assertion, because the following lines dereference the response.
  ASSERT_TRUE(v.deny_response);
  EXPECT_EQ(v.deny_response->status, 451);
  EXPECT_EQ(json::to_text(v.deny_response->body), R"({"error":"forbidden"})");
  // The verdict also names the level and the kind of rule that refused, so a caller need not parse
  // the reason text.
  EXPECT_EQ(v.level, PolicyLevel::Config);
  EXPECT_EQ(v.kind, NetworkRuleKind::Ip);
}

TEST(NetworkPolicy, FixedWindowRateLimit) {
  // The same store serves every call in this test. Counts live in it and not in the policies,
  // which is what lets the fourth request see the first three.
  cache::GlobalCache store(cache::CacheConfig{});
  auto cp = policy(R"({"rate_limit":{"requests":3,"window":"60s"}})");
  // This level gives no window of its own. Its budget of five exceeds the four requests sent here,
  // so the configuration's budget of three is the one that runs out.
  auto ipol = policy(R"({"rate_limit":{"requests":5}})");
  auto client = ip("1.2.3.4");
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(
        evaluate_network_policy(&*cp, &*ipol, &client, "cfg", "iface", Owner::node(), &store)
            .passes);
  }
  // The fourth request finds three already counted against a budget of three. The reason quotes
  // the budget and window of the level that refused, not the count reached.
  auto v = evaluate_network_policy(&*cp, &*ipol, &client, "cfg", "iface", Owner::node(), &store);
  EXPECT_FALSE(v.passes);
  EXPECT_EQ(v.reason, "rate limit exceeded (3 / 60s)");
  ASSERT_TRUE(v.deny_response);
  EXPECT_EQ(v.deny_response->status, 429);
  EXPECT_EQ(json::to_text(v.deny_response->body), R"({"error":"rate_limited"})");
  // The header is text holding whole seconds. How much of the window is left depends on when the
  // requests fell in it, so a range is checked: at least 1, at most the full 60.
  auto retry = std::stoi(std::string(v.deny_response->headers.at("Retry-After").as_string()));
  EXPECT_GE(retry, 1);
  EXPECT_LE(retry, 60);
  // The two levels count separately: the interface level saw only three requests so far.
  EXPECT_EQ(store.request_counter_count(), 2u);
  // A zero budget rejects at once with a whole window to wait.
  auto zero = policy(R"({"rate_limit":{"requests":0,"window":"2s"}})");
  v = evaluate_network_policy(&*zero, nullptr, &client, "cfg", "other", Owner::node(), &store);
  EXPECT_EQ(v.reason, "rate limit exceeded (0 / 2s)");
  EXPECT_EQ(v.deny_response->headers.at("Retry-After"), "2");
}

// The client table (tests/support/client_cases.hpp) as a policy reads it: the record a listener
// gives the run, which trusts no proxy itself, judged under the case's `trusted_proxies`. The
// client it names is the run's client, passes an allow list of it alone and is caught by a deny
// list of it, whatever else the headers claim.
TEST(NetworkPolicy, EveryCaseOfTheClientTableIsTheSourceOfTheRules) {
  for (const auto& c : corvane::testing::client_cases()) {
    SCOPED_TRACE(c.label);
    http_server::HeaderList headers;
    for (const auto& [name, value] : c.headers) headers.push_back({name, value});
    // The empty last argument makes the listener trust no proxy. The record must therefore keep
    // enough of the headers for the policy to work out the client later from its own list.
    const auto record = http_server::client_ip(headers, {c.peer, 51000}, {});
    // Going through a JSON array gives each entry its quotes, so that the text can be spliced into
    // the policies below; a case without trusted entries yields [].
    boost::json::array trusted;
    for (const auto& entry : c.trusted) trusted.emplace_back(entry);
    const std::string proxies = json::to_text(trusted);
    // Judges the same record under the case's proxies plus one address rule. The rule has to be a
    // complete JSON object, because it is pasted in as the value of "ip".
    const auto judged = [&](const std::string& rule) {
      auto p = policy(R"({"trusted_proxies":)" + proxies + R"(,"ip":)" + rule + "}");
      return evaluate_network_policy(&*p, nullptr, &record, "cfg", "iface", Owner::node(),
                                     nullptr);
    };
    auto p = policy(R"({"trusted_proxies":)" + proxies + "}");
    // Asks for the source directly, with no rule involved. The three checks after it reach the
    // same address through a full evaluation, so the two paths cannot drift apart unnoticed.
    EXPECT_EQ(policy_client(&*p, nullptr, record), c.client);
    EXPECT_TRUE(judged(R"({"allow":[")" + c.client + R"("]})").passes);
    EXPECT_EQ(judged(R"({"allow":["198.51.100.200"]})").reason,
              "ip " + c.client + " not in allow list");
    EXPECT_EQ(judged(R"({"deny":[")" + c.client + R"("]})").reason,
              "ip " + c.client + " matched deny list");
  }
}

// X-Real-IP is the source only from a peer the policy trusts; otherwise the client is.
TEST(NetworkPolicy, RealIpIsBelievedFromTrustedProxiesOnly) {
  struct Case {
    const char* label;
    const char* policy;
    std::string socket;
    std::optional<std::string> reason;
  };
  const Case cases[] = {
      {"from a trusted proxy",
       R"({"source":"real_ip","trusted_proxies":["127.0.0.9"],"ip":{"deny":["9.9.9.9"]}})",
       "127.0.0.9", "ip 9.9.9.9 matched deny list"},
      {"from another peer",
       R"({"source":"real_ip","trusted_proxies":["127.0.0.9"],"ip":{"allow":["9.9.9.9"]}})",
       "127.0.0.2", "ip 127.0.0.2 not in allow list"},
      {"without trusted proxies", R"({"source":"real_ip","ip":{"allow":["9.9.9.9"]}})",
       "127.0.0.9", "ip 127.0.0.9 not in allow list"},
  };
  for (const auto& c : cases) {
    auto client = ip(c.socket);
    // The header value is the same in every row, so the outcomes differ only through the peer and
    // the policy.
    client.real_ip = "9.9.9.9";
    auto p = policy(c.policy);
    auto v = evaluate_network_policy(&*p, nullptr, &client, "cfg", "iface", Owner::node(), nullptr);
    EXPECT_EQ(v.reason, c.reason) << c.label;
  }
}

// A rate limit, and the document readers and decodes of a run (client_owner), count a client by
// its network: two addresses of one IPv6 /64 spend one budget and hold one share.
TEST(NetworkPolicy, RateLimitsAndRunSharesCountAClientByItsNetwork) {
  cache::GlobalCache store(cache::CacheConfig{});
  // With one request per window, the second address is refused exactly when it lands on the
  // counter of the first.
  auto limit = policy(R"({"rate_limit":{"requests":1,"window":"60s"}})");
  int n = 0;
  for (const auto& c : corvane::testing::network_cases()) {
    SCOPED_TRACE(c.label);
    // The store outlives the loop and the budget is only one, so each case gets its own interface
    // name to keep counts of an earlier case out of it.
    const std::string interface = "iface" + std::to_string(n++);
    auto first = ip(c.first);
    auto second = ip(c.second);
    EXPECT_TRUE(evaluate_network_policy(&*limit, nullptr, &first, "cfg", interface, Owner::node(),
                                        &store)
                    .passes);
    auto v = evaluate_network_policy(&*limit, nullptr, &second, "cfg", interface, Owner::node(),
                                     &store);
    // Addresses of one network must fail here, and addresses of different networks must pass with
    // a budget of their own.
    EXPECT_EQ(v.passes, !c.one_network) << v.reason.value_or("");
    // Builds a run that carries nothing but the client record and asks for its owner. Comparing
    // owners shows that run shares group addresses just as the rate limit does.
    const auto owner_of = [](const templates::ClientIp& client) {
      RunContext run;
      auto input = std::make_shared<templates::InputData>();
      input->ip = client;
      run.input = input;
      return client_owner(run);
    };
    EXPECT_EQ(owner_of(first) == owner_of(second), c.one_network);
  }
}

// Whole seconds print without a fraction, 1500 ms keeps one as 1.5s, and 500 ms stays in
// milliseconds instead of becoming 0.5s.
TEST(NetworkPolicy, WindowText) {
  using namespace std::chrono;
  EXPECT_EQ(format_window(seconds(60)), "60s");
  EXPECT_EQ(format_window(milliseconds(1500)), "1.5s");
  EXPECT_EQ(format_window(milliseconds(500)), "500ms");
}

}  // namespace
}  // namespace corvane::runners
