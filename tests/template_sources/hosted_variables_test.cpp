/*
 * Checks the opening of encrypted stored values, the fetch of hosted variables over HTTP with its
 * cache, and the database lookup, ending with cx_var references resolved through VariableSources.
 * gcm_seal makes the ciphertexts that the code under test must open, and FakeHttpServer counts
 * requests, which tells a cached answer from a new one. No test waits for time to pass: the sweep
 * takes the present as an argument and the fetch takes a clock. The database test needs a
 * PostgreSQL server and shares one runtime through its fixture.
 */
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "core/block_on.hpp"
#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "core/runtime.hpp"
#include "core/uuid.hpp"
#include "support/pg_service.hpp"
#include "template_sources/fake_http_server.hpp"
#include "template_sources/gcm_seal.hpp"
#include "template_sources/hosted_variables.hpp"
#include "template_sources/http_sender.hpp"
#include "template_sources/run_task.hpp"
#include "template_sources/variable_sources.hpp"
#include "config/types/global_config.hpp"

namespace corvane::template_sources {
namespace {

namespace bj = boost::json;
using testing::gcm_seal;

// AES-256 needs exactly 32 bytes, and gcm_seal reads that many without checking. kNonce must
// likewise be exactly 12 bytes long.
const std::string kKey(32, 'k');
const std::string kNonce = "twelve-bytes";

TEST(DecryptStoredValue, OpensSealedValuesAndRefusesBadInput) {
  const auto sealed = gcm_seal(kKey, kNonce, "s3cret \u00e9");
  const auto key = base64::encode(kKey);
  const auto nonce = base64::encode(kNonce);
  EXPECT_EQ(decrypt_stored_value(key, sealed.data, nonce, sealed.tag), "s3cret \u00e9");
  // The tag may also travel at the end of the data.
  const auto joined = base64::encode(*base64::decode(sealed.data) + *base64::decode(sealed.tag));
  // With an empty tag argument, the last 16 bytes of the decoded data serve as the tag.
  EXPECT_EQ(decrypt_stored_value(key, joined, nonce, ""), "s3cret \u00e9");

  // The nonce texts spell out their own lengths: 11 and 13 bytes, one to either side of the only
  // accepted length.
  EXPECT_FALSE(decrypt_stored_value(key, sealed.data, base64::encode("eleven-byte"), sealed.tag));
  EXPECT_FALSE(decrypt_stored_value(key, sealed.data, base64::encode("thirteen-byte"), sealed.tag));
  EXPECT_FALSE(decrypt_stored_value(base64::encode(std::string(31, 'k')), sealed.data, nonce, sealed.tag));
  // This key has the right length, unlike the 31 bytes above, so it is the check of the GCM tag
  // that fails.
  EXPECT_FALSE(decrypt_stored_value(base64::encode(std::string(32, 'x')), sealed.data, nonce, sealed.tag));
  EXPECT_FALSE(decrypt_stored_value("not base64!", sealed.data, nonce, sealed.tag));
  EXPECT_FALSE(decrypt_stored_value(key, "", nonce, base64::encode("short")));
  // The key, nonce and tag all match here; what is refused is the plaintext, since the bytes ff fe
  // are not valid UTF-8.
  const auto binary = gcm_seal(kKey, kNonce, std::string("\xff\xfe", 2));
  EXPECT_FALSE(decrypt_stored_value(key, binary.data, nonce, binary.tag));
}

TEST(HostedVariables, SweepRemovesEntriesIdleSixtySecondsOrMore) {
  HostedVariableCache cache;
  const std::int64_t now = 1'000'000;
  // An entry goes when now minus its last use is 60 or more, so 59 stays and 60 goes. The entry
  // dated ahead of now has a negative idle time and stays.
  const std::pair<std::string, std::int64_t> entries[] = {
      {"fresh", now - 59}, {"stale", now - 60}, {"old", now - 3600}, {"future", now + 5},
      {"now", now}};
  for (const auto& [name, used] : entries) {
    cache.insert_if_absent({"org", std::nullopt, name}, {bj::value("v"), used});
  }
  // The role is part of the key: the same name under a role is an entry of its own.
  cache.insert_if_absent({"org", "role", "stale"}, {bj::value("v"), now - 10});
  cache.sweep_stale_entries(now);
  // Six entries went in, five from the table and one under a role; "stale" without a role and
  // "old" are removed, which leaves four.
  EXPECT_EQ(cache.size(), 4u);
  for (const char* kept : {"fresh", "future", "now"}) {
    EXPECT_TRUE(cache.find({"org", std::nullopt, kept}).has_value()) << kept;
  }
  EXPECT_FALSE(cache.find({"org", std::nullopt, "stale"}).has_value());
  EXPECT_TRUE(cache.find({"org", "role", "stale"}).has_value());

  HostedVariableCache empty;
  empty.sweep_stale_entries(now);
  EXPECT_EQ(empty.size(), 0u);
}

TEST(HostedVariables, FetchesOnceAndKeepsTheAnswerUntilSwept) {
  // The three servers answer the same path with a text result, a number as result, and no result
  // field at all.
  testing::FakeHttpServer plane({{"/variable", {200, R"({"result":"abc"})"}}});
  testing::FakeHttpServer odd({{"/variable", {200, R"({"result":5})"}}});
  testing::FakeHttpServer bare({{"/variable", {200, R"({"value":"abc"})"}}});
  auto sender = make_curl_sender();
  HostedVariableCache cache;
  // The clock lambda reads this variable by reference, but the test never changes it, so each use
  // of an entry is stamped 1,700,000,000 and the sweeps below count from there.
  std::chrono::system_clock::time_point now{std::chrono::seconds(1'700'000'000)};
  auto clock = [&] { return now; };
  ControlPlaneAccount account{"key-1", "org-1", std::nullopt, plane.url("")};
  auto fetch = [&](const std::string& name, const ControlPlaneAccount& a) {
    auto out = testing::run_task(fetch_hosted_variable(name, a, cache, *sender, clock));
    return out ? *out : "error: " + out.error();
  };

  // The quote inside the name checks that the request body is built with JSON escaping; the body
  // compared below must hold tok\"en.
  EXPECT_EQ(fetch("tok\"en", account), "abc");
  EXPECT_EQ(fetch("tok\"en", account), "abc");
  EXPECT_EQ(plane.count("/variable"), 1);
  auto sent = json::read_json(plane.last_body("/variable"));
  ASSERT_TRUE(sent.has_value());
  // The account's third field is nullopt and leaves no trace in the body, not even a null.
  EXPECT_EQ(json::to_text(*sent), R"({"api_key":"key-1","org_uuid":"org-1","name":"tok\"en"})");

  // 59 seconds after the stamp the entry survives and the next fetch sends nothing; the sweep at
  // 60 seconds drops it, so the fetch after that makes the second request.
  cache.sweep_stale_entries(1'700'000'059);
  EXPECT_EQ(fetch("tok\"en", account), "abc");
  EXPECT_EQ(plane.count("/variable"), 1);
  cache.sweep_stale_entries(1'700'000'060);
  EXPECT_EQ(fetch("tok\"en", account), "abc");
  EXPECT_EQ(plane.count("/variable"), 2);

  // A non-text answer is kept and fails the same way until it is swept.
  ControlPlaneAccount odd_account{"key-1", "org-2", std::nullopt, odd.url("")};
  EXPECT_EQ(fetch("n", odd_account), "error: Result field is not a valid string");
  EXPECT_EQ(fetch("n", odd_account), "error: Result field is not a valid string");
  EXPECT_EQ(odd.count("/variable"), 1);

  // All accounts share one cache, so each gets an organization of its own. Under org-2 the name
  // "n" is already held with its failure, which would be returned here instead of asking this
  // server.
  ControlPlaneAccount bare_account{"key-1", "org-3", std::nullopt, bare.url("")};
  EXPECT_EQ(fetch("n", bare_account), "error: Response body missing 'result' field");
  ControlPlaneAccount anonymous{std::nullopt, "org-1", std::nullopt, plane.url("")};
  // "other" has not been fetched for org-1, so no cached answer can hide the missing API key.
  EXPECT_EQ(fetch("other", anonymous), "error: hosted variables need an API key and an organization");
}

TEST(ManagedVariables, NoPoolNoLookup) {
  // Without a pool the lookup must report Unavailable, a different kind of answer from a variable
  // that does not exist, and it needs no server for that.
  auto out = testing::run_task(load_managed_variable(std::nullopt, {}, std::nullopt));
  EXPECT_EQ(out.error().text, "db pool unavailable");
  EXPECT_EQ(out.error().kind, postgres::LookupFailure::Kind::Unavailable);
}

// Creates the runtime once for the suite and destroys it after the last test. run() blocks the
// test thread until the coroutine has finished on that runtime, so database calls can be written
// as plain sequential code.
class ManagedVariablesDb : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { runtime_ = std::move(*core::Runtime::create({.worker_threads = 2})); }
  static void TearDownTestSuite() { runtime_.reset(); }

  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    return core::block_on(*runtime_, std::move(task));
  }

  // The test does not delete its rows, so new identifiers on each run keep it from reading or
  // colliding with what earlier runs left in the same database.
  static std::string fresh_uuid() { return to_string(new_uuid_v4()); }

  inline static std::unique_ptr<core::Runtime> runtime_;
};

TEST_F(ManagedVariablesDb, ResolvesPerEnvironmentAndDecrypts) {
  REQUIRE_PG_URL(url);
  auto pool = run(postgres::pg_pool_from_url(url));
  ASSERT_TRUE(pool.has_value()) << pool.error();
  // The statements are sent as one simple query, which PostgreSQL runs in a single transaction, so
  // the advisory lock is held until the tables exist. Without it, two processes creating the same
  // table at once can fail despite IF NOT EXISTS.
  auto created = run(postgres::pg_simple_query(*pool, R"(
    SELECT pg_advisory_xact_lock(6133);
    CREATE TABLE IF NOT EXISTS cx_organization (uuid uuid PRIMARY KEY, enc_key text, enc_tag text);
    CREATE TABLE IF NOT EXISTS cx_configurations (
      uuid uuid PRIMARY KEY, organization_uuid uuid NOT NULL, role_uuid uuid);
    CREATE TABLE IF NOT EXISTS cx_variables (
      uuid uuid PRIMARY KEY, organization_uuid uuid NOT NULL, role_uuid uuid, permission text,
      name text NOT NULL, encrypted boolean NOT NULL DEFAULT false,
      value text, nonce text, tag text, value_staging text, nonce_staging text, tag_staging text,
      value_production text, nonce_production text, tag_production text);)"));
  ASSERT_TRUE(created.has_value()) << created.error();

  // Master key -> organization key (its Base64 text, wrapped) -> variable values.
  const std::string master(32, 'm');
  const std::string master_nonce = "master-nonce";
  const std::string org_key(32, 'o');
  const auto wrapped = gcm_seal(master, master_nonce, base64::encode(org_key));
  const auto base = gcm_seal(org_key, "base-nonce-1", "base-secret");
  const auto prod = gcm_seal(org_key, "prod-nonce-1", "prod-secret");

  const std::string org = fresh_uuid();
  const std::string config = fresh_uuid();
  const std::string config_role = fresh_uuid();
  // ASSERT_TRUE returns only from this lambda: after a failed statement the test is marked as
  // failed but goes on with the next one.
  auto exec = [&](std::string sql, std::vector<bj::value> params) {
    auto r = run(postgres::pg_execute(*pool, std::move(sql), std::move(params)));
    ASSERT_TRUE(r.has_value()) << r.error();
  };
  exec("INSERT INTO cx_organization VALUES ($1::uuid, $2, $3)", {bj::value(org), bj::value(wrapped.data), bj::value(wrapped.tag)});
  exec("INSERT INTO cx_configurations VALUES ($1::uuid, $2::uuid, $3::uuid)", {bj::value(config), bj::value(org), bj::value(config_role)});
  // The staging columns are left out and stay null in every row, which is what makes the lookups
  // for staging fall back to the base value.
  const std::string insert =
      "INSERT INTO cx_variables (uuid, organization_uuid, role_uuid, permission, name, encrypted, "
      "value, nonce, tag, value_production, nonce_production, tag_production) VALUES "
      "($1::uuid, $2::uuid, $3::uuid, $4, $5, $6, $7, $8, $9, $10, $11, $12)";
  auto row = [&](std::optional<std::string> role, std::string permission, std::string name,
                 bool encrypted, bj::value value, bj::value nonce, bj::value tag, bj::value pv,
                 bj::value pn, bj::value pt) {
    exec(insert, {bj::value(fresh_uuid()), bj::value(org), role ? bj::value(*role) : bj::value(nullptr),
                  bj::value(permission), bj::value(name), bj::value(encrypted), value, nonce, tag,
                  pv, pn, pt});
  };
  const bj::value null;
  row({}, "PRIVATE", "api_token", true, bj::value(base.data), bj::value(base64::encode("base-nonce-1")),
      bj::value(base.tag), bj::value(prod.data), bj::value(base64::encode("prod-nonce-1")),
      bj::value(prod.tag));
  // Not encrypted, although the text looks like Base64: it must be returned as stored, neither
  // decoded nor decrypted.
  row({}, "PRIVATE", "plain", false, bj::value("looks+like/base64=="), null, null, null, null, null);
  // The production value is present but its nonce is null. A lookup for production must fail on
  // this and not fall back to the base value, which could be opened.
  row({}, "PRIVATE", "prod_no_nonce", true, bj::value(base.data), bj::value(base64::encode("base-nonce-1")),
      bj::value(base.tag), bj::value(prod.data), null, bj::value(prod.tag));
  // Three rows with a role: one foreign and private, one foreign but publicly readable, and one
  // with the role of the configuration itself.
  row(fresh_uuid(), "PRIVATE", "other_role", false, bj::value("hidden"), null, null, null, null, null);
  row(fresh_uuid(), "ROLE_WITH_PUBLIC_READ", "public_role", false, bj::value("shared"), null, null, null, null, null);
  row(config_role, "PRIVATE", "my_role", false, bj::value("mine"), null, null, null, null, null);

  const MasterKey key{base64::encode(master), base64::encode(master_nonce)};
  // An empty organization stands for the one created above, so only the check across organizations
  // has to name another.
  auto lookup = [&](std::optional<std::string> cfg, std::string name, std::string env,
                    std::optional<MasterKey> mk, std::string organization = {}) {
    ManagedVariableQuery q{cfg, organization.empty() ? org : organization, std::nullopt,
                           std::move(name), std::move(env)};
    auto out = run(load_managed_variable(*pool, q, mk));
    return out ? *out : "error: " + out.error().text;
  };
  // production has a value of its own; staging has none and the empty environment names none, so
  // both give the base value. Without a configuration the variable is still found, because its row
  // has no role.
  EXPECT_EQ(lookup(config, "api_token", "production", key), "prod-secret");
  EXPECT_EQ(lookup(config, "api_token", "staging", key), "base-secret");
  EXPECT_EQ(lookup(config, "api_token", "", key), "base-secret");
  EXPECT_EQ(lookup(std::nullopt, "api_token", "production", key), "prod-secret");
  EXPECT_EQ(lookup(config, "plain", "production", key), "looks+like/base64==");
  EXPECT_EQ(lookup(config, "prod_no_nonce", "production", key), "error: nonce missing for encrypted value");
  EXPECT_EQ(lookup(config, "prod_no_nonce", "", key), "base-secret");
  // A wrong master key already fails at unwrapping the organization's key, so the error speaks of
  // that key and not of the variable.
  EXPECT_EQ(lookup(config, "api_token", "production",
                   MasterKey{base64::encode(std::string(32, 'x')), key.nonce}),
            "error: unable to get customer key");
  EXPECT_EQ(lookup(config, "api_token", "production", std::nullopt), "error: master key unavailable");
  EXPECT_EQ(lookup(config, "other_role", "", key), "error: variable not found");
  EXPECT_EQ(lookup(config, "public_role", "", key), "shared");
  EXPECT_EQ(lookup(config, "my_role", "", key), "mine");
  // The row that was just readable is not found without a configuration, since the role that opens
  // it comes from the configuration's row.
  EXPECT_EQ(lookup(std::nullopt, "my_role", "", key), "error: variable not found");
  EXPECT_EQ(lookup(config, "missing", "", key), "error: variable not found");
  // The configuration of one organization reads nothing for another.
  EXPECT_EQ(lookup(config, "plain", "", key, fresh_uuid()), "error: variable not found");

  // The same through a cx_var reference on a managed node.
  ProcessFacts facts;
  facts.run_mode = RunMode::ManagedServer;
  facts.control_plane_pool = *pool;
  facts.master_key = key;
  VariableSources sources(facts, make_curl_sender());
  ReferenceScope scope;
  scope.cx_uuid = config;
  scope.cx_org_uuid = org;
  scope.has_global = true;
  scope.global = std::make_shared<config::GlobalConfig>();
  // Returns its text unchanged, so the results below come from the lookup alone.
  TextEvaluator evaluate = [](std::string text)
      -> boost::asio::awaitable<std::expected<std::string, templates::Messages>> { co_return text; };
  // Flattens the nested result into one text: an empty outer value gives "data", an error with a
  // message "failed: ", and an error without messages "unresolved". scope is captured by
  // reference, so the environment set here and the organization changed further down both apply to
  // later calls.
  auto reference = [&](std::string environment, std::string text) {
    scope.environment = std::move(environment);
    auto out = run(sources.resolve(std::move(text), scope, evaluate));
    if (!out) return std::string("data");
    if (!*out && !out->error().empty()) return "failed: " + out->error().front();
    if (!*out) return std::string("unresolved");
    return **out;
  };
  EXPECT_EQ(reference("production", "cx_var::api_token"), "prod-secret");
  EXPECT_EQ(reference("staging", "cx_var::api_token"), "base-secret");
  // A value stored that the node cannot open fails, never null; one the organization does not
  // store is unresolved, as any unknown name.
  EXPECT_EQ(reference("production", "cx_var::prod_no_nonce"),
            "failed: hosted variable 'prod_no_nonce' could not be read: configuration lookup failed");
  EXPECT_EQ(reference("", "cx_var::missing"), "unresolved");
  // Only the organization changes while cx_uuid still names the first one's configuration, so a
  // variable that resolved a moment ago must now be unresolved.
  scope.cx_org_uuid = fresh_uuid();
  EXPECT_EQ(reference("production", "cx_var::api_token"), "unresolved");
}

}  // namespace
}  // namespace corvane::template_sources
