// The waits between attempts (server-given retry-after, backoff, cap, jitter), which failures are
// retried, and the in-process ceiling.

#include <gtest/gtest.h>

#include "runners/retry_policy.hpp"
#include "support.hpp"

namespace corvane::runners {
namespace {

config::Retry policy(std::string_view json) { return testing::read_json<config::Retry>(json); }

TEST(RetryDelay, Table) {
  using namespace std::chrono;
  // The clock is fixed at 14 Nov 2023 22:13:20 GMT, so the retry-after dates in the table give
  // exact waits: 22:13:30 is 10 seconds later, hence 10000.
  const auto now = system_clock::time_point(seconds(1'700'000'000));
  // The made field counts the attempts already done, random scales the jitter, and wait is the
  // expected result in milliseconds.
  struct Case {
    const char* policy;
    const char* data;
    std::int32_t made;
    double random;
    std::int64_t wait;
  };
  // Without a delay the base is 100, which jitter scales by random: 0.5 gives 50. Backoff doubles
  // once per attempt made, so 1000 becomes 2000 and then 4000, and 70 doublings stop at INT64_MAX
  // instead of overflowing. A negative delay counts as 0, and a negative max_delay sets no cap.
  const std::vector<Case> cases = {
      {R"({"attempts":3})", "null", 1, 1.0, 100},
      {R"({"attempts":3})", "null", 1, 0.5, 50},
      {R"({"attempts":3,"delay":-5,"jitter":"none"})", "null", 1, 1.0, 0},
      {R"({"attempts":3,"delay":1000,"exponential_backoff":true,"jitter":"none"})", "null", 1,
       0.3, 2000},
      {R"({"attempts":3,"delay":1000,"exponential_backoff":true,"jitter":"none"})", "null", 2,
       0.3, 4000},
      {R"({"attempts":3,"delay":1000,"exponential_backoff":true,"jitter":"none"})", "null", 70,
       0.3, INT64_MAX},
      {R"({"attempts":3,"delay":1000,"jitter":"none","max_delay":250})", "null", 1, 0.3, 250},
      {R"({"attempts":3,"delay":1000,"jitter":"none","max_delay":-1})", "null", 1, 0.3, 1000},
      {R"({"attempts":3})", R"({"headers":{"retry-after":"5"}})", 1, 0.1, 5000},
      {R"({"attempts":3})", R"({"headers":{"retry-after":" -3 "}})", 1, 0.1, 0},
      {R"({"attempts":3,"max_delay":1000})", R"({"headers":{"retry-after":"120"}})", 1, 0.1,
       1000},
      {R"({"attempts":3})", R"({"headers":{"retry-after":"Tue, 14 Nov 2023 22:13:30 GMT"}})", 1,
       0.1, 10000},
      {R"({"attempts":3})", R"({"headers":{"retry-after":"Mon, 13 Nov 2023 00:00:00 GMT"}})", 1,
       0.1, 0},
      {R"({"attempts":3,"jitter":"none"})", R"({"headers":{"retry-after":"soon"}})", 1, 0.1, 100},
      {R"({"attempts":3,"jitter":"none","respect_retry_after":false})",
       R"({"headers":{"retry-after":"5"}})", 1, 0.1, 100},
      {R"({"attempts":3,"jitter":"none"})", R"({"headers":{"Retry-After":"5"}})", 1, 0.1, 100},
      {R"({"attempts":3,"max_delay":0})", R"({"headers":{"retry-after":"9"}})", 1, 0.9, 0},
  };
  // A usable retry-after replaces the computed wait and takes no jitter, but max_delay still caps
  // it: 120 seconds becomes 1000. The header name is matched in lower case, and a value that is
  // neither a number nor a date falls back to the policy's delay.
  for (const auto& c : cases) {
    EXPECT_EQ(retry_after_delay(policy(c.policy), boost::json::parse(c.data), c.made, c.random, now),
              c.wait)
        << c.policy << " " << c.data << " made " << c.made;
  }
}

TEST(RetryDelay, RetryableFailures) {
  // The cases hold pointers to these three actions, so the actions must outlive the table.
  auto http = testing::read_json<config::Action>(R"({"http":{"url":"http://x"}})");
  auto http_202 =
      testing::read_json<config::Action>(R"({"http":{"url":"http://x","expect_status":202}})");
  auto plain = testing::read_json<config::Action>(R"({"json_output":1})");
  using TF = config::TransportFailure;
  // A transport value stands for a failure without a response, which is why those cases carry null
  // data.
  struct Case {
    const char* label;
    const char* policy;
    const config::Action* action;
    const char* data;
    std::optional<TF> transport;
    bool retried;
  };
  // A status the action accepts can still be retried, because its asserts may have failed: 200 by
  // default, or 202 when that is expected. With 202 expected, a 200 is refused. An except entry
  // wins even where the failure would otherwise be retried.
  const std::vector<Case> cases = {
      {"no http block", R"({"attempts":2})", &plain, R"({"status":400})", std::nullopt, true},
      {"400", R"({"attempts":2})", &http, R"({"status":400})", std::nullopt, false},
      {"503", R"({"attempts":2})", &http, R"({"status":503})", std::nullopt, true},
      {"501", R"({"attempts":2})", &http, R"({"status":501})", std::nullopt, false},
      {"503 excepted", R"({"attempts":2,"except":[503]})", &http, R"({"status":503})",
       std::nullopt, false},
      {"429 not in on 5xx", R"({"attempts":2,"on":["5xx"]})", &http, R"({"status":429})",
       std::nullopt, false},
      {"200 whose asserts failed (poll)", R"({"attempts":2})", &http, R"({"status":200})",
       std::nullopt, true},
      {"expected 202 polled", R"({"attempts":2})", &http_202, R"({"status":202})", std::nullopt,
       true},
      {"200 outside expect 202", R"({"attempts":2})", &http_202, R"({"status":200})",
       std::nullopt, false},
      {"no status member", R"({"attempts":2})", &http, R"({"x":1})", std::nullopt, true},
      {"timeout under on timeout", R"({"attempts":2,"on":["timeout"]})", &http, "null",
       TF::Timeout, true},
      {"connect under on timeout", R"({"attempts":2,"on":["timeout"]})", &http, "null",
       TF::Connect, false},
      {"connect under on transport", R"({"attempts":2,"on":["transport"]})", &http, "null",
       TF::Connect, true},
      {"timeout excepted", R"({"attempts":2,"except":["any"]})", &http, "null", TF::Timeout,
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_retryable_failure(policy(c.policy), *c.action, boost::json::parse(c.data),
                                   c.transport),
              c.retried)
        << c.label;
  }
}

// Surrounding spaces and a plus sign are accepted. Zero is raised to 1, and text that gives no
// unsigned number falls back to 300.
TEST(RetryDelay, InProcessCeiling) {
  EXPECT_EQ(max_delay_secs_from(std::nullopt), 300u);
  EXPECT_EQ(max_delay_secs_from(" +42 "), 42u);
  EXPECT_EQ(max_delay_secs_from("0"), 1u);
  EXPECT_EQ(max_delay_secs_from("+"), 300u);
  EXPECT_EQ(max_delay_secs_from("-5"), 300u);
  EXPECT_EQ(max_delay_secs_from("abc"), 300u);
}

TEST(RetryDelay, Rfc2822Dates) {
  using namespace std::chrono;
  // Unreadable dates map to -1 so that they can be compared in the same way as the seconds of
  // readable ones.
  auto at = [](std::string_view t) {
    auto p = parse_rfc2822(t);
    return p ? duration_cast<seconds>(p->time_since_epoch()).count() : -1;
  };
  EXPECT_EQ(at("Tue, 14 Nov 2023 22:13:20 GMT"), 1'700'000'000);
  // The offset is subtracted, so 23:13:20 +0100 is the same instant as 22:13:20 GMT. The next line
  // has no seconds part and counts as 22:13:00, which is 20 less.
  EXPECT_EQ(at("14 Nov 2023 23:13:20 +0100"), 1'700'000'000);
  EXPECT_EQ(at("Tue, 14 Nov 2023 22:13 GMT"), 1'699'999'980);
  EXPECT_EQ(at("2023-11-14T22:13:20Z"), -1);
  EXPECT_EQ(at("Tue, 14 Foo 2023 22:13:20 GMT"), -1);
}

}  // namespace
}  // namespace corvane::runners
