#pragma once
// Access to the database servers that scripts/test.sh starts (PostgreSQL, MariaDB). Without one a
// test skips when run by hand and fails when the suite runs with its services
// (CORVANE_TEST_SERVICES_REQUIRED).

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace corvane::postgres::testing {

inline std::optional<std::string> pg_url() {
  const char* url = std::getenv("CORVANE_TEST_PG_URL");
  if (url && *url) return std::string(url);
  return std::nullopt;
}

inline bool services_required() {
  const char* v = std::getenv("CORVANE_TEST_SERVICES_REQUIRED");
  return v && *v && std::string(v) != "0";
}

}  // namespace corvane::postgres::testing

#define REQUIRE_PG_URL(var)                                                                  \
  auto var##_opt = ::corvane::postgres::testing::pg_url();                                   \
  if (!var##_opt) {                                                                          \
    if (::corvane::postgres::testing::services_required()) {                                 \
      FAIL() << "CORVANE_TEST_PG_URL is not set: scripts/services/postgres.sh did not run";  \
    }                                                                                        \
    GTEST_SKIP() << "no PostgreSQL server: run scripts/test.sh or set CORVANE_TEST_PG_URL";  \
  }                                                                                          \
  const std::string var = *var##_opt

namespace corvane::databases::testing {

// The MariaDB server that scripts/test.sh starts with scripts/services/mariadb.sh.
inline std::optional<std::string> mysql_url() {
  const char* url = std::getenv("CORVANE_TEST_MYSQL_URL");
  if (url && *url) return std::string(url);
  return std::nullopt;
}

}  // namespace corvane::databases::testing

#define REQUIRE_MYSQL_URL(var)                                                                   \
  auto var##_opt = ::corvane::databases::testing::mysql_url();                                   \
  if (!var##_opt) {                                                                              \
    if (::corvane::postgres::testing::services_required()) {                                     \
      FAIL() << "CORVANE_TEST_MYSQL_URL is not set: scripts/services/mariadb.sh did not run";    \
    }                                                                                            \
    GTEST_SKIP() << "no MariaDB server: run scripts/test.sh or set CORVANE_TEST_MYSQL_URL";      \
  }                                                                                              \
  const std::string var = *var##_opt
