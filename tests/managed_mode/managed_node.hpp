#pragma once
// A managed node as a process for the tests of this folder: a control plane in a schema of the
// test PostgreSQL that only the node's role sees, a bundle sealed here for it (its console
// secret, node key and nonce kept so that tests can sign tokens and wrap organization keys), the
// loopback log store that receives its captures, and the lock that lets one node at a time hold
// port 8081.

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <sys/file.h>

#include <regex>

#include <boost/json.hpp>

#include "core/base64.hpp"
#include "core/hmac.hpp"
#include "core/json_write.hpp"
#include "core/uuid.hpp"
#include "postgres/pg_pool.hpp"
#include "program/process_support.hpp"
#include "program/sealed_bundle.hpp"
#include "support.hpp"
#include "support/loopback_server.hpp"
#include "support/pg_service.hpp"
#include "support/rsa_key_pair.hpp"
#include "support/test_runtime.hpp"

namespace corvane::managed_mode::testing {

using KeyPair = corvane::testing::RsaKeyPair;

inline KeyPair make_key_pair() { return corvane::testing::make_rsa_key_pair(); }

inline std::string random_base64(std::size_t bytes) {
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes));
  return base64::encode(raw);
}

// The managed API listens on 8081 alone: tests that start a managed node take turns through the
// same lock file that the process tests' port holder uses.
struct ManagedPortLock {
  int fd = -1;
  ManagedPortLock() {
    const auto dir = std::filesystem::temp_directory_path() / "corvane-test-ports";
    std::filesystem::create_directories(dir);
    fd = ::open((dir / "8081.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
    if (fd >= 0) ::flock(fd, LOCK_EX);
  }
  ~ManagedPortLock() {
    if (fd >= 0) ::close(fd);
  }
};

struct LogStore {
  std::mutex mutex;
  std::vector<corvane::testing::SeenRequest> seen;
  corvane::testing::FakeServer server{
      [this](const corvane::testing::SeenRequest& req, corvane::testing::Connection& c) {
        {
          std::lock_guard lock(mutex);
          seen.push_back(req);
        }
        c.reply(204, "");
      }};
  std::string all_bodies() {
    std::lock_guard lock(mutex);
    std::string out;
    for (const auto& r : seen) out += r.body;
    return out;
  }
  std::size_t lines() {
    const auto text = all_bodies();
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
};

struct ManagedNode : ::testing::Test {
  corvane::testing::TempDir dir;
  std::string pg_port;
  std::optional<postgres::PgPool> pool;
  std::string org = to_string(new_uuid_v4());
  std::string jwt_secret = random_base64(32);
  // The bundle's node key and nonce, which unwrap the organizations' keys.
  std::string mvkey = random_base64(32);
  std::string node_nonce = random_base64(12);

  void SetUp() override {
    REQUIRE_PG_URL(url);
    connect_to(url);
  }

  // The PostgreSQL server of `url` (on 127.0.0.1) as the control plane's: its port for the
  // bundle, a pool of the test's own on it.
  void connect_to(const std::string& url) {
    std::smatch parts;
    ASSERT_TRUE(std::regex_search(url, parts, std::regex(R"(@127\.0\.0\.1:(\d+)/)"))) << url;
    pg_port = parts[1];
    auto made = corvane::testing::run_on_test_runtime(postgres::pg_pool_from_url(url));
    ASSERT_TRUE(made) << made.error();
    pool = *made;
  }

  void sql(const std::string& statements) {
    auto done = corvane::testing::run_on_test_runtime(postgres::pg_simple_query(*pool, statements));
    ASSERT_TRUE(done) << done.error();
  }
  void query(const std::string& statement, std::vector<boost::json::value> params) {
    auto done = corvane::testing::run_on_test_runtime(
        postgres::pg_query_json(*pool, statement, std::move(params)));
    ASSERT_TRUE(done) << done.error();
  }
  std::string source(const std::string& relative) { return testing::source_file(relative); }

  // The node always connects to the server's "postgres" database, which other suites use too:
  // its control plane lives in a schema of its own, the only one on the search path of a role
  // made for this test.
  std::string role = "mm_node_" + to_string(new_uuid_v4()).substr(0, 8);

  static constexpr const char* kShop =
      R"({"name":"shop","interfaces":{"echo":{"method":"POST","route":"echo",)"
      R"("capture":"all","actions":[{"name":"Echo","input":"a|body|"}]},)"
      R"("later":{"method":"POST","route":"later","respond":"early","capture":"all",)"
      R"("actions":[{"name":"Later","input":"a|body|"}]},)"
      R"("greeting":{"method":"POST","route":"greeting","actions":[{"name":"Hi",)"
      R"("input":"a|body|"}],"response":{"custom_body":"hello a|body::name|",)"
      R"("headers":{"content-type":"text/plain"}}}}})";

  // The control plane's tables in the node's schema, empty.
  void tables() {
    sql("CREATE ROLE " + role + " LOGIN PASSWORD '" + role + "'; CREATE SCHEMA " + role +
        " AUTHORIZATION " + role + "; ALTER ROLE " + role + " SET search_path = " + role);
    // Made as the role, so that the node owns its tables.
    sql("SET ROLE " + role + "; SET search_path = " + role + ";" +
        source("tests/managed_api/control_plane.sql") +
        source("tests/support/control_plane_schema.sql") +
        "ALTER TABLE cx_organization ADD COLUMN vl_tenant_id bigint; RESET search_path; RESET ROLE");
  }

  // The tables, this test's organization and its configuration.
  void control_plane(const std::string& config_json = kShop) {
    tables();
    query("INSERT INTO " + role + ".cx_organization (uuid, vl_tenant_id) VALUES ($1::uuid, 77)",
          {boost::json::value(org)});
    deploy(config_json);
  }

  // One more configuration of the organization (this test's own by default), deployed to
  // production under `config` (a new UUID by default); its UUID.
  std::string deploy(const std::string& config_json, std::string organization = {},
                     std::string config = {}) {
    if (organization.empty()) organization = org;
    const std::string revision = to_string(new_uuid_v4());
    if (config.empty()) config = to_string(new_uuid_v4());
    query("INSERT INTO " + role +
              ".cx_configuration_revisions (uuid, config_json) VALUES ($1::uuid, $2::jsonb)",
          {boost::json::value(revision), boost::json::value(config_json)});
    query("INSERT INTO " + role +
              ".cx_configurations (uuid, organization_uuid, production) VALUES ($1::uuid, "
              "$2::uuid, $3::uuid)",
          {boost::json::value(config), boost::json::value(organization),
           boost::json::value(revision)});
    return config;
  }

  void TearDown() override {
    if (!pool) return;
    // Best effort: the node has ended, so nothing holds the role any more.
    (void)corvane::testing::run_on_test_runtime(postgres::pg_simple_query(
        *pool, "DROP SCHEMA IF EXISTS " + role + " CASCADE; DROP ROLE IF EXISTS " + role));
  }

  // The sealed bundle, with `extra` members beside the node's own.
  std::filesystem::path bundle(bool with_port, const boost::json::object& extra = {}) {
    static const KeyPair keys = make_key_pair();
    dir.write("cx-external-prod-private.pem", keys.private_pem);
    boost::json::object settings{{"mvkey", mvkey}, {"nonce", node_nonce},
                                 {"jwt_secret", jwt_secret},
                                 {"db_host", "127.0.0.1"}, {"db_user", role},
                                 {"db_pass", role}};
    if (with_port) settings["db_port"] = std::stoi(pg_port);
    for (const auto& member : extra) settings[member.key()] = member.value();
    auto sealed = program::seal_bundle(keys.public_pem, json::to_text(settings));
    EXPECT_TRUE(sealed);
    return dir.write("settings.json.encrypted", sealed ? *sealed : std::string());
  }

  std::vector<std::pair<std::string, std::string>> environment(const std::filesystem::path& sealed,
                                                               const LogStore& store) {
    std::vector<std::pair<std::string, std::string>> env = {
        {"CX_RUN_MODE", "SERVER_MANAGED_CX"},
        {"__CX_DEC_CFG", sealed.string()},
        {"CORVANE__MANAGED_API_BIND_HOST", "127.0.0.1"},
        {"CORVANE__EXECUTIONS_VL_URL", store.server.url("/")},
        {"CORVANE_LOG_LVL", "info"},
        {"REGION", "test-region"},
        {"CX_MQTT_STATS_EXPORT_PATH", (dir.path() / "mqtt-stats.json").string()}};
    for (const char* name :
         {"CX_MQTT_V4_PORT", "CX_MQTT_V4_BACKEND_PORT", "CX_MQTT_V5_PORT", "CX_MQTT_V5_BACKEND_PORT"}) {
      corvane::testing::PortHolder port;
      env.emplace_back(name, std::to_string(port.port()));
    }
    return env;
  }

  std::function<void()> in_dir() {
    const std::string path = dir.path().string();
    return [path] {
      if (::chdir(path.c_str()) != 0) ::_exit(126);
    };
  }
};

// A compact HS256 token of `claims` under `key`.
inline std::string hs256(const boost::json::object& claims, std::string_view key) {
  auto part = [](const std::string& text) { return base64::encode(text, base64::url_safe_no_pad); };
  const std::string message = part(R"({"alg":"HS256","typ":"JWT"})") + "." +
                              part(json::to_text(claims));
  return message + "." + part(crypto::hmac_bytes(EVP_sha256(), key, message));
}

inline std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace corvane::managed_mode::testing
