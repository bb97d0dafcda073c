// Service discovery: the frame (port, one backend, cache, member objects), the static, DNS
// (against dnsmasq), Docker (a fake Engine on a Unix socket) and Kubernetes (a fake API server
// behind TLS) backends, the filters, and what a run under a managed node's egress policy may ask.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <boost/json.hpp>

#include "config/reading/json_value_deserializer.hpp"
#include "config/reading/readers.hpp"
#include "core/block_on.hpp"
#include "core/egress.hpp"
#include "core/json_write.hpp"
#include "core/runtime.hpp"
#include "discovery/backends.hpp"
#include "discovery/discovery.hpp"
#include "discovery/filters.hpp"
#include "support/loopback_server.hpp"
#include "support/test_runtime.hpp"
#include "support/tls_front.hpp"

namespace corvane::discovery {
namespace {

using corvane::testing::Connection;
using corvane::testing::FakeServer;
using corvane::testing::SeenRequest;

// Runtime that discover() blocks on; one runtime serves the tests here instead of one per test.
core::Runtime& runtime() { return corvane::testing::test_runtime(); }

// Turns a JSON text into a discover block with the config reader, so the tests cover the block's
// own syntax too. A block that does not read marks the test failed but still returns `out`: an
// ASSERT cannot be used in a function that returns a value.
config::Discover block_from(std::string_view json) {
  auto value = boost::json::parse(json);
  config::Discover out;
  config::JsonValueDeserializer reader(value);
  auto st = config::read_value(reader, out);
  EXPECT_TRUE(st.has_value()) << json << ": " << (st ? "" : st.error().message);
  return out;
}

// Runs one whole discovery and waits for it. The cache belongs to the process, not to the call, so
// a block without `"cache_ttl_secs":0` may be answered from an earlier call; tests that count
// requests or change what the backend says set it to 0 or clear the cache.
std::expected<boost::json::value, std::string> discover(std::string_view json,
                                                        DiscoveryOptions options = {},
                                                        Owner owner = Owner::node()) {
  return core::block_on(runtime(),
                        run_discovery(block_from(json), std::move(owner), std::move(options)));
}

// Folds both outcomes into one text, so a table can hold results and failures side by side. A
// result starts with `[`, so it cannot be mistaken for the `error: ` prefix.
std::string outcome_text(const std::expected<boost::json::value, std::string>& outcome) {
  return outcome ? json::to_text(*outcome) : "error: " + outcome.error();
}

// A managed node's egress policy for the test's span; the open policy again after.
struct ManagedEgress {
  // The lookup passed in finds no setting at all, so the policy is the managed server's default
  // whatever the environment of the machine running the tests holds.
  ManagedEgress() {
    auto policy = core::egress_policy_from(
        RunMode::ManagedServer, [](const char*) { return std::optional<std::string>(); });
    // The policy is installed for the process: it governs each discover() call made while this
    // object lives, not just those of one thread or owner.
    core::install_egress_policy(std::move(*policy));
  }
  // Puts back a default policy rather than the one found at construction, so these objects must
  // not be nested: the end of the inner one would end the outer one's span as well.
  ~ManagedEgress() { core::install_egress_policy(core::EgressPolicy{}); }
};

// A setting of the process for the test's span (unset when `value` is none).
class ScopedSetting {
 public:
  // The old value is copied into `before_` before anything is set, since the pointer from getenv
  // may no longer hold it after setenv or unsetenv.
  ScopedSetting(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* before = std::getenv(name)) before_ = before;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // A variable that was unset is unset again, not left as an empty text; code that reads settings
  // can tell the two apart.
  ~ScopedSetting() {
    if (before_) {
      ::setenv(name_, before_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Kept as a pointer, not a copy: the name must outlive the object, as the string literals passed
  // here do.
  const char* name_;
  // None means the variable was not set before; an empty text means it was set to nothing.
  std::optional<std::string> before_;
};

// A directory of its own for one test, removed with its contents at the end. It is held by value
// and should not be copied, since each copy would remove the same directory.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal. The short path also matters to DockerEngine: a Unix socket's path has
    // room for only about a hundred bytes.
    char pattern[] = "/tmp/cx-discovery-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Ports may come as text, for example from a variable. Surrounding blanks and one leading plus are
// accepted, and both ends of the range, 0 and 65535, are valid.
TEST(DiscoveryFrame, PortTexts) {
  const std::pair<const char*, int> ok[] = {{" 8080 ", 8080}, {"+8080", 8080}, {"0", 0},
                                            {"65535", 65535}};
  for (const auto& [text, port] : ok) {
    auto resolved = resolve_discover_port(config::DiscoverPort(std::string(text)));
    ASSERT_TRUE(resolved) << text;
    EXPECT_EQ(*resolved, port);
  }
  // One text for each way to fail: below and above the range, no number, nothing at all, a sign
  // without digits, a blank inside the number, and blanks only.
  for (const char* text : {"-1", "65536", "http", "", "+", "80 80", "\t"}) {
    auto refused = resolve_discover_port(config::DiscoverPort(std::string(text)));
    ASSERT_FALSE(refused) << text;
    // The message quotes the text as it was given, not as trimmed: the last case must show a tab,
    // not an empty text, so that the reader can find it in the configuration.
    EXPECT_EQ(refused.error(), "discover port " + json::quoted(text) +
                                   " is not a number between 0 and 65535. If it comes from a "
                                   "variable, check that the variable is set and that its default "
                                   "is a port.");
  }
}

TEST(DiscoveryFrame, OneBackend) {
  // Filters and a port do not make a backend; the block is refused rather than taken as an empty
  // list.
  EXPECT_EQ(outcome_text(discover(R"({"include":{"name":"a"},"port":80})")),
            "error: discover needs one backend: dns, kubernetes, docker or static");
  // The backends found are counted and named, so the reader sees which one to take out.
  EXPECT_EQ(outcome_text(discover(R"({"dns":{"name":"x"},"static":["a"]})")),
            "error: discover accepts one backend, found 2: dns, static");
  // An empty static list still counts as a backend that is present. It yields no members, which is
  // a success unless `fail_when_empty` is set, as the next check does.
  EXPECT_EQ(outcome_text(discover(R"({"static":[]})")), "[]");
  EXPECT_EQ(outcome_text(discover(R"({"static":[],"fail_when_empty":true})")),
            "error: discovery returned no members");
}

// Results are compared as text, so the order of the keys is part of what is checked, as is leaving
// out a key without a value instead of writing null.
TEST(DiscoveryFrame, MemberObjects) {
  struct Case {
    const char* block;
    const char* result;
  };
  const Case cases[] = {
      {R"({"static":["10.0.0.1:8080"],"scheme":"https"})",
       R"([{"name":"10.0.0.1","address":"10.0.0.1","source":"static","port":8080,)"
       R"("url":"https://10.0.0.1:8080"}])"},
      // The member's own port wins over the block's; no port at all: neither port nor url.
      {R"({"static":["a:9000","b"],"port":8080,"cache_ttl_secs":0})",
       R"([{"name":"a","address":"a","source":"static","port":9000,"url":"http://a:9000"},)"
       R"({"name":"b","address":"b","source":"static","port":8080,"url":"http://b:8080"}])"},
      {R"({"static":["b"]})", R"([{"name":"b","address":"b","source":"static"}])"},
      {R"({"static":["[::1]:8080"]})",
       R"([{"name":"[::1]","address":"[::1]","source":"static","port":8080,)"
       R"("url":"http://[::1]:8080"}])"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome_text(discover(c.block)), c.result) << c.block;

  // An address with bare colons, as DNS returns it, gets brackets in the url only; otherwise
  // `fd00::1:80` would read as a longer address. The member has no port of its own, so the 80
  // passed in is used.
  DiscoveredMember v6{.name = "x", .address = "fd00::1", .source = "dns"};
  EXPECT_EQ(json::to_text(member_to_json(v6, "http", 80)),
            R"({"name":"x","address":"fd00::1","source":"dns","port":80,"url":"http://[fd00::1]:80"})");
}

TEST(StaticBackend, Pieces) {
  // Each entry may hold several pieces parted by commas. Empty and blank pieces and the null
  // spellings `~` and `null` are dropped. A piece is split only when a host stands before the
  // colon and a valid port after it, so `api:+80` gives port 80 while `api:65536` stays whole as
  // an address.
  auto members = discover_static({"10.0.0.1:8080, 10.0.0.2:8080", "", "  ", "~", "null",
                                  "api:http", "host:", ":8080", "api:+80", "api:65536",
                                  "10.0.0.1:8080"});
  std::vector<std::string> seen;
  for (const auto& m : members) {
    // The bar marks a port that was really split off: `api|80` is an address and a port,
    // `api:http` is one address with a colon in it.
    seen.push_back(m.address + (m.port ? "|" + std::to_string(*m.port) : ""));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"10.0.0.1|8080", "10.0.0.2|8080", "api:http", "host:",
                                            ":8080", "api|80", "api:65536", "10.0.0.1|8080"}));
}

TEST(Filters, IncludeExclude) {
  // These members carry no image or labels, which is what makes the image cases below meaningful.
  auto named = [](std::initializer_list<const char*> names) {
    std::vector<DiscoveredMember> out;
    for (const char* n : names) out.push_back({.name = n, .address = n, .source = "static"});
    return out;
  };
  auto names = [](const std::vector<DiscoveredMember>& members) {
    std::vector<std::string> out;
    for (const auto& m : members) out.push_back(m.name);
    return out;
  };
  struct Case {
    const char* block;
    std::vector<std::string> kept;
  };
  // A filter without conditions matches nothing, so an empty include keeps no member and an empty
  // exclude drops none. Names are searched, not matched whole, and case counts: `api` finds
  // `my-api` but not `API`. A condition on a field the member lacks fails, exclude wins over
  // include, and a pattern that does not compile matches nothing, as `(` shows on both sides.
  const Case cases[] = {
      {R"({"static":[],"include":{}})", {}},
      {R"({"static":[],"exclude":{}})", {"api-0", "my-api", "web-0", "API"}},
      {R"({"static":[],"include":{"name":"api"}})", {"api-0", "my-api"}},
      {R"({"static":[],"include":{"name":"^api-"}})", {"api-0"}},
      {R"({"static":[],"include":{"name":"(?i)API"}})", {"api-0", "my-api", "API"}},
      {R"({"static":[],"include":{"image":"nginx"}})", {}},
      {R"({"static":[],"exclude":{"image":"nginx"}})", {"api-0", "my-api", "web-0", "API"}},
      {R"({"static":[],"include":{"name":"api"},"exclude":{"name":"api"}})", {}},
      {R"({"static":[],"include":{"name":"("}})", {}},
      {R"({"static":[],"exclude":{"name":"("}})", {"api-0", "my-api", "web-0", "API"}},
      {R"({"static":[],"exclude":{"name":"my"}})", {"api-0", "web-0", "API"}},
  };
  // The names are compared as a list, so filtering must also keep the members in their order.
  for (const auto& c : cases) {
    EXPECT_EQ(names(apply_discover_filters(named({"api-0", "my-api", "web-0", "API"}),
                                           block_from(c.block))),
              c.kept)
        << c.block;
  }
  // Deep nesting is refused before compiling, as is a program beyond the size limit.
  const std::string deep = std::string(300, '(') + "a" + std::string(300, ')');
  config::DiscoverFilter filter;
  filter.name = deep;
  // If compiled, 300 nested groups around `a` would match this member's name, so false here comes
  // from the refusal and not from the search.
  EXPECT_FALSE(filter_matches({.name = "a", .address = "a", .source = "static"}, filter));
  // The three repeats multiply: 1000 times 1000 times 1000 copies of `a`, far beyond what may be
  // compiled for one filter.
  filter.name = "((a{1000}){1000}){1000}";
  EXPECT_FALSE(filter_matches({.name = "a", .address = "a", .source = "static"}, filter));
}

// --- Docker: a fake Engine on a Unix socket --------------------------------------------------

class DockerEngine {
 public:
  // Serves `body`, or the sample containers when it is empty, over a socket in a directory of its
  // own. Each engine thus has its own path, and blocks naming it cannot hit cache entries made for
  // another engine.
  explicit DockerEngine(std::string body = {})
      : path_(dir_.path() / "docker.sock"),
        server_(
            [this](const SeenRequest&, Connection& c) {
              // Counted before the reply goes out, so once discover() has its answer the count
              // already includes that request.
              ++requests_;
              // The same body answers each request whatever it asks for. The fake does not filter
              // by label, so tests must look at the request's target to see that a filter was
              // sent.
              c.reply(200, body_, {{"Content-Type", "application/json"}});
            },
            path_.string()),
        body_(body.empty() ? kContainers : std::move(body)) {}

  std::string socket() const { return path_.string(); }
  int requests() const { return requests_; }
  std::vector<SeenRequest> seen() { return server_.requests(); }

  // Listed with web-2 first, so that sorting shows in the result. web-2 is on two networks, web-1
  // on one, and no-net on none, so it has no address to offer. The slash before each name is the
  // Engine's and must not reach the member.
  static constexpr const char* kContainers = R"([
    {"Names":["/web-2"],"Image":"nginx:1.25","Labels":{"app":"web","tier":"front"},
     "NetworkSettings":{"Networks":{"bridge":{"IPAddress":"172.17.0.3"},
                                     "backend":{"IPAddress":"10.5.0.3"}}}},
    {"Names":["/web-1"],"Image":"nginx:1.25","Labels":{"app":"web"},
     "NetworkSettings":{"Networks":{"bridge":{"IPAddress":"172.17.0.2"}}}},
    {"Names":["/no-net"],"Image":"busybox","NetworkSettings":{"Networks":{}}}])";

 private:
  // Declared before the path and the server, so the directory exists when the socket is created
  // and is removed only after the server has gone.
  TempDir dir_;
  std::filesystem::path path_;
  std::atomic<int> requests_{0};
  FakeServer server_;
  std::string body_;
};

TEST(DockerBackend, ContainersLabelsAndNetworks) {
  DockerEngine engine;
  // No network is named, so web-2 gives its bridge address, the first in the body. no-net is left
  // out for want of an address, not because of the label, which the fake ignores.
  auto all = discover(R"({"docker":{"socket":")" + engine.socket() +
                      R"(","labels":{"app":"web"}},"cache_ttl_secs":0})");
  EXPECT_EQ(outcome_text(all),
            R"([{"name":"web-1","address":"172.17.0.2","source":"docker","image":"nginx:1.25",)"
            R"("labels":{"app":"web"}},{"name":"web-2","address":"172.17.0.3","source":"docker",)"
            R"("image":"nginx:1.25","labels":{"app":"web","tier":"front"}}])");
  const auto seen = engine.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  // The target decodes to `filters={"label":["app=web"]}`: labels are handed to the Engine as its
  // own JSON filter, percent-encoded, and not sorted out here after the answer.
  EXPECT_EQ(seen[0].target,
            "/containers/json?filters=%7B%22label%22%3A%5B%22app%3Dweb%22%5D%7D");

  auto backend = discover(R"({"docker":{"socket":"unix://)" + engine.socket() +
                          R"(","network":"backend"},"cache_ttl_secs":0})");
  EXPECT_EQ(outcome_text(backend),
            R"([{"name":"web-2","address":"10.5.0.3","source":"docker","image":"nginx:1.25",)"
            R"("labels":{"app":"web","tier":"front"}}])");
}

TEST(DockerBackend, OnlyAUnixSocket) {
  EXPECT_EQ(outcome_text(discover(R"({"docker":{"socket":"tcp://10.0.0.1:2375"}})")),
            "error: docker discovery talks to the Engine only over its Unix socket: `socket` must "
            "be a path or a unix:// URL, got \"tcp://10.0.0.1:2375\"");
  // The path exists but is an ordinary file, so the error must speak of its kind and not of a
  // failed connection.
  TempDir dir;
  std::ofstream(dir.path() / "plain") << "x";
  EXPECT_EQ(outcome_text(discover(R"({"docker":{"socket":")" + (dir.path() / "plain").string() +
                                  R"("}})")),
            "error: docker socket " + (dir.path() / "plain").string() + " is not a Unix socket");
  // A reply with status 200 that is not JSON. Only the beginning is compared, because the rest is
  // the parser's own wording.
  DockerEngine garbage("<html>");
  EXPECT_TRUE(outcome_text(discover(R"({"docker":{"socket":")" + garbage.socket() + R"("}})"))
                  .starts_with("error: docker api returned unparseable json: "));
}

// A run under the egress policy never asks the node's Engine: only the one whose socket the
// operator names for runs, and a block may name no other.
TEST(DockerBackend, ARunAsksOnlyTheEngineNamedForRuns) {
  DockerEngine engine;
  const std::string refused =
      "error: docker discovery is not available to a run on this node: the Docker Engine's "
      "socket is the node's. The operator may open an Engine for runs by naming its socket in "
      "CORVANE__EGRESS_DOCKER_SOCKET";
  // The beginning of a successful answer; it is enough to show that the Engine was asked and its
  // containers listed.
  const std::string listed = R"([{"name":"web-1","address":"172.17.0.2","source":"docker",)";
  struct Case {
    std::optional<std::string> setting;
    std::optional<std::string> socket;
    std::string outcome;  // its beginning
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, refused},
      {std::nullopt, engine.socket(), refused},
      {engine.socket(), std::nullopt, listed},
      {"unix://" + engine.socket(), engine.socket(), listed},
      {engine.socket(), "unix://" + engine.socket(), listed},
      {engine.socket(), "/var/run/docker.sock",
       "error: docker discovery: a run on this node may ask only the Engine at " +
           engine.socket() + " (CORVANE__EGRESS_DOCKER_SOCKET), not /var/run/docker.sock"},
      {"tcp://10.0.0.1:2375", std::nullopt,
       "error: CORVANE__EGRESS_DOCKER_SOCKET must be the path of a Unix socket or a unix:// URL, "
       "not \"tcp://10.0.0.1:2375\""},
  };
  ManagedEgress egress;
  for (const auto& c : cases) {
    // Set only after the policy was installed, and anew for each case: the setting has to be read
    // when the discovery runs, not when the policy is made.
    ScopedSetting setting("CORVANE__EGRESS_DOCKER_SOCKET", c.setting);
    const std::string block =
        c.socket ? R"({"docker":{"socket":")" + *c.socket + R"("},"cache_ttl_secs":0})"
                 : std::string(R"({"docker":{},"cache_ttl_secs":0})");
    const auto outcome = outcome_text(discover(block));
    EXPECT_TRUE(outcome.starts_with(c.outcome))
        << c.setting.value_or("(unset)") << " " << block << ": " << outcome;
  }
  // Of the seven cases just the three that expect a listing may reach the Engine. Since caching is
  // off, each of them sends a request of its own, and a refusal that asked first would raise the
  // count.
  EXPECT_EQ(engine.requests(), 3);
}

// The cache: a hit sends nothing, a zero time to live always asks, a bad port fails first, and
// the number of entries stays bounded.
TEST(DiscoveryCache, HitsTimeToLiveAndBound) {
  // Entries left by earlier tests would count towards the size checked at the end.
  clear_discovery_cache();
  DockerEngine engine;
  const std::string block = R"({"docker":{"socket":")" + engine.socket() + R"("}})";
  // The block sets no time to live, so the default applies, and it is long enough for the second
  // call to be served from the cache: two calls, one request.
  EXPECT_TRUE(discover(block));
  EXPECT_TRUE(discover(block));
  EXPECT_EQ(engine.requests(), 1);
  // Another scheme is another block.
  const std::string https = R"({"docker":{"socket":")" + engine.socket() + R"("},"scheme":"https"})";
  EXPECT_TRUE(discover(https));
  EXPECT_EQ(engine.requests(), 2);
  const std::string uncached =
      R"({"docker":{"socket":")" + engine.socket() + R"("},"cache_ttl_secs":0})";
  // With a zero time to live neither call may use a stored result, so the count goes from 2 to 4.
  EXPECT_TRUE(discover(uncached));
  EXPECT_TRUE(discover(uncached));
  EXPECT_EQ(engine.requests(), 4);
  const std::string bad_port = R"({"docker":{"socket":")" + engine.socket() + R"("},"port":"x"})";
  EXPECT_TRUE(outcome_text(discover(bad_port)).starts_with("error: discover port"));

  // Each text makes a different block and so a different entry. Texts such as `10.0.0.1499` are
  // not real addresses, but the static backend takes them as they are and contacts nothing.
  for (int i = 0; i < 1500; ++i) {
    EXPECT_TRUE(discover(R"({"static":["10.0.0.)" + std::to_string(i) + R"("]})"));
  }
  // The bound must hold after more insertions than it allows, and more than half of it must still
  // be filled: making room may drop some entries but not empty the whole cache.
  EXPECT_LE(discovery_cache_size(), kDiscoveryCacheEntries);
  EXPECT_GT(discovery_cache_size(), kDiscoveryCacheEntries / 2);
}

// Owners' results are their own: the same block is asked again for another owner, and an owner
// that floods the cache with blocks of its own pushes out only its own entries.
TEST(DiscoveryCache, EachOwnerHoldsItsShareAndOnlyItsOwnResults) {
  clear_discovery_cache();
  DockerEngine engine;
  const auto a = Owner::organization(*parse_uuid("aaaaaaaa-0000-4000-8000-000000000001"));
  const auto b = Owner::organization(*parse_uuid("bbbbbbbb-0000-4000-8000-000000000002"));
  const std::string block =
      R"({"docker":{"socket":")" + engine.socket() + R"("},"cache_ttl_secs":600})";
  // b asks first, so if the owner were not part of the key, a's call would find b's result and the
  // count would stay at 1. The 600 seconds keep b's entry from expiring during the flood below.
  EXPECT_TRUE(discover(block, {}, b));
  EXPECT_TRUE(discover(block, {}, a));
  EXPECT_EQ(engine.requests(), 2) << "a's run does not read b's cached result";
  for (int i = 0; i < 1500; ++i) {
    EXPECT_TRUE(discover(R"({"static":["10.0.0.)" + std::to_string(i) + R"("]})", {}, a));
  }
  // a may hold at most its share; the one entry more is b's.
  EXPECT_LE(discovery_cache_size(), kDiscoveryCacheShare + 1);
  // Asked as b once more: the count stays at 2 only if b's entry outlived the 1500 insertions made
  // by a.
  EXPECT_TRUE(discover(block, {}, b));
  EXPECT_EQ(engine.requests(), 2) << "b's entry stayed";
  clear_discovery_cache();
}

// --- DNS: dnsmasq on a loopback port --------------------------------------------------------

std::optional<std::string> dns_server() {
  // An empty variable counts as not set, so a script may pass it on blank.
  const char* server = std::getenv("CORVANE_TEST_DNS_SERVER");
  if (server == nullptr || *server == '\0') return std::nullopt;
  return std::string(server);
}

// A macro because it must leave the calling test and declare `server` and `options` there: FAIL
// and GTEST_SKIP return from the function they stand in. Use it once, directly in a test's body.
// Without a server the test is skipped, unless CORVANE_TEST_SERVICES_REQUIRED is set, in which
// case it fails, so a missing service cannot pass unnoticed.
#define REQUIRE_DNS()                                                                       \
  const auto server = dns_server();                                                         \
  if (!server) {                                                                            \
    if (std::getenv("CORVANE_TEST_SERVICES_REQUIRED")) FAIL() << "no CORVANE_TEST_DNS_SERVER"; \
    GTEST_SKIP() << "no DNS server";                                                        \
  }                                                                                         \
  DiscoveryOptions options;                                                                 \
  options.resolver.servers = *server

TEST(DnsBackend, AddressesPortsAndOrder) {
  REQUIRE_DNS();
  struct Case {
    const char* block;
    const char* result;
  };
  const Case cases[] = {
      // Duplicates once, sorted by text (10.0.0.10 before 10.0.0.9), IPv6 without brackets.
      {R"({"dns":{"name":"svc.corvane.test"},"cache_ttl_secs":0})",
       R"([{"name":"10.0.0.10","address":"10.0.0.10","source":"dns"},)"
       R"({"name":"10.0.0.2","address":"10.0.0.2","source":"dns"},)"
       R"({"name":"10.0.0.9","address":"10.0.0.9","source":"dns"},)"
       R"({"name":"fd00::1","address":"fd00::1","source":"dns"}])"},
      {R"({"dns":{"name":"single.corvane.test"},"port":8080,"cache_ttl_secs":0})",
       R"([{"name":"10.1.0.1","address":"10.1.0.1","source":"dns","port":8080,)"
       R"("url":"http://10.1.0.1:8080"}])"},
      {R"({"dns":{"name":"single.corvane.test:9000"},"port":8080,"cache_ttl_secs":0})",
       R"([{"name":"10.1.0.1","address":"10.1.0.1","source":"dns","port":9000,)"
       R"("url":"http://10.1.0.1:9000"}])"},
      {R"({"dns":{"name":"v6only.corvane.test","exclude_self":"fd00::2"},"cache_ttl_secs":0})",
       "[]"},
      // exclude_self compares texts exactly.
      {R"({"dns":{"name":"single.corvane.test","exclude_self":"10.1.0.01"},"cache_ttl_secs":0})",
       R"([{"name":"10.1.0.1","address":"10.1.0.1","source":"dns"}])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome_text(discover(c.block, options)), c.result) << c.block;
  }
  // The 80 in the message is only what the lookup uses when no port is given; members found
  // without a port carry none, as the first case above shows. A name that does not exist is an
  // error, not an empty list.
  EXPECT_EQ(outcome_text(discover(R"({"dns":{"name":"nosuch.corvane.test"},"cache_ttl_secs":0})",
                                  options)),
            "error: dns lookup failed for nosuch.corvane.test:80: Domain name not found");
}

// Needs no test server: the options are left at their defaults, so the resolver is not pointed at
// one.
TEST(DnsBackend, LocalhostThroughTheMachinesOwnConfiguration) {
  auto found = discover(R"({"dns":{"name":"localhost"},"port":80,"cache_ttl_secs":0})");
  ASSERT_TRUE(found) << found.error();
  // Searched for rather than compared whole, since the machine may list `::1` for localhost as
  // well.
  EXPECT_NE(json::to_text(*found).find(R"("address":"127.0.0.1")"), std::string::npos)
      << json::to_text(*found);
}

// --- Kubernetes: a fake API server behind TLS -----------------------------------------------

class KubernetesFixture : public ::testing::Test {
 protected:
  // Builds what a pod would find: a service-account directory, and an API server named by the
  // environment. The order matters: the certificates must exist before the TLS front starts, and
  // the plain server must be listening before the front can be given its port.
  void SetUp() override {
    ASSERT_TRUE(corvane::testing::make_test_certificates(certs_.path()));
    sa_ = certs_.path() / "sa";
    std::filesystem::create_directory(sa_);
    std::filesystem::copy_file(certs_.path() / "ca.crt", sa_ / "ca.crt");
    // The line end here and the blanks around the namespace below are deliberate: the token must
    // come out as `secret-token` and the namespace as `prod`, or the header and path checks fail.
    std::ofstream(sa_ / "token") << "secret-token\n";
    std::ofstream(sa_ / "namespace") << "  prod \n";
    api_ = std::make_unique<FakeServer>([this](const SeenRequest& r, Connection& c) {
      answer(r, c);
    });
    // The front ends TLS and passes the requests on to the plain server, so `api_` sees them
    // decrypted and the tests can read their targets and headers.
    tls_ = std::make_unique<corvane::testing::TlsFront>(api_->port(), certs_.path() / "server.crt",
                                                        certs_.path() / "server.key");
    ::setenv("KUBERNETES_SERVICE_HOST", "127.0.0.1", 1);
    ::setenv("KUBERNETES_SERVICE_PORT", std::to_string(tls_->port()).c_str(), 1);
    ::setenv("CORVANE__K8S_SA_DIR", sa_.c_str(), 1);
  }
  // The front goes first, since it forwards to the server behind it.
  void TearDown() override {
    tls_.reset();
    api_.reset();
  }

  // Answers by token first and then by namespace, so a wrong token gets 401 whatever it asks for.
  // Other namespaces all receive the same pods.
  void answer(const SeenRequest& r, Connection& c) {
    const auto authorization = r.get("authorization");
    // Both accounts are let in, so a successful answer does not tell which one was used; the test
    // for runs checks the header for that.
    if (authorization != "Bearer secret-token" && authorization != "Bearer runs-token")
      return c.reply(401, "no token");
    // The slash at the end makes the whole path segment count: a namespace that merely begins with
    // `denied` is not caught.
    if (r.target.starts_with("/api/v1/namespaces/denied/")) return c.reply(403, "forbidden");
    if (r.target.starts_with("/api/v1/namespaces/html/")) return c.reply(200, "<html></html>");
    if (r.target.starts_with("/api/v1/namespaces/empty/")) return c.reply(200, "{}");
    c.reply(200, kPods, {{"Content-Type", "application/json"}});
  }

  // Each pod carries one difficulty. b is plain. a-2 is not ready, though another condition is
  // True, and its first metrics port, 70000, is out of range. a has two Ready conditions, False
  // and then True, and its port is a text instead of a number. pending is ready but has no address
  // yet.
  static constexpr const char* kPods = R"({"items":[
    {"metadata":{"name":"b","namespace":"prod","labels":{"app":"api"}},
     "spec":{"nodeName":"n1","containers":[{"image":"api:1","ports":[{"name":"metrics","containerPort":9100}]}]},
     "status":{"podIP":"10.2.0.2","conditions":[{"type":"Ready","status":"True"}]}},
    {"metadata":{"name":"a-2","namespace":"prod"},
     "spec":{"containers":[{"image":"api:1","ports":[{"name":"metrics","containerPort":70000}]},
                           {"image":"x","ports":[{"name":"metrics","containerPort":9200}]}]},
     "status":{"podIP":"10.2.0.3","conditions":[{"type":"Ready","status":"False"},
                                                 {"type":"Other","status":"True"}]}},
    {"metadata":{"name":"a","namespace":"prod"},
     "spec":{"containers":[{"image":"api:2","ports":[{"name":"metrics","containerPort":"9100"}]}]},
     "status":{"podIP":"10.2.0.1","conditions":[{"type":"Ready","status":"False"},
                                                 {"type":"Ready","status":"True"}]}},
    {"metadata":{"name":"pending"},"status":{"conditions":[{"type":"Ready","status":"True"}]}}]})";

  // One line per request in order of arrival, so a single comparison checks the number, the order
  // and the targets.
  std::string requests_text() {
    std::string out;
    for (const auto& r : api_->requests()) out += r.target + "\n";
    return out;
  }

  // A service-account directory made for runs: its own token and namespace, the same CA.
  std::filesystem::path runs_service_account() {
    // Token and namespace differ from the node's account, so a request shows which directory it
    // was made from; the CA is the same because the same TLS front answers.
    const auto dir = certs_.path() / "runs-sa";
    std::filesystem::create_directory(dir);
    std::filesystem::copy_file(certs_.path() / "ca.crt", dir / "ca.crt",
                               std::filesystem::copy_options::overwrite_existing);
    std::ofstream(dir / "token") << "runs-token\n";
    std::ofstream(dir / "namespace") << "runs\n";
    return dir;
  }

  // Declared first and so destroyed last: it holds the certificates and both service-account
  // directories.
  TempDir certs_;
  std::filesystem::path sa_;
  // Held by pointer because they are made in SetUp, once the certificates and ports are known, and
  // taken down in TearDown in a chosen order.
  std::unique_ptr<FakeServer> api_;
  std::unique_ptr<corvane::testing::TlsFront> tls_;
};

TEST_F(KubernetesFixture, PodsReadinessPortsAndQuery) {
  auto ready = discover(
      R"({"kubernetes":{"label_selector":"app=api,tier!=canary","field_selector":"",)"
      R"("port_name":"metrics"},"cache_ttl_secs":0})");
  // a counts as ready because one of its Ready conditions is True, but its port given as text is
  // not used, so it has neither port nor url. a-2 is not ready and pending has no address. The API
  // lists b first; the result is sorted by name.
  EXPECT_EQ(outcome_text(ready),
            R"([{"name":"a","address":"10.2.0.1","source":"kubernetes","ready":true,)"
            R"("namespace":"prod","image":"api:2"},)"
            R"({"name":"b","address":"10.2.0.2","source":"kubernetes","port":9100,)"
            R"("url":"http://10.2.0.2:9100","ready":true,"namespace":"prod","node":"n1",)"
            R"("image":"api:1","labels":{"app":"api"}}])");
  // Now a-2 appears, but pending still does not: without an address there is nothing to reach,
  // whatever `ready_only` says.
  auto all = discover(R"({"kubernetes":{"namespace":"  prod  ","ready_only":false},)"
                      R"("cache_ttl_secs":0})");
  ASSERT_TRUE(all) << all.error();
  std::vector<std::string> names;
  for (const auto& m : all->as_array()) names.emplace_back(m.at("name").as_string());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "a-2", "b"}));
  // An empty `field_selector` is still sent, as `fieldSelector=`, while selectors that are absent
  // leave the query out altogether. The blanks around the second block's namespace are gone from
  // the path.
  EXPECT_EQ(requests_text(),
            "/api/v1/namespaces/prod/pods?labelSelector=app%3Dapi%2Ctier%21%3Dcanary&"
            "fieldSelector=\n/api/v1/namespaces/prod/pods\n");
}

TEST_F(KubernetesFixture, Failures) {
  struct Case {
    const char* block;
    std::string error;
  };
  const Case cases[] = {
      {R"({"kubernetes":{"namespace":"denied"}})",
       "kubernetes api denied listing pods in namespace denied (403). This pod's ServiceAccount "
       "needs `list` on pods \u2014 a Role with `rules: [{apiGroups: [\"\"], resources: "
       "[\"pods\"], verbs: [\"list\"]}]`, bound to it with a RoleBinding. Both are "
       "namespace-scoped, so discovering another namespace needs a binding in THAT namespace. See "
       "docs/discovery.md in corvane's sources. API said: forbidden"},
      {R"({"kubernetes":{"namespace":"html"}})", "kubernetes api returned unparseable json: "},
      // A path segment is only ever a namespace name: ".." would list the whole cluster.
      {R"({"kubernetes":{"namespace":".."}})",
       "kubernetes namespace \"..\" is not a namespace name (1 to 63 lower-case letters, digits "
       "and '-', starting and ending with a letter or digit)"},
  };
  for (const auto& c : cases) {
    // Adds the setting just before the block's last brace: `{"kubernetes":{...}}` becomes
    // `{"kubernetes":{...},"cache_ttl_secs":0}`.
    auto outcome = discover(std::string(c.block).insert(std::string(c.block).size() - 1,
                                                        R"(,"cache_ttl_secs":0)"));
    EXPECT_TRUE(outcome_text(outcome).starts_with("error: " + c.error)) << outcome_text(outcome);
  }
  // The name was refused before anything was sent, not by the server's answer.
  EXPECT_EQ(requests_text().find(".."), std::string::npos);
  // The server answers `{}` here: an object without `items` is a list with no pods, not a reply
  // that cannot be read.
  EXPECT_EQ(outcome_text(discover(R"({"kubernetes":{"namespace":"empty"},"cache_ttl_secs":0})")),
            "[]");

  // The temporary stream closes at the end of this statement, so the new token is on disk before
  // the next call. That call must get the 401, which shows that the token is read again and not
  // remembered from the requests above.
  std::ofstream(sa_ / "token", std::ios::trunc) << "wrong";
  EXPECT_EQ(outcome_text(discover(R"({"kubernetes":{},"cache_ttl_secs":0})")),
            "error: kubernetes api returned 401 Unauthorized: no token");

  ::setenv("KUBERNETES_SERVICE_HOST", "   ", 1);
  // A blank host counts as not set, so this fails before any connection is tried. SetUp sets the
  // variable again for the next test of the fixture.
  EXPECT_EQ(outcome_text(discover(R"({"kubernetes":{},"cache_ttl_secs":0})")),
            "error: KUBERNETES_SERVICE_HOST is not set \u2014 kubernetes discovery only works from "
            "inside a cluster. Use the `dns` or `static` backend elsewhere.");
}

// A run under the egress policy never uses the node's own service account or API server: only
// the ones the operator names for runs, or none at all.
TEST_F(KubernetesFixture, ARunUsesOnlyTheClusterNamedForRuns) {
  // The TLS front's address, the same server that the node's own variables name. A run falling
  // back to the node's settings would therefore get a good answer, and the closed cases would
  // fail.
  const std::string api = "https://127.0.0.1:" + std::to_string(tls_->port());
  const std::string runs_sa = runs_service_account().string();
  const std::string closed =
      "error: kubernetes discovery is not available to a run on this node: the node's own "
      "service account and cluster API are the node's. The operator may open a cluster for runs "
      "with CORVANE__EGRESS_K8S_API (the API server's https://host:port) and "
      "CORVANE__EGRESS_K8S_SA_DIR (a service-account directory made for runs); not set: ";
  struct Case {
    std::optional<std::string> api;
    std::optional<std::string> sa_dir;
    std::string outcome;  // its beginning
  };
  // Both settings are needed, and the message ends with just those that are missing. A plain http
  // address is refused, because the account's token would travel unencrypted. A slash after the
  // port is accepted.
  const Case cases[] = {
      {std::nullopt, std::nullopt,
       closed + "CORVANE__EGRESS_K8S_API and CORVANE__EGRESS_K8S_SA_DIR"},
      {api, std::nullopt, closed + "CORVANE__EGRESS_K8S_SA_DIR"},
      {std::nullopt, runs_sa, closed + "CORVANE__EGRESS_K8S_API"},
      {"http://127.0.0.1:6443", runs_sa,
       "error: CORVANE__EGRESS_K8S_API must be the API server's https://host:port, not "
       "\"http://127.0.0.1:6443\""},
      {api + "/", runs_sa, R"([{"name":"a","address":"10.2.0.1","source":"kubernetes")"},
  };
  ManagedEgress egress;
  for (const auto& c : cases) {
    ScopedSetting api_setting("CORVANE__EGRESS_K8S_API", c.api);
    ScopedSetting sa_setting("CORVANE__EGRESS_K8S_SA_DIR", c.sa_dir);
    const auto outcome = outcome_text(discover(R"({"kubernetes":{},"cache_ttl_secs":0})"));
    EXPECT_TRUE(outcome.starts_with(c.outcome))
        << c.api.value_or("(unset)") << " " << c.sa_dir.value_or("(unset)") << ": " << outcome;
  }
  // The one request went as the runs' account, to their namespace.
  const auto seen = api_->requests();
  // Five cases, one request: the four refusals must come before anything is sent.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/api/v1/namespaces/runs/pods");
  // Both tokens are accepted by the fake server, so only this header shows that the node's own
  // token was not the one used.
  EXPECT_EQ(seen[0].get("authorization"), "Bearer runs-token");
}

// Only the cluster CA is trusted: a server certificate it did not sign is refused.
TEST_F(KubernetesFixture, OnlyTheClusterCaIsTrusted) {
  TempDir other;
  ASSERT_TRUE(corvane::testing::make_test_certificates(other.path()));
  // Only the CA file is replaced, by that of a separately made set; the token and the server's
  // certificate stay valid. The failure below can thus come only from checking who signed the
  // certificate.
  std::filesystem::copy_file(other.path() / "ca.crt", sa_ / "ca.crt",
                             std::filesystem::copy_options::overwrite_existing);
  auto refused = discover(R"({"kubernetes":{},"cache_ttl_secs":0})");
  EXPECT_TRUE(outcome_text(refused).starts_with("error: kubernetes api request failed: "))
      << outcome_text(refused);
  // The connection ended in the TLS handshake, so neither the request nor the token it carries
  // reached the server.
  EXPECT_TRUE(api_->requests().empty());
}

}  // namespace
}  // namespace corvane::discovery
