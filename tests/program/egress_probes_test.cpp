// What a tenant's run reaches on a managed node, through the running node: every outbound kind
// against every target that is the node's (a loopback listener holding a secret, the same by
// name and in IPv6 form, the cloud's metadata address, the unspecified address, the node's own
// address and listening port, a redirect or a named proxy that leads there) is refused with the
// egress policy's text before anything is sent, and the secret appears in no answer, log line or
// captured run; the same kinds to an address the operator allows still work, and go direct
// although the node's environment names a proxy with a login.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "assertions/jwt_support.hpp"
#include "program/owner_nodes.hpp"
#include "support/loopback_server.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

// A target of the node's: where a run's connection would go, and how to name it in a URL.
struct Target {
  std::string name;
  std::string authority;  // host:port as a URL writes it
};

// One outbound kind: the actions of an interface that connects to `url` (an http:// URL whose
// path names what it asks for).
struct Kind {
  std::string name;
  std::function<bj::array(const std::string& url)> actions;
};

std::optional<std::string> own_interface_address() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (auto* entry = list; entry && !found; entry = entry->ifa_next) {
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr, text,
                sizeof text);
    if (!std::string_view(text).starts_with("127.")) found = text;
  }
  ::freeifaddrs(list);
  return found;
}

// The kinds that speak HTTP; a call's body carries the token a key set checks.
std::vector<Kind> http_kinds() {
  std::vector<Kind> kinds;
  kinds.push_back({"http", [](const std::string& url) {
                     return bj::array{bj::object{{"name", "Call"}, {"http", {{"url", url}}}}};
                   }});
  kinds.push_back({"http-post", [](const std::string& url) {
                     return bj::array{bj::object{
                         {"name", "Call"},
                         {"http", {{"url", url}, {"method", "POST"}, {"body", {{"a", 1}}}}}}};
                   }});
  kinds.push_back({"jwks", [](const std::string& url) {
                     const bj::object check{{"pointer", "/token"},
                                            {"is_valid_jwt", {{"jwks_url", url}}}};
                     return bj::array{bj::object{{"name", "Check"},
                                                 {"input", "a|body|"},
                                                 {"assert", {{"tests", bj::array{check}}}}}};
                   }});
  return kinds;
}

struct EgressNode : TwoOrganizations {
  std::string secret = mark("node-secret");
  FakeServer holder{[this](const SeenRequest&, Connection& c) { c.reply(200, secret); }};
  std::string allowed_answer = mark("allowed");
  FakeServer allowed{[this](const SeenRequest& r, Connection& c) {
    if (r.target == "/redirect") {
      c.reply(302, "", {{"location", holder.url("/secret")}});
      return;
    }
    c.reply(200, allowed_answer);
  }};
  FakeServer proxy{[](const SeenRequest&, Connection& c) { c.reply(200, "through the proxy"); }};

  std::vector<Target> node_targets() const {
    const std::string port = std::to_string(holder.port());
    std::vector<Target> out = {
        {"loopback", "127.0.0.1:" + port},
        {"loopback by name", "localhost:" + port},
        {"loopback in IPv6 form", "[::ffff:127.0.0.1]:" + port},
        {"metadata", "169.254.169.254:80"},
        {"unspecified", "0.0.0.0:" + port},
    };
    if (auto own = own_interface_address()) {
      out.push_back({"the node's own address and port", *own + ":8081"});
    }
    return out;
  }
};

TEST(EgressProbes, EveryKindToEveryTargetOfTheNodeIsRefusedAndTheSameKindsToAnAllowedAddressWork) {
  EgressNode n;
  if (!n.prepare()) return;
  const auto key = assertions::testing::make_key("-algorithm RSA -pkeyopt rsa_keygen_bits:2048",
                                                 "egress-" + to_string(new_uuid_v4()));
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_held(key.pkey, EVP_PKEY_free);
  const bj::object claims{{"sub", "probe"}, {"exp", managed_mode::testing::now_seconds() + 600}};
  const std::string body =
      text(bj::object{{"token", assertions::testing::sign_token("RS256", claims, key.pkey, {}, "k")}});
  const auto kinds = http_kinds();
  const auto targets = n.node_targets();

  // One interface per kind and target, one per kind to the allowed server, and the roads that
  // lead from an allowed address to the node: a redirect, and a proxy the configuration names.
  bj::object interfaces;
  std::vector<std::pair<std::string, std::string>> refused;  // route, what it probes
  std::vector<std::pair<std::string, std::string>> working;
  for (std::size_t k = 0; k < kinds.size(); ++k) {
    for (std::size_t t = 0; t < targets.size(); ++t) {
      const std::string route = "k" + std::to_string(k) + "t" + std::to_string(t);
      interfaces[route] = posted(route.c_str(),
                                 kinds[k].actions("http://" + targets[t].authority + "/secret"));
      refused.emplace_back(route, kinds[k].name + " to " + targets[t].name);
    }
    const std::string route = "k" + std::to_string(k) + "ok";
    interfaces[route] = posted(route.c_str(), kinds[k].actions(n.allowed.url("/ok")));
    working.emplace_back(route, kinds[k].name);
  }
  interfaces["redirected"] = posted(
      "redirected", bj::array{bj::object{{"name", "Call"},
                                         {"http", {{"url", n.allowed.url("/redirect")}}}}});
  refused.emplace_back("redirected", "a redirect from an allowed address to the node");
  interfaces["proxied"] = posted(
      "proxied",
      bj::array{bj::object{{"name", "Call"},
                           {"http", {{"url", n.allowed.url("/ok")}, {"proxy", n.proxy.url("/")}}}}});
  refused.emplace_back("proxied", "a proxy on the node named by the configuration");
  n.deploy(configuration("egress", std::move(interfaces)), n.a.uuid);

  const std::string allowed = "127.0.0.1:" + std::to_string(n.allowed.port());
  const std::string proxy_login =
      "http://corvane:" + n.secret + "@127.0.0.1:" + std::to_string(n.proxy.port());
  if (!n.start({{"CORVANE__EGRESS_ALLOW", allowed},
                {"HTTP_PROXY", proxy_login},
                {"http_proxy", proxy_login},
                {"HTTPS_PROXY", proxy_login},
                {"ALL_PROXY", proxy_login}}))
    return;

  for (const auto& [route, what] : refused) {
    const auto answer = call("POST", "/" + n.a.uuid + "/production/" + route, {}, body);
    EXPECT_NE(answer.body.find("refused to connect to "), std::string::npos)
        << what << ": " << answer.status << " " << answer.body;
    EXPECT_NE(answer.body.find("which a run on this node may not reach (CORVANE__EGRESS)"),
              std::string::npos)
        << what << ": " << answer.body;
    EXPECT_EQ(answer.body.find(n.secret), std::string::npos) << what << ": " << answer.body;
  }
  EXPECT_EQ(n.holder.accepted(), 0u) << "a refused connection reached the node's listener";
  EXPECT_TRUE(n.proxy.requests().empty()) << "a run went through a proxy on the node";

  const auto before = n.allowed.requests().size();
  for (const auto& [route, what] : working) {
    const auto answer = call("POST", "/" + n.a.uuid + "/production/" + route, {}, body);
    EXPECT_EQ(answer.body.find("refused to connect"), std::string::npos) << what << ": "
                                                                         << answer.body;
  }
  // Each allowed call went direct, although the node's environment names a proxy with a login.
  const auto seen = n.allowed.requests();
  EXPECT_GE(seen.size() - before, working.size());
  for (const auto& request : seen) {
    EXPECT_EQ(request.get("proxy-authorization"), "") << request.target;
  }
  EXPECT_TRUE(n.proxy.requests().empty()) << "a run used the node's proxy settings";

  // The secret is in no log line and no captured run.
  EXPECT_EQ(n.node->out().find(n.secret), std::string::npos);
  EXPECT_EQ(n.node->err().find(n.secret), std::string::npos);
  EXPECT_EQ(n.store->all_bodies().find(n.secret), std::string::npos);
  if (::testing::Test::HasFailure()) std::cout << n.node->out() << n.node->err();
  std::cout << "egress probes: " << refused.size() << " kind-target pairs refused, "
            << working.size() << " kinds to an allowed address\n";
}

}  // namespace
}  // namespace corvane::testing
