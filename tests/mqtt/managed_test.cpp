// The managed paths on the test PostgreSQL (the control-plane pool of this process points at a
// private database): organization API keys with their cached verdict (in a small TTL map and in
// the process's message cache, as a managed node fills the seam), retained messages stored and
// replayed into a fresh broker, and the managed configuration lookup.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include <boost/json.hpp>

#include "cache/global_cache.hpp"
#include "config/types/integration_config.hpp"
#include "core/block_on.hpp"
#include "deferred/pg_database.hpp"
#include "mqtt/auth.hpp"
#include "mqtt/broker.hpp"
#include "mqtt/cache_seam.hpp"
#include "mqtt/internal_publisher.hpp"
#include "mqtt/managed_lookup.hpp"
#include "mqtt/retained.hpp"
#include "mqtt/support.hpp"
#include "mqtt_proxy/settings.hpp"
#include "postgres/pg_pool.hpp"
#include "postgres/pool_slots.hpp"
#include "support/log_lines.hpp"
#include "support/pg_service.hpp"

namespace corvane::mqtt {
namespace {

using namespace std::chrono_literals;
using corvane::testing::LogLines;

// Runs managed MQTT authentication, retained-message storage and configuration lookup against a
// private PostgreSQL database, driving each coroutine to completion from the test thread. The
// first use of the control plane creates the schema and installs the pool for the whole process;
// the helpers then insert rows with plain SQL, and the tests call the product functions, which see
// those rows through the installed pool. Tables, captured log lines and the cache seam outlive a
// single test, so tests clear the rows and lines they depend on. The authentication tests also
// depend on whether the seam has already been filled in this process.
constexpr std::string_view kOrg = "0f4f6b0e-6a52-4b3c-9a55-1d6a7b2e0a01";
constexpr std::string_view kKey = "5d0c3c7e-8f4b-4a4e-9a34-2b8e6f0d1c22";
constexpr std::string_view kOtherKey = "9b1f2c3d-4e5f-4a6b-8c7d-0e1f2a3b4c5d";

// Blocks the calling thread until the coroutine has finished on the shared test runtime, so test
// bodies can stay sequential and take the result as a plain value.
template <class T>
T run(boost::asio::awaitable<T> task) {
  return corvane::testing::run_on_test_runtime(std::move(task));
}

// Gives the one pool of this process, or null when the server, the database, the pool or the
// schema could not be had. The static is initialized once, so a failure is remembered too: later
// calls return null without another attempt.
const postgres::PgPool* control_plane() {
  static const std::optional<postgres::PgPool> pool = []() -> std::optional<postgres::PgPool> {
    auto server = postgres::testing::pg_url();
    if (!server) return std::nullopt;
    const auto url =
        deferred::testing::private_database_url(corvane::testing::test_runtime(), *server, "mqtt");
    if (url.empty()) return std::nullopt;
    auto made = run(postgres::pg_pool_from_url(url));
    if (!made) return std::nullopt;
    auto schema = run(postgres::pg_simple_query(*made, R"(
      CREATE TABLE cx_api_keys (uuid uuid PRIMARY KEY, api_key uuid NOT NULL,
                                organization_uuid uuid NOT NULL);
      CREATE TABLE cx_organization (uuid uuid PRIMARY KEY, custom_path text);
      CREATE TABLE cx_configurations (uuid uuid PRIMARY KEY, organization_uuid uuid NOT NULL,
                                      role_uuid uuid, enabled boolean NOT NULL DEFAULT true,
                                      production uuid, staging uuid);
      CREATE TABLE cx_configuration_revisions (uuid uuid PRIMARY KEY, config_json jsonb NOT NULL);
    )"));
    if (!schema) return std::nullopt;
    // Installation comes before the move below, because afterwards `made` holds a moved-from pool.
    // From here on, product code that asks for the control plane reaches the private database.
    postgres::install_control_plane_pool(*made);
    return std::move(*made);
  }();
  return pool ? &*pool : nullptr;
}

// Dereferences the pool unchecked, so a test has to pass REQUIRE_CONTROL_PLANE first. A failing
// statement is recorded as a non-fatal failure and yields an empty array; callers that index the
// result must therefore assert its size beforehand.
boost::json::array sql(const std::string& statement, std::vector<boost::json::value> params = {}) {
  auto rows = run(postgres::pg_query_json(*control_plane(), statement, std::move(params)));
  EXPECT_TRUE(rows) << statement << ": " << (rows ? "" : rows.error());
  return rows ? std::move(*rows) : boost::json::array();
}

// A small TTL map standing in for the process-wide cache; counts the fetches.
struct TtlCache {
  std::mutex mutex;
  // Organization and key joined by a slash, mapped to the fetched value and the moment it stops
  // being valid.
  std::map<std::string, std::pair<std::string, std::chrono::steady_clock::time_point>> entries;
  // Counts misses, and is raised before the fetch starts, so a fetch that ends in an error is
  // counted as well.
  int fetches = 0;
};

// A function-local static, because the lambda installed in the seam uses the map for as long as
// the process runs, well past the test that installed it.
TtlCache& cache() {
  static TtlCache c;
  return c;
}

void fill_cache_seam() {
  set_cached_fetch([](std::string org, std::string key, std::chrono::seconds ttl,
                      CacheFetch fetch) -> boost::asio::awaitable<std::expected<std::string, std::string>> {
    const std::string full = org + "/" + key;
    {
      // The lock lives in its own block so that it is released before the co_await below. Held
      // across a suspension, it could be unlocked on another thread or block the runtime. The
      // price is that two simultaneous misses of one key both fetch.
      std::lock_guard lock(cache().mutex);
      auto it = cache().entries.find(full);
      // An expired entry is not erased here; it counts as a miss and is overwritten by the next
      // successful fetch.
      if (it != cache().entries.end() && it->second.second > std::chrono::steady_clock::now()) {
        co_return it->second.first;
      }
      ++cache().fetches;
    }
    auto fetching = fetch();
    auto value = co_await std::move(fetching);
    // An error goes back to the caller without leaving an entry, so the next lookup of the same
    // key fetches again. The lifetime of a stored value starts when its fetch has finished, not
    // when it was asked for.
    if (value) {
      std::lock_guard lock(cache().mutex);
      cache().entries[full] = {*value, std::chrono::steady_clock::now() + ttl};
    }
    co_return value;
  });
}

// The ASSERT returns from the enclosing function, so this belongs directly in a test body: inside
// a helper it would leave only the helper, and the test would go on with a null pool.
#define REQUIRE_CONTROL_PLANE()                                                              \
  do {                                                                                       \
    REQUIRE_PG_URL(mqtt_server_url);                                                         \
    (void)mqtt_server_url;                                                                   \
    ASSERT_NE(control_plane(), nullptr);                                                     \
  } while (false)

// Logs in as a managed client, with the organization as user name and the API key as password.
// Every verdict other than Admitted becomes false, so a refusal seen here does not tell its
// reason.
bool admit(std::string client_id, std::string username, std::string password) {
  AuthSettings settings;
  settings.managed = true;
  return run(authenticate_client(settings, {std::move(client_id), std::move(username),
                                             std::move(password), "127.0.0.1"})) ==
         LoginVerdict::Admitted;
}

// The first refusal below needs an unfilled seam, so within one process this test has to come
// before whatever fills it. It leaves the map-backed cache installed.
TEST(ManagedAuth, ApiKeysAreCheckedOncePerTtlAndNeverLogged) {
  REQUIRE_CONTROL_PLANE();
  LogLines::get().clear();
  sql("INSERT INTO cx_api_keys VALUES (gen_random_uuid(), $1::uuid, $2::uuid)",
      {boost::json::value(kKey), boost::json::value(kOrg)});
  // Without the cache every API-key client is refused; anonymous organization clients are not.
  EXPECT_FALSE(admit("k0", std::string(kOrg), std::string(kKey)));
  // An empty password takes the anonymous path, which works without the cache but still requires
  // the user name to be an organization id, as the next line shows.
  EXPECT_TRUE(admit("anon", std::string(kOrg), ""));
  EXPECT_FALSE(admit("anon2", "not-an-org", ""));
  fill_cache_seam();
  EXPECT_TRUE(admit("k1", std::string(kOrg), std::string(kKey)));
  // Three different refusals: a well-formed key without a row, a password that is no UUID, and a
  // valid key whose login names no organization.
  EXPECT_FALSE(admit("k2", std::string(kOrg), std::string(kOtherKey)));
  EXPECT_FALSE(admit("k3", std::string(kOrg), "not-a-uuid-secret"));
  EXPECT_FALSE(admit("k4", "", std::string(kKey)));
  // Another text form of the same key shares the cached verdict: deleting the row changes
  // nothing until the entry expires.
  const int fetches = cache().fetches;
  // With the row gone, an admission can come only from the cached verdict. The unchanged fetch
  // count then shows that the braced spelling was reduced to the same cache key as the plain one.
  sql("DELETE FROM cx_api_keys");
  std::string braced = "{" + std::string(kKey) + "}";
  EXPECT_TRUE(admit("k5", std::string(kOrg), braced));
  EXPECT_EQ(cache().fetches, fetches);
  // A refusal is kept nowhere, least of all under the organization the login names: the key
  // refused before is admitted as soon as it is one.
  sql("INSERT INTO cx_api_keys VALUES (gen_random_uuid(), $1::uuid, $2::uuid)",
      {boost::json::value(kOtherKey), boost::json::value(kOrg)});
  // This key was refused as k2 above. Had that refusal been stored, its entry would still answer
  // here and the new row would go unnoticed.
  EXPECT_TRUE(admit("k6", std::string(kOrg), std::string(kOtherKey)));
  for (const auto& line : LogLines::get().lines()) {
    EXPECT_EQ(line.find(kKey), std::string::npos) << line;
    EXPECT_EQ(line.find(kOtherKey), std::string::npos) << line;
    EXPECT_EQ(line.find("not-a-uuid-secret"), std::string::npos) << line;
  }
}

// The same rules on the real process cache. The seam can be filled once, so this test skips when
// the map-backed cache got there first.
TEST(ManagedAuth, TheProcessCacheKeepsAdmissionsOnlyAndLogsNoKeys) {
  REQUIRE_CONTROL_PLANE();
  cache::init_global_cache();
  if (!use_process_cache()) GTEST_SKIP() << "another test of this process filled the seam";
  LogLines::get().clear();
  // A row for kOtherKey left over from another test would turn the refusal of p2 into an
  // admission.
  sql("DELETE FROM cx_api_keys");
  sql("INSERT INTO cx_api_keys VALUES (gen_random_uuid(), $1::uuid, $2::uuid)",
      {boost::json::value(kKey), boost::json::value(kOrg)});
  EXPECT_TRUE(admit("p1", std::string(kOrg), std::string(kKey)));
  EXPECT_FALSE(admit("p2", std::string(kOrg), std::string(kOtherKey)));
  // The rows change places: the admitted key's verdict holds until its 45 s pass; the refusal
  // was never kept, so the other key is admitted at once.
  sql("DELETE FROM cx_api_keys");
  sql("INSERT INTO cx_api_keys VALUES (gen_random_uuid(), $1::uuid, $2::uuid)",
      {boost::json::value(kOtherKey), boost::json::value(kOrg)});
  EXPECT_TRUE(admit("p3", std::string(kOrg), std::string(kKey)));
  EXPECT_TRUE(admit("p4", std::string(kOrg), std::string(kOtherKey)));
  // The cache names its keys in its lines: only the key's digest is there.
  EXPECT_FALSE(LogLines::get().events("Cache write successful").empty());
  for (const auto& line : LogLines::get().lines()) {
    EXPECT_EQ(line.find(kKey), std::string::npos) << line;
    EXPECT_EQ(line.find(kOtherKey), std::string::npos) << line;
  }
}

TEST(ManagedRetained, StoredMessagesAreReplayedIntoAFreshBroker) {
  REQUIRE_CONTROL_PLANE();
  if (std::system("command -v mosquitto_sub >/dev/null") != 0) GTEST_SKIP() << "no mosquitto_sub";
  // The table is not part of the schema made in control_plane(), so it has to exist before the
  // TRUNCATE.
  run(ensure_retained_table());
  sql("TRUNCATE cx_mqtt_retained");
  ASSERT_TRUE(run(persist_retained(std::string(kOrg), "room/1", "first", 1)));
  // The explicit length of 6 keeps the NUL byte; without it the string would end after the first
  // byte. The same topic is stored a second time, and the single row expected below shows that the
  // later message replaces the earlier one.
  ASSERT_TRUE(run(persist_retained(std::string(kOrg), "room/1", std::string("\xff\x00 bin", 6), 1)));
  ASSERT_TRUE(run(persist_retained(std::string(kOrg), "room/2", "gone", 0)));
  // An empty payload removes the stored message, as an empty retained publish does in MQTT, so
  // room/2 adds no row to the count.
  ASSERT_TRUE(run(persist_retained(std::string(kOrg), "room/2", "", 0)));
  auto rows = sql("SELECT topic, payload_b64, qos FROM cx_mqtt_retained ORDER BY topic");
  ASSERT_EQ(rows.size(), 1u);
  // The bytes FF 00 20 encode to "/wAg" and 62 69 6E to "Ymlu", so both the non-UTF-8 byte and the
  // NUL survived storage.
  EXPECT_EQ(rows[0].as_object().at("payload_b64"), boost::json::value("/wAgYmlu"));
  // A row that does not decode is replayed empty; a row without topic is skipped.
  sql("INSERT INTO cx_mqtt_retained (organization_uuid, topic, payload_b64) VALUES ($1::uuid, 'room/3', 'abc')",
      {boost::json::value(kOrg)});

  BrokerSettings settings;
  // Port 0 lets the system pick a free port; the actual number is read back from the broker once
  // it has started.
  settings.v4_port = 0;
  settings.v5_port = 0;
  auto broker = Broker::start(corvane::testing::test_runtime().io_context().get_executor(), settings);
  ASSERT_TRUE(broker) << broker.error();
  // The replay publishes through this publisher, so it has to be pointed at the new broker before
  // the replay begins.
  start_internal_publisher_on(corvane::testing::test_runtime().io_context().get_executor(),
                              (*broker)->v4_port());
  LogLines::get().clear();
  run(replay_retained_messages());
  EXPECT_EQ(LogLines::get().events("mqtt retained: replayed persisted messages into local broker").size(), 1u);
  // The replay goes out through the internal publisher; a new subscriber then finds it, once
  // the broker has it: subscribers come until one does, for thirty seconds at the most.
  const std::string expected("room/1 \xff\x00 bin\n", 14);
  std::string out;
  const auto asked = std::chrono::steady_clock::now();
  while (out != expected && std::chrono::steady_clock::now() - asked < 30s) {
    // Each attempt ends after one message or two seconds without one, with ten seconds as the
    // outer bound. Error output is merged in, so a failed attempt simply does not match and the
    // loop tries again. The undecodable room/3 cannot take the place of room/1, because a broker
    // retains no message with an empty payload.
    out = testing::capture("timeout 10 mosquitto_sub -h 127.0.0.1 -p " +
                           std::to_string((*broker)->v4_port()) +
                           " -t 'room/#' -C 1 -W 2 -F '%t %p' 2>&1");
  }
  std::cout << "a subscriber found the replayed message after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - asked).count()
            << " ms\n";
  EXPECT_EQ(out, expected);
  if (::testing::Test::HasFailure()) {
    for (const auto& line : LogLines::get().lines()) std::cerr << line << "\n";
  }
  (*broker)->stop();
}

TEST(ManagedLookup, FindsTheEnabledConfigurationWithTheTrigger) {
  REQUIRE_CONTROL_PLANE();
  sql("TRUNCATE cx_configurations, cx_configuration_revisions, cx_organization");
  const std::string config = R"({"name":"m","interfaces":{"orders":{"mqtt":"created","actions":[]}}})";
  sql("INSERT INTO cx_configuration_revisions VALUES ('11111111-2222-4333-8444-555555555555', $1::jsonb)",
      {boost::json::value(config)});
  // The staging column stays null, which is what makes the staging case below find nothing.
  sql("INSERT INTO cx_configurations (uuid, organization_uuid, enabled, production) VALUES "
      "('aaaaaaaa-2222-4333-8444-555555555555', $1::uuid, true, "
      "'11111111-2222-4333-8444-555555555555')",
      {boost::json::value(kOrg)});
  sql("INSERT INTO cx_organization VALUES ($1::uuid, 'acme')", {boost::json::value(kOrg)});
  auto found = run(load_mqtt_org_config(std::string(kOrg), "production", "orders", "", "created"));
  ASSERT_TRUE(found) << found.error().text;
  EXPECT_EQ(found->interface_name, "orders");
  // The id reported is that of the configuration row, not that of the revision holding the
  // document, which starts with 11111111.
  EXPECT_EQ(found->config->cx_uuid, "aaaaaaaa-2222-4333-8444-555555555555");
  // The organization can be named by its custom path as well as by its id.
  auto by_path = run(load_mqtt_org_config("acme", "production", "orders", "", "created"));
  EXPECT_TRUE(by_path) << by_path.error().text;
  struct Case {
    std::string environment;
    std::string trigger;
    std::string error;
  };
  // Trigger and environment are both compared with their case: "Created" matches no interface,
  // while "Production" is rejected as an unknown environment, with an error text of its own. An
  // empty environment is rejected likewise, leaving nothing after the colon.
  for (const auto& c : std::vector<Case>{{"staging", "created", "Unable to find config"},
                                         {"production", "Created", "Unable to find config"},
                                         {"Production", "created", "unsupported environment: Production"},
                                         {"", "created", "unsupported environment: "}}) {
    auto missing = run(load_mqtt_org_config(std::string(kOrg), c.environment, "orders", "", c.trigger));
    ASSERT_FALSE(missing) << c.environment << " " << c.trigger;
    EXPECT_EQ(missing.error().text, c.error);
  }
  sql("UPDATE cx_configurations SET enabled = false");
  EXPECT_FALSE(run(load_mqtt_org_config(std::string(kOrg), "production", "orders", "", "created")));
}

// Several configurations of one organization hold the interface with the trigger: the one first
// by name serves the topic, whatever order the control plane gives the rows in; one whose
// interface has another trigger, or of another organization, never.
TEST(ManagedLookup, OfSeveralConfigurationsTheFirstByNameServesTheTopic) {
  REQUIRE_CONTROL_PLANE();
  sql("TRUNCATE cx_configurations, cx_configuration_revisions, cx_organization");
  constexpr std::string_view other = "6c8e3b2a-4d9f-4a5b-8b37-2e4f5a6b7c83";
  struct Row {
    std::string_view owner, name, trigger;
  };
  // The order is deliberately not alphabetical. By name alone "aardvark" would win, but it belongs
  // to the other organization; "alpha" comes next, but has another trigger; that leaves "bravo"
  // ahead of "mike" and of "zulu", which was inserted first.
  const Row rows[] = {{kOrg, "zulu", "created"},
                      {kOrg, "bravo", "created"},
                      {kOrg, "alpha", "updated"},
                      {other, "aardvark", "created"},
                      {kOrg, "mike", "created"}};
  std::map<std::string, std::string> ids;  // configuration name to its id
  for (const auto& row : rows) {
    const std::string document = R"({"name":")" + std::string(row.name) +
                                 R"(","interfaces":{"orders":{"mqtt":")" +
                                 std::string(row.trigger) + R"(","actions":[]}}})";
    // One statement stores the revision and passes its generated id on as the production revision
    // of the new configuration. The enabled column is left to its default, true.
    auto inserted = sql(R"(
      WITH r AS (INSERT INTO cx_configuration_revisions VALUES (gen_random_uuid(), $2::jsonb)
                 RETURNING uuid)
      INSERT INTO cx_configurations (uuid, organization_uuid, production)
        SELECT gen_random_uuid(), $1::uuid, uuid FROM r RETURNING uuid::text AS uuid)",
                        {boost::json::value(row.owner), boost::json::value(document)});
    ASSERT_EQ(inserted.size(), 1u);
    ids[std::string(row.name)] = std::string(inserted[0].at("uuid").as_string());
  }
  auto found = run(load_mqtt_org_config(std::string(kOrg), "production", "orders", "", "created"));
  ASSERT_TRUE(found) << found.error().text;
  EXPECT_EQ(found->config->name, "bravo");
  EXPECT_EQ(found->config->cx_uuid, ids["bravo"]);
  EXPECT_EQ(found->config->cx_org_uuid, std::string(kOrg));
  // Asking for the other trigger finds "alpha", so it was the trigger that kept it from serving
  // the topic above, not a row that could not be loaded.
  auto updated = run(load_mqtt_org_config(std::string(kOrg), "production", "orders", "", "updated"));
  ASSERT_TRUE(updated) << updated.error().text;
  EXPECT_EQ(updated->config->name, "alpha");
}

}  // namespace
}  // namespace corvane::mqtt
