#pragma once
// The managed API's tests play the control plane and the web console: a database of their own on
// the test PostgreSQL server with the control-plane tables of control_plane.sql, and a console
// that signs its JWTs and seals its bundle ("jwt_secret", "mvkey", "nonce") under keys made at
// test time. Nothing secret is kept in the repository.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "core/block_on.hpp"
#include "core/hmac.hpp"
#include "core/json_write.hpp"
#include "core/sealed_config.hpp"
#include "core/uuid.hpp"
#include "runners/server_runs.hpp"
#include "managed_api/control_plane.hpp"
#include "support/rsa_key_pair.hpp"
#include "managed_api/server.hpp"
#include "postgres/pg_pool.hpp"
#include "program/connectors.hpp"
#include "program/sealed_bundle.hpp"
#include "runners/process_services.hpp"
#include "support/log_lines.hpp"
#include "support/pg_service.hpp"
#include "support/test_runtime.hpp"
#include "transform_formats/secrets.hpp"

namespace corvane::managed_api::testing {

template <class T>
T run(boost::asio::awaitable<T> task) {
  return corvane::testing::run_on_test_runtime(std::move(task));
}

inline std::string random_base64(std::size_t bytes) {
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  return base64::encode(raw);
}

inline std::string new_uuid() { return to_string(new_uuid_v4()); }

// The web console: its signing secret and the node key, sealed into a bundle under an RSA key
// pair made for the run, then opened the way a node opens its bundle.
struct Console {
  std::string jwt_secret = random_base64(32);
  std::string mvkey = random_base64(32);
  std::string nonce = random_base64(12);
  core::DecryptedConfig bundle;

  Console() {
    const auto [private_pem, public_pem] = corvane::testing::make_rsa_key_pair();
    boost::json::object settings{{"jwt_secret", jwt_secret}, {"mvkey", mvkey}, {"nonce", nonce}};
    auto sealed = program::seal_bundle(public_pem, json::to_text(settings));
    EXPECT_TRUE(sealed.has_value());
    auto opened = program::open_bundle(private_pem, sealed.value_or(""));
    EXPECT_TRUE(opened.has_value());
    bundle.value = opened.value_or(boost::json::value());
  }

  static Console& instance() {
    static Console* console = [] {
      auto* c = new Console();
      // The process's bundle, for the handlers that read it themselves.
      core::store_decrypted_config(c->bundle.value);
      return c;
    }();
    return *console;
  }

  // A compact JWS of `claims` under `key` (the console's secret by default).
  std::string sign(const boost::json::value& claims, std::string_view alg = "HS256",
                   std::optional<std::string> key = std::nullopt) const {
    auto part = [](const std::string& text) { return base64::encode(text, base64::url_safe_no_pad); };
    const std::string message = part(json::to_text(boost::json::object{{"alg", alg}, {"typ", "JWT"}})) +
                                "." + part(json::to_text(claims));
    const EVP_MD* md = alg == "HS384" ? EVP_sha384() : EVP_sha256();
    return message + "." + part(crypto::hmac_bytes(md, key.value_or(jwt_secret), message));
  }

  static std::int64_t now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  // Claims of a user holding `roles` in `org`, valid for an hour.
  static boost::json::object claims(const std::string& org, boost::json::array roles,
                                    std::string email = "user@example.org") {
    return boost::json::object{{"exp", now() + 3600},
                               {"email", email},
                               {"uuid", "0b1c7d2e-4f6a-4b8c-9d0e-1f2a3b4c5d6e"},
                               {"orgs", boost::json::object{{org, {{"roles", roles}}}}}};
  }

  // The organization key wrapped under the node key: (enc_key, enc_tag).
  std::pair<std::string, std::string> wrap_org_key(const std::string& org_key) const {
    auto sealed = transform_formats::aes_gcm_seal(mvkey, org_key, nonce);
    EXPECT_TRUE(sealed.has_value());
    return {sealed->value, sealed->tag};
  }
};

// The control plane: a database of this process on the test server with the tables made, its pool
// installed as the control-plane pool.
class ControlPlane {
 public:
  static ControlPlane* instance() {
    static std::once_flag once;
    static ControlPlane* plane = nullptr;
    std::call_once(once, [] {
      auto url = postgres::testing::pg_url();
      if (!url) return;
      auto made = std::make_unique<ControlPlane>();
      if (made->open(*url)) plane = made.release();
    });
    return plane;
  }

  bool open(const std::string& server_url) {
    std::random_device random;
    const std::string name = fmt::format("cxplane_{:08x}{:08x}", random(), random());
    auto server = run(postgres::pg_pool_from_url(server_url));
    if (!server) {
      ADD_FAILURE() << server.error();
      return false;
    }
    if (auto made = run(postgres::pg_simple_query(*server, "CREATE DATABASE " + name)); !made) {
      ADD_FAILURE() << made.error();
      return false;
    }
    const auto slash = server_url.rfind('/');
    auto pool = run(postgres::pg_pool_from_url(server_url.substr(0, slash + 1) + name));
    if (!pool) {
      ADD_FAILURE() << pool.error();
      return false;
    }
    const char* source = std::getenv("CORVANE_SOURCE_DIR");
    std::ifstream file(std::string(source ? source : ".") + "/tests/managed_api/control_plane.sql");
    std::stringstream schema;
    schema << file.rdbuf();
    if (auto applied = run(postgres::pg_simple_query(*pool, schema.str())); !applied) {
      ADD_FAILURE() << applied.error();
      return false;
    }
    pool_ = *pool;
    url_ = server_url.substr(0, slash + 1) + name;
    set_control_plane_pool(pool_);
    return true;
  }

  const postgres::PgPool& pool() const { return *pool_; }
  // The address of this database, for other processes that play a node.
  const std::string& url() const { return url_; }

  boost::json::array query(std::string sql, std::vector<boost::json::value> params = {}) {
    auto rows = run(postgres::pg_query_json(*pool_, std::move(sql), std::move(params)));
    EXPECT_TRUE(rows.has_value()) << (rows ? "" : rows.error());
    return rows.value_or(boost::json::array());
  }

  // A new organization with its key wrapped under the console's node key; its UUID.
  std::string organization(const Console& console, std::optional<std::string> custom_path = {}) {
    const std::string org = new_uuid();
    auto [enc_key, enc_tag] = console.wrap_org_key(random_base64(32));
    query("INSERT INTO cx_organization (uuid, custom_path, enc_key, enc_tag) VALUES ($1::uuid, $2, $3, $4)",
          {boost::json::value(org),
           custom_path ? boost::json::value(*custom_path) : boost::json::value(nullptr),
           boost::json::value(enc_key), boost::json::value(enc_tag)});
    return org;
  }

  // Deploys a new configuration of the organization to the environments; its UUID.
  std::string deploy(const std::string& org, const boost::json::value& config,
                     bool production = true, bool staging = false) {
    const std::string config_uuid = new_uuid();
    const std::string revision = new_uuid();
    query("INSERT INTO cx_configuration_revisions (uuid, config_json) VALUES ($1::uuid, $2::jsonb)",
          {boost::json::value(revision), boost::json::value(json::to_text(config))});
    query("INSERT INTO cx_configurations (uuid, organization_uuid, production, staging) VALUES "
          "($1::uuid, $2::uuid, $3::uuid, $4::uuid)",
          {boost::json::value(config_uuid), boost::json::value(org),
           production ? boost::json::value(revision) : boost::json::value(nullptr),
           staging ? boost::json::value(revision) : boost::json::value(nullptr)});
    return config_uuid;
  }

  // Deploys a new revision of an existing configuration to one environment.
  void redeploy(const std::string& config_uuid, const boost::json::value& config,
                std::string_view environment) {
    const std::string revision = new_uuid();
    query("INSERT INTO cx_configuration_revisions (uuid, config_json) VALUES ($1::uuid, $2::jsonb)",
          {boost::json::value(revision), boost::json::value(json::to_text(config))});
    query("UPDATE cx_configurations SET " + std::string(environment) +
              " = $2::uuid, updated_at = clock_timestamp() WHERE uuid = $1::uuid",
          {boost::json::value(config_uuid), boost::json::value(revision)});
  }

  void deploy_module(const std::string& org, const std::string& handle,
                     const boost::json::value& spec) {
    const std::string revision = new_uuid();
    query("INSERT INTO cx_module_revisions (uuid, spec_json) VALUES ($1::uuid, $2::jsonb)",
          {boost::json::value(revision), boost::json::value(json::to_text(spec))});
    query("INSERT INTO cx_modules (handle, organization_uuid, production, staging) VALUES ($1, "
          "$2::uuid, $3::uuid, $3::uuid)",
          {boost::json::value(handle), boost::json::value(org), boost::json::value(revision)});
  }

 private:
  std::optional<postgres::PgPool> pool_;
  std::string url_;
};

#define REQUIRE_CONTROL_PLANE(var)                                                            \
  REQUIRE_PG_URL(var##_url);                                                                  \
  auto* var##_ptr = ::corvane::managed_api::testing::ControlPlane::instance();               \
  ASSERT_NE(var##_ptr, nullptr);                                                              \
  auto& var = *var##_ptr

// The router of a managed server whose runs go through the program's run services.
inline ManagedRouter& router() {
  static ManagedRouter* shared = [] {
    runners::install_process_services(RunMode::ManagedServer);
    auto services = program::make_run_services(RunMode::ManagedServer);
    ManagedServerOptions options;
    options.context.runner = runners::interface_runner(services, false);
    options.context.services = services;
    options.context.counter = std::make_shared<telemetry::ApiCounter>();
    return new ManagedRouter(std::move(options));
  }();
  return *shared;
}

inline http_server::HttpResponse call(std::string method, std::string target,
                                      http_server::HeaderList headers = {},
                                      std::string body = {}) {
  http_server::HttpRequest request;
  request.method = std::move(method);
  request.target = std::move(target);
  request.headers = std::move(headers);
  request.body = std::move(body);
  request.peer = {"127.0.0.1", 40000};
  return run(router().handle(std::move(request)));
}

inline boost::json::value body_of(const http_server::HttpResponse& response) {
  return boost::json::parse(response.body);
}

// A string value's text; any other value as compact JSON.
inline std::string text_of(const boost::json::value& value) {
  return value.is_string() ? std::string(value.get_string()) : json::to_text(value);
}

}  // namespace corvane::managed_api::testing
