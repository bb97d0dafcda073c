#include "plan/retry_predicates.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace corvane::plan {
namespace {

using config::StatusMatcher;

StatusMatcher text(const char* t) { return StatusMatcher(std::string(t)); }
StatusMatcher code(std::uint16_t c) { return StatusMatcher(c); }

TEST(RetryPredicates, ShouldRetryStatus) {
  config::Retry plain;
  config::Retry listed;
  listed.on = std::vector<StatusMatcher>{text("5xx")};
  listed.except = std::vector<StatusMatcher>{code(503)};
  config::Retry empty_on;
  empty_on.on = std::vector<StatusMatcher>{};
  config::Retry only_except;
  only_except.except = std::vector<StatusMatcher>{text("429")};
  struct Case {
    const config::Retry* retry;
    std::uint16_t status;
    bool expected;
  };
  const std::vector<Case> cases = {
      {&plain, 503, true},        {&plain, 501, false},      {&plain, 404, false},
      {&plain, 429, true},        {&plain, 408, true},       {&plain, 504, true},
      {&listed, 500, true},       {&listed, 503, false},     {&listed, 429, false},
      {&empty_on, 500, false},    {&empty_on, 429, false},   {&only_except, 429, false},
      {&only_except, 502, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(should_retry_status(*c.retry, c.status), c.expected) << c.status;
  }
}

TEST(RetryPredicates, MatchersAndTransportFailures) {
  EXPECT_TRUE(status_matcher_matches(text(" 5XX "), 599));
  EXPECT_FALSE(status_matcher_matches(text(" 5XX "), 600));
  EXPECT_TRUE(status_matcher_matches(text("+404"), 404));
  EXPECT_TRUE(status_matcher_matches(text("any"), 200));
  EXPECT_TRUE(status_matcher_matches(code(201), 201));
  for (const char* never : {"", "+", "-", "timeout", "4x", "70000"}) {
    EXPECT_FALSE(status_matcher_matches(text(never), 404)) << never;
  }

  struct Case {
    StatusMatcher matcher;
    bool on_timeout;
    bool on_connect;
  };
  const std::vector<Case> cases = {
      {text("Timeout"), true, false}, {text("CONNECT"), false, true},
      {text("5xx"), false, false},    {code(500), false, false},
      {text(" any "), true, true},    {text("transport"), true, true},
      {text(""), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matches_transport_failure(c.matcher, true), c.on_timeout);
    EXPECT_EQ(matches_transport_failure(c.matcher, false), c.on_connect);
  }
}

TEST(RetryPredicates, PathNamesField) {
  struct Case {
    const char* field;
    const char* path;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"status", " .Status ", true}, {"status", "body.status", false},
      {"exit_code", "/exit_code", true}, {"status", "..//status", true},
      {"status", "/.status", false},  {"status", "status2", false},
      {"status", "", false},          {"exit_code", "EXIT_CODE", true},
  };
  for (const auto& c : cases) EXPECT_EQ(path_names_field(c.field, c.path), c.expected) << c.path;
}

}  // namespace
}  // namespace corvane::plan
