// The managed node's paths against the test PostgreSQL (this process's control-plane pool points
// at a private database with the tables the test creates): API keys with their cached verdict,
// `public` interfaces, credentials nothing verified, and the configuration of a route.

#include <boost/json.hpp>

#include "cache/global_cache.hpp"
#include "deferred/pg_database.hpp"
#include "postgres/pg_pool.hpp"
#include "postgres/pool_slots.hpp"
#include "support/log_lines.hpp"
#include "support/pg_service.hpp"
#include "websocket/admission.hpp"
#include "websocket/org_config.hpp"
#include "websocket/support.hpp"

namespace corvane::websocket::testing {
namespace {

using corvane::testing::LogLines;

// The organization in every route built by `route()`, and the owner of the rows that
// `control_plane()` inserts for `kKey` and `kConfig`.
constexpr std::string_view kOrg = "4a6c1f0e-2b7d-4e39-8f15-0c2d3e4f5a61";
constexpr std::string_view kKey = "7e1d2c3b-4a59-4867-9a0b-1c2d3e4f5a6b";
// Shaped like a real key but never inserted, so a refusal comes from the lookup and not from its
// format.
constexpr std::string_view kNotAKey = "11111111-2222-4333-8444-555555555555";

// Lets the test bodies and the static initializer below, which are not coroutines, call awaitable
// functions and use their results as plain values.
template <class T>
T run(boost::asio::awaitable<T> task) {
  return corvane::testing::run_on_test_runtime(std::move(task));
}

// Each interface covers one case: `chat` has neither `public` nor an authorizer, `open` is public,
// and `guarded` hands subscriptions to `gate`, which answers 403 unless the corvane-jwt header is
// "good". `gate` and `plain` have no `ws` setting, so a WebSocket route to them must not resolve.
constexpr std::string_view kConfig = R"({"name":"managed-realtime","interfaces":{
  "chat":{"ws":"on","actions":[{"name":"echo","json_output":{"echo":"a|body|"}}]},
  "open":{"ws":"on","public":true,"actions":[{"name":"echo","json_output":1}]},
  "guarded":{"ws":"on","subscribe_authorizer":"gate","actions":[{"name":"a","json_output":1}]},
  "gate":{"actions":[{"name":"check","json_output":{"jwt":"a|headers::corvane-jwt|"},
      "assert":{"tests":[{"value":"jwt","is_equal_to":"good"}],"http_code_on_error":403}}]},
  "plain":{"method":"GET","route":"/plain","actions":[{"name":"a","json_output":1}]}}})";

// The static initializer runs once per process, so the schema and rows are made a single time and
// shared by the tests. A failure at any step is remembered as an empty optional, and each later
// call returns null without trying again.
const postgres::PgPool* control_plane() {
  static const std::optional<postgres::PgPool> pool = []() -> std::optional<postgres::PgPool> {
    auto server = postgres::testing::pg_url();
    if (!server) return std::nullopt;
    // The CREATE TABLE statements below have no IF NOT EXISTS, so they need a database that does
    // not hold these tables yet.
    const auto url = deferred::testing::private_database_url(corvane::testing::test_runtime(),
                                                             *server, "websocket");
    if (url.empty()) return std::nullopt;
    auto made = run(postgres::pg_pool_from_url(url));
    if (!made) return std::nullopt;
    // Three statements travel in one string, which PostgreSQL accepts in a simple query but not in
    // a parameterized one. The insert that follows needs parameters and is therefore a single
    // statement.
    auto schema = run(postgres::pg_simple_query(*made, R"(
      CREATE TABLE cx_api_keys (uuid uuid PRIMARY KEY, api_key uuid NOT NULL,
                                organization_uuid uuid NOT NULL);
      CREATE TABLE cx_configurations (uuid uuid PRIMARY KEY, organization_uuid uuid NOT NULL,
                                      enabled boolean NOT NULL DEFAULT true,
                                      production uuid, staging uuid);
      CREATE TABLE cx_configuration_revisions (uuid uuid PRIMARY KEY, config_json jsonb NOT NULL);
    )"));
    if (!schema) return std::nullopt;
    // The order fixes the placeholders: $1 is the key, $2 the organization, $3 the configuration
    // text. The insert in `k` runs although nothing reads from it, as PostgreSQL completes
    // data-modifying WITH parts regardless. `staging` is left null, which the "staging" case of
    // the last test depends on.
    std::vector<boost::json::value> params{boost::json::value(kKey), boost::json::value(kOrg),
                                           boost::json::value(kConfig)};
    auto rows = run(postgres::pg_query_json(*made, R"(
      WITH k AS (INSERT INTO cx_api_keys VALUES (gen_random_uuid(), $1::uuid, $2::uuid)),
           r AS (INSERT INTO cx_configuration_revisions VALUES (gen_random_uuid(), $3::jsonb)
                 RETURNING uuid)
      INSERT INTO cx_configurations (uuid, organization_uuid, production)
        SELECT gen_random_uuid(), $2::uuid, uuid FROM r RETURNING uuid)",
                                            std::move(params)));
    if (!rows || rows->size() != 1) return std::nullopt;
    // Must come before the return below, which moves the pool out of `made`.
    postgres::install_control_plane_pool(*made);
    return std::move(*made);
  }();
  // Points into the static optional, so callers must not free it and may keep it until the process
  // exits.
  return pool ? &*pool : nullptr;
}

// Fixture whose tests share one gateway and one database. Rows added by one test stay visible to
// the following ones, so a test that inserts its own configurations should use another
// organization than `kOrg`.
class Managed : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PG_URL(url);
    // Comes before the server is built, so that the control-plane pool is already installed when
    // the gateway starts.
    ASSERT_NE(control_plane(), nullptr);
    cache::init_global_cache();
    if (!server_) server_ = std::make_unique<GatewayServer>(true);
  }
  // Without this the server would live until static destruction, where the pool, constructed after
  // `server_`, would be destroyed first.
  static void TearDownTestSuite() { server_.reset(); }
  static std::uint16_t port() { return server_->port(); }
  // Gives "/ws/<organization>/production/chat" for "chat"; tests append a query string themselves.
  static std::string route(std::string_view interface_name, std::string_view environment = "production") {
    return "/ws/" + std::string(kOrg) + "/" + std::string(environment) + "/" +
           std::string(interface_name);
  }
  static inline std::unique_ptr<GatewayServer> server_;
};

TEST_F(Managed, ApiKeysAdmitAndOtherKeysAreRefusedWithACachedVerdict) {
  EXPECT_TRUE(Client::open(port(), route("chat"), {{"x-api-key", std::string(kKey)}}));
  EXPECT_TRUE(Client::open(port(), route("chat") + "?api_key=" + std::string(kKey)));
  // Drops the lines of the two admissions above, so the cache checks after the loop see only what
  // the refused requests logged.
  LogLines::get().clear();
  // Two rounds are needed: had the first refusal been cached, the second would log a hit.
  for (int i = 0; i < 2; ++i) {
    const auto refused = plain_request(port(), route("chat"), {{"authorization", "Bearer " + std::string(kNotAKey)}});
    EXPECT_EQ(refused.status, 401u);
    EXPECT_EQ(refused.body, "missing credentials");
  }
  // A refusal is filed nowhere (guessed keys would spend the organization's cache): both were
  // looked up, and the key never appears in a line.
  EXPECT_TRUE(LogLines::get().events("Cache hit").empty());
  EXPECT_TRUE(LogLines::get().events("Cache write successful").empty());
  for (const auto& line : LogLines::get().lines()) {
    EXPECT_EQ(line.find(kNotAKey), std::string::npos) << line;
  }
  // A confirmed key's verdict is cached: the next admission is a hit.
  EXPECT_TRUE(Client::open(port(), route("chat"), {{"x-api-key", std::string(kKey)}}));
  // The log held no hit after the loop, so this one belongs to the admission just made.
  EXPECT_FALSE(LogLines::get().events("Cache hit").empty());
  // A zero duration must still confirm a valid key, while an organization that is not a uuid is
  // refused even with that key.
  EXPECT_TRUE(run(check_ws_api_key(std::string(kOrg), std::string(kKey), std::chrono::seconds(0))));
  EXPECT_FALSE(run(check_ws_api_key("not-a-uuid", std::string(kKey), std::chrono::seconds(30))));
}

TEST_F(Managed, WithoutCredentialsOnlyPublicInterfacesAdmit) {
  EXPECT_EQ(plain_request(port(), route("chat")).status, 401u);
  // An empty `api_key` parameter counts as no credential at all.
  EXPECT_EQ(plain_request(port(), route("chat") + "?api_key=").status, 401u);
  EXPECT_TRUE(Client::open(port(), route("open")));
  // "prod" resolves to nothing, so nothing is public there.
  EXPECT_EQ(plain_request(port(), route("open", "prod")).status, 401u);
}

TEST_F(Managed, AnUnverifiedCredentialGetsNoChannelWithoutAnAuthorizer) {
  // Unlike the uuid-shaped bearer value refused with 401 in the first test, this text is let
  // through the upgrade. The refusals come later, one for each channel operation.
  auto client = Client::open(port(), route("chat"), {{"authorization", "Bearer some.jwt.text"}});
  ASSERT_TRUE(client);
  client->text(R"({"cx_subscribe":"news"})");
  EXPECT_EQ(client->next_json(), json(R"({"cx_error":"subscribe denied","channels":["news"]})"));
  client->text(R"({"cx_publish":{"channels":"news","data":1}})");
  EXPECT_EQ(client->next_json(), json(R"({"cx_error":"publish denied","channels":["news"]})"));
  client->text(R"({"cx_presence_enter":{"channel":"news","id":"u"}})");
  EXPECT_EQ(client->next_json(), json(R"({"cx_error":"presence denied","channel":"news"})"));
  // Its frames still run the interface, which sees the credential.
  client->text("hi");
  auto body = client->next_json();
  // The outer `echo` is the action's name in `kConfig`; the inner one is the key its `json_output`
  // produces.
  EXPECT_EQ(body.at("data").at("echo").at("data"), json(R"({"echo":"hi"})"));

  // With an authorizer the credential is checked there.
  auto good = Client::open(port(), route("guarded"), {{"corvane-jwt", "good"}});
  // The bad credential connects as well, because `gate` decides at the subscribe and not at the
  // upgrade.
  auto bad = Client::open(port(), route("guarded"), {{"corvane-jwt", "bad"}});
  ASSERT_TRUE(good && bad);
  good->text(R"({"cx_subscribe":"news"})");
  EXPECT_EQ(good->next_json(), json(R"({"cx_subscribed":["news"]})"));
  bad->text(R"({"cx_subscribe":"news"})");
  EXPECT_EQ(bad->next_json(), json(R"({"cx_error":"subscribe denied","channels":["news"]})"));

  // A confirmed API key is no unverified credential.
  auto keyed = Client::open(port(), route("chat"), {{"x-api-key", std::string(kKey)}});
  ASSERT_TRUE(keyed);
  keyed->text(R"({"cx_subscribe":"news"})");
  EXPECT_EQ(keyed->next_json(), json(R"({"cx_subscribed":["news"]})"));
}

// Several configurations of one organization hold the route's interface: the one first by name
// serves it, whatever order the control plane gives the rows in; another organization's never.
TEST_F(Managed, OfSeveralConfigurationsTheFirstByNameServesTheRoute) {
  // Differs from `kOrg`, so these rows cannot change what the other tests look up.
  constexpr std::string_view org = "5b7d2a1f-3c8e-4f4a-9a26-1d3e4f5a6b72";
  constexpr std::string_view other = "6c8e3b2a-4d9f-4a5b-8b37-2e4f5a6b7c83";
  // "bravo" is neither the first nor the last row inserted for `org`, so taking either end would
  // fail. "alpha" sorts before it but belongs to `other`, so a lookup that ignored the owner would
  // fail too.
  const std::pair<std::string_view, std::string_view> configs[] = {
      {org, "zulu"}, {org, "bravo"}, {other, "alpha"}, {org, "mike"}};
  for (const auto& [owner, name] : configs) {
    // For "zulu" this gives {"name":"zulu","interfaces":{"pick":...}}; the documents differ only
    // in their name.
    const std::string document = R"({"name":")" + std::string(name) +
                                 R"(","interfaces":{"pick":{"ws":"on","actions":[)"
                                 R"({"name":"a","json_output":1}]}}})";
    std::vector<boost::json::value> params{boost::json::value(owner),
                                           boost::json::value(document)};
    auto inserted = run(postgres::pg_query_json(*control_plane(), R"(
      WITH r AS (INSERT INTO cx_configuration_revisions VALUES (gen_random_uuid(), $2::jsonb)
                 RETURNING uuid)
      INSERT INTO cx_configurations (uuid, organization_uuid, production)
        SELECT gen_random_uuid(), $1::uuid, uuid FROM r RETURNING uuid)",
                                                std::move(params)));
    ASSERT_TRUE(inserted) << inserted.error();
  }
  auto org_id = parse_uuid(org);
  ASSERT_TRUE(org_id);
  auto found = run(fetch_ws_org_config(*org_id, "production", "pick"));
  ASSERT_TRUE(found) << found.error().text;
  EXPECT_EQ(found->name, "bravo");
  EXPECT_EQ(found->cx_org_uuid, std::string(org));
}

TEST_F(Managed, TheRoutesConfigurationComesFromTheControlPlane) {
  auto found = run(load_ws_org_config(std::string(kOrg), "production", "chat"));
  ASSERT_TRUE(found) << found.error().text;
  EXPECT_EQ(found->config->cx_org_uuid, std::string(kOrg));
  EXPECT_TRUE(found->config->cx_uuid.has_value());
  struct Case {
    std::string org, environment, interface_name, error;
  };
  // "Production" fails on its capital letter, as environment names match exactly. "staging" is a
  // supported name, but the organization has no revision there, so it gets the same error as an
  // interface without `ws`.
  const Case cases[] = {
      {std::string(kOrg), "Production", "chat", "unsupported environment: Production"},
      {std::string(kOrg), "staging", "chat", "no WS interface 'chat' found for org"},
      {std::string(kOrg), "production", "plain", "no WS interface 'plain' found for org"},
      {std::string(kOrg), "production", "gate", "no WS interface 'gate' found for org"},
  };
  for (const auto& c : cases) {
    auto result = run(load_ws_org_config(c.org, c.environment, c.interface_name));
    ASSERT_FALSE(result) << c.environment << " " << c.interface_name;
    EXPECT_EQ(result.error().text, c.error);
  }
  EXPECT_FALSE(run(load_ws_org_config("nope", "production", "chat")));
  // Rows that are no configuration give nothing.
  EXPECT_FALSE(config_from_row(json(R"({"config_uuid":"x","organization_uuid":"y","config_json":{}})")));
  // Here the configuration has a name and interfaces, but the row lacks both uuids.
  EXPECT_FALSE(config_from_row(json(R"({"config_json":{"name":"n","interfaces":{}}})")));
}

}  // namespace
}  // namespace corvane::websocket::testing
