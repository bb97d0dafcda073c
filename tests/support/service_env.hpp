#pragma once
// Settings of the services that scripts/test.sh starts (scripts/services/<name>.sh prints them as
// exports). Without one a test skips when run by hand and fails when the suite runs with its
// services (CORVANE_TEST_SERVICES_REQUIRED).

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace corvane::testing {

inline std::optional<std::string> service_env(const char* name) {
  const char* value = std::getenv(name);
  if (value && *value) return std::string(value);
  return std::nullopt;
}

// The port of a service URL as the scripts print them (scheme://user:password@127.0.0.1:PORT/...);
// 0 when it names none.
inline int service_port(const std::string& url) {
  const auto at = url.find("@127.0.0.1:");
  return at == std::string::npos ? 0 : std::atoi(url.c_str() + at + 11);
}

inline bool test_services_required() {
  const char* v = std::getenv("CORVANE_TEST_SERVICES_REQUIRED");
  return v && *v && std::string(v) != "0";
}

}  // namespace corvane::testing

// Binds `var` to the value of the environment variable, or skips (fails when services are
// required) naming the script that provides it.
#define REQUIRE_SERVICE_ENV(var, name, script)                                              \
  auto var##_opt = ::corvane::testing::service_env(name);                                   \
  if (!var##_opt) {                                                                         \
    if (::corvane::testing::test_services_required()) {                                     \
      FAIL() << name " is not set: scripts/services/" script " did not provide it";         \
    }                                                                                       \
    GTEST_SKIP() << "no " name ": run scripts/test.sh (scripts/services/" script ")";       \
  }                                                                                         \
  const std::string var = *var##_opt
