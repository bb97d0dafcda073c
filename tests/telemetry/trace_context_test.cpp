/*
 * Tests the trace context headers: parsing traceparent, validating tracestate, and moving both
 * between headers and a span context. Two tables pair inputs with the expected verdict, and the
 * remaining tests go through lookup and setter callbacks over a map. The central rule is that a
 * bad traceparent yields no context, while a bad tracestate costs only the state.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "telemetry/trace_context.hpp"

namespace {

using namespace corvane::telemetry;

constexpr std::string_view kTrace = "4bf92f3577b34da6a3ce929d0e0e4736";
constexpr std::string_view kSpan = "00f067aa0ba902b7";

// Joins the parts without checking them, so that the table can build malformed headers too.
std::string traceparent(std::string_view version, std::string_view trace, std::string_view span,
                        std::string_view flags) {
  return std::string(version) + "-" + std::string(trace) + "-" + std::string(span) + "-" +
         std::string(flags);
}

TEST(Traceparent, ParseTable) {
  struct Case {
    std::string header;
    bool valid;
    // Not compared for refused headers, so those rows leave it out.
    bool sampled = false;
  };
  // 55 characters with dashes at positions 2, 35 and 52. The rows with an underscore replace the
  // first two of them, and the row with a shortened trace id adds a final "0" to keep the length
  // at 55, so a length check alone would not refuse it.
  const std::string base = traceparent("00", kTrace, kSpan, "01");
  const Case cases[] = {
      {base, true, true},
      {traceparent("00", kTrace, kSpan, "00"), true, false},
      // Unknown flag bits are ignored; only the sampled bit is kept.
      {traceparent("00", kTrace, kSpan, "ff"), true, true},
      {traceparent("00", kTrace, kSpan, "fe"), true, false},
      {" " + base + "\t", true, true},
      // A later version may carry more fields after a dash, but not glued to the flags.
      {traceparent("01", kTrace, kSpan, "01") + "-extra", true, true},
      {traceparent("cc", kTrace, kSpan, "01"), true, true},
      {traceparent("01", kTrace, kSpan, "01") + "extra", false},
      {base + "-extra", false},
      {base + "0", false},
      {traceparent("ff", kTrace, kSpan, "01"), false},
      {traceparent("0G", kTrace, kSpan, "01"), false},
      {traceparent("0A", kTrace, kSpan, "01"), false},
      {traceparent("00", "4BF92F3577B34DA6A3CE929D0E0E4736", kSpan, "01"), false},
      {traceparent("00", kTrace, "00F067AA0BA902B7", "01"), false},
      {traceparent("00", kTrace, kSpan, "0A"), false},
      {traceparent("00", std::string(32, '0'), kSpan, "01"), false},
      {traceparent("00", kTrace, std::string(16, '0'), "01"), false},
      {traceparent("00", kTrace.substr(1), kSpan, "01") + "0", false},
      {traceparent("00", kTrace, kSpan, "1"), false},
      {traceparent("00", kTrace, kSpan, "0x"), false},
      {"00_" + base.substr(3), false},
      {base.substr(0, 35) + "_" + base.substr(36), false},
      {"", false},
      {"00", false},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_traceparent(c.header);
    // The assertion ends the test at the first wrong verdict, so parsed is not dereferenced when a
    // header that should be valid was refused.
    ASSERT_EQ(parsed.has_value(), c.valid) << "'" << c.header << "'";
    if (!parsed) continue;
    EXPECT_EQ(to_hex(parsed->trace_id), kTrace) << c.header;
    EXPECT_EQ(to_hex(parsed->span_id), kSpan) << c.header;
    EXPECT_EQ(parsed->sampled(), c.sampled) << c.header;
    // A context read from a header counts as remote whatever its flags say.
    EXPECT_TRUE(parsed->remote);
  }
}

TEST(Tracestate, ValidationTable) {
  // 256 characters is the longest value accepted; the row with one more "v" must be refused.
  const std::string long_value(256, 'v');
  // No value means the whole list is refused, while an empty string is a valid list without
  // members. One bad member spoils the list; empty members are dropped and spaces around members
  // trimmed, but a space inside a value stays. A key may begin with a digit only in the form with
  // "@", as "0tenant@sys" and "1rojo" show.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"", ""},
      {"rojo=00f067aa0ba902b7", "rojo=00f067aa0ba902b7"},
      {" rojo=1 ,, congo=t61rcWkgMzE\t", "rojo=1,congo=t61rcWkgMzE"},
      {"tenant1@sys=v", "tenant1@sys=v"},
      {"0tenant@sys=v", "0tenant@sys=v"},
      {"a-b_c*d/e=v", "a-b_c*d/e=v"},
      {"k=" + long_value, "k=" + long_value},
      {"k=" + long_value + "v", std::nullopt},
      {"Rojo=1", std::nullopt},
      {"1rojo=1", std::nullopt},
      {"rojo", std::nullopt},
      {"rojo=", std::nullopt},
      {"rojo=a b", "rojo=a b"},
      {"rojo=a=b", std::nullopt},
      {"rojo=1,rojo=2", std::nullopt},
      {"t@Sys=1", std::nullopt},
      {"t@systemnameistoolong=1", std::nullopt},
      {"@sys=1", std::nullopt},
      {"k=\x7f", std::nullopt},
  };
  for (const auto& [header, expected] : cases) {
    EXPECT_EQ(parse_tracestate(header), expected) << "'" << header << "'";
  }

  // Builds k0 to k31, exactly the 32 members allowed. The keys all differ, so only the count, and
  // not the rule against duplicates, can refuse the list with k32 added.
  std::string thirty_two;
  for (int i = 0; i < 32; ++i) {
    if (i > 0) thirty_two += ',';
    thirty_two += "k" + std::to_string(i) + "=v";
  }
  const std::string thirty_three = thirty_two + ",k32=v";
  EXPECT_TRUE(parse_tracestate(thirty_two).has_value());
  EXPECT_FALSE(parse_tracestate(thirty_three).has_value());
}

TEST(TraceContextHeaders, ExtractKeepsTraceparentWhenTracestateIsInvalid) {
  // The upper-case key makes the tracestate invalid while the traceparent is fine.
  std::map<std::string, std::string, std::less<>> headers{
      {"traceparent", traceparent("00", kTrace, kSpan, "01")}, {"tracestate", "BAD=1"}};
  const auto lookup = [&](std::string_view name) -> std::optional<std::string_view> {
    const auto found = headers.find(name);
    if (found == headers.end()) return std::nullopt;
    return found->second;
  };
  auto context = extract_trace_context(lookup);
  ASSERT_TRUE(context.has_value());
  EXPECT_EQ(context->trace_state, "");

  // The lookup captures the map by reference, so it sees this change. The state comes back without
  // the space after the comma.
  headers["tracestate"] = "a=1, b=2";
  context = extract_trace_context(lookup);
  ASSERT_TRUE(context.has_value());
  EXPECT_EQ(context->trace_state, "a=1,b=2");

  // A valid tracestate is still present, but means nothing without a traceparent.
  headers.erase("traceparent");
  EXPECT_FALSE(extract_trace_context(lookup).has_value());
}

TEST(TraceContextHeaders, InjectWritesWhatExtractReads) {
  SpanContext context;
  context.trace_id = *trace_id_from_hex(kTrace);
  context.span_id = *span_id_from_hex(kSpan);
  context.trace_flags = kSampledFlag;
  context.trace_state = "a=1,b=2";

  std::map<std::string, std::string, std::less<>> written;
  // The callback receives views, so it copies both name and value into the map.
  inject_trace_context(context, [&](std::string_view name, std::string_view value) {
    written[std::string(name)] = std::string(value);
  });
  EXPECT_EQ(written["traceparent"], "00-" + std::string(kTrace) + "-" + std::string(kSpan) + "-01");
  EXPECT_EQ(written["tracestate"], "a=1,b=2");

  // Reads from the very map that inject filled, closing the circle from context to headers and
  // back.
  const auto back = extract_trace_context([&](std::string_view name)
                                              -> std::optional<std::string_view> {
    const auto found = written.find(name);
    if (found == written.end()) return std::nullopt;
    return found->second;
  });
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->trace_id, context.trace_id);
  EXPECT_EQ(back->span_id, context.span_id);
  EXPECT_EQ(back->trace_state, context.trace_state);

  // Nothing is written for an invalid context, and no tracestate header for an empty state.
  written.clear();
  // A default context has zero ids, which are not valid, so the callback must not be called.
  inject_trace_context(SpanContext{}, [&](std::string_view name, std::string_view value) {
    written[std::string(name)] = std::string(value);
  });
  EXPECT_TRUE(written.empty());
  context.trace_state.clear();
  inject_trace_context(context, [&](std::string_view name, std::string_view value) {
    written[std::string(name)] = std::string(value);
  });
  // The one header left is the traceparent, as the ids are still set and only the state was
  // cleared.
  EXPECT_EQ(written.size(), 1u);
}

}  // namespace
