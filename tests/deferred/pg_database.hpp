#pragma once
// A database of its own on the test PostgreSQL server, so that tests of `cx_deferred_runs` running
// in parallel processes never see each other's rows.

#include <random>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/block_on.hpp"
#include "core/runtime.hpp"
#include "postgres/pg_pool.hpp"

namespace corvane::deferred::testing {

// Creates the database and gives its URL (the server URL with the database name replaced); empty
// on failure, which the test reports.
inline std::string private_database_url(core::Runtime& runtime, const std::string& server_url,
                                        std::string_view prefix) {
  std::random_device random;
  const std::string name = fmt::format("{}_{:08x}{:08x}", prefix, random(), random());
  auto pool = core::block_on(runtime, postgres::pg_pool_from_url(server_url));
  if (!pool) {
    ADD_FAILURE() << pool.error();
    return {};
  }
  auto made = core::block_on(runtime, postgres::pg_simple_query(*pool, "CREATE DATABASE " + name));
  if (!made) {
    ADD_FAILURE() << made.error();
    return {};
  }
  const auto slash = server_url.rfind('/');
  return server_url.substr(0, slash + 1) + name;
}

}  // namespace corvane::deferred::testing
