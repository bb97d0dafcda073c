#pragma once
// Shared pieces of the object-storage tests: a runtime to run coroutines on, the S3 peer that
// scripts/test.sh starts (s3rver), environments given as maps, plain HTTP calls, and a managed
// node's egress policy.

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/block_on.hpp"
#include "core/egress.hpp"
#include "core/runtime.hpp"
#include "http_client/fetch.hpp"
#include "object_storage/aws_environment.hpp"
#include "support/egress_policy_scope.hpp"

namespace corvane::object_storage::testing {

inline core::Runtime& runtime() {
  static core::Runtime* instance =
      core::Runtime::create({.worker_threads = 2}).value().release();  // lives with the process
  return *instance;
}

template <typename T>
T run(boost::asio::awaitable<T> op) {
  return core::block_on(runtime(), std::move(op));
}

inline http_client::FetchResponse http(http_client::FetchRequest request) {
  auto answer = run(http_client::fetch(std::move(request)));
  EXPECT_TRUE(answer) << (answer ? "" : answer.error().message);
  return answer ? *answer : http_client::FetchResponse{};
}

inline http_client::FetchResponse http_get(std::string url) {
  http_client::FetchRequest r;
  r.url = std::move(url);
  return http(std::move(r));
}

struct S3Peer {
  std::string endpoint;
  std::string bucket;
  std::string access_key_id;
  std::string secret_access_key;
  std::string object_url(const std::string& key) const { return endpoint + "/" + bucket + "/" + key; }
};

inline std::optional<S3Peer> s3_peer() {
  auto get = [](const char* name) -> std::string {
    const char* v = std::getenv(name);
    return v ? v : "";
  };
  S3Peer peer{get("CORVANE_TEST_S3_ENDPOINT"), get("CORVANE_TEST_S3_BUCKET"),
              get("CORVANE_TEST_S3_ACCESS_KEY_ID"), get("CORVANE_TEST_S3_SECRET_ACCESS_KEY")};
  if (peer.endpoint.empty() || peer.bucket.empty()) return std::nullopt;
  return peer;
}

inline bool services_required() {
  const char* v = std::getenv("CORVANE_TEST_SERVICES_REQUIRED");
  return v && *v && std::string(v) != "0";
}

// A directory of its own for one test, removed with the object.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-os-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string file(const std::string& name, const std::string& text) const;
};

inline std::string TempDir::file(const std::string& name, const std::string& text) const {
  const auto p = path / name;
  std::filesystem::create_directories(p.parent_path());
  FILE* f = std::fopen(p.c_str(), "wb");
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  return p.string();
}

// An environment of the given variables only. HOME points at an empty directory so that no
// shared AWS file of the machine is read, and instance metadata is off unless a test sets it.
inline EnvLookup env_of(std::map<std::string, std::string> vars) {
  static TempDir home;
  vars.emplace("HOME", home.path.string());
  vars.emplace("AWS_EC2_METADATA_DISABLED", "true");
  auto shared = std::make_shared<const std::map<std::string, std::string>>(std::move(vars));
  return [shared](std::string_view name) -> std::optional<std::string> {
    auto it = shared->find(std::string(name));
    if (it == shared->end()) return std::nullopt;
    return it->second;
  };
}

using corvane::testing::ManagedEgress;

}  // namespace corvane::object_storage::testing

#define REQUIRE_S3_PEER(var)                                                              \
  auto var##_opt = ::corvane::object_storage::testing::s3_peer();                         \
  if (!var##_opt) {                                                                       \
    if (::corvane::object_storage::testing::services_required()) {                        \
      FAIL() << "CORVANE_TEST_S3_ENDPOINT is not set: scripts/services/s3.sh did not run"; \
    }                                                                                     \
    GTEST_SKIP() << "no S3 peer: run scripts/test.sh or scripts/services/s3.sh start";    \
  }                                                                                       \
  const auto var = *var##_opt
