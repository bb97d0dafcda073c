/*
 * Compares formatted log lines byte for byte under a fixed clock: the line's frame, its UTC
 * timestamp, the JSON form of each kind of field value, the handling of repeated names, the length
 * limit on the message and the repair of broken UTF-8. Most field tests go through one helper that
 * checks the frame and hands back just the fields object.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <boost/json.hpp>

#include "core/log_format.hpp"
#include "core/unicode_text.hpp"
#include "log_capture.hpp"

namespace {

using namespace std::chrono;
using corvane::log::Bytes;
using corvane::log::Field;
using corvane::log::format_log_line;
using corvane::log::Int128;
using corvane::log::Level;
using corvane::log::UInt128;
using corvane::log::utc_timestamp;
using corvane::log::testing::fixed_time;

// Cuts the fields object out of a whole line by removing the known head and the last two
// characters, the outer brace and the newline. The checks are EXPECT because GoogleTest's ASSERT
// macros work only in functions returning void.
std::string fields_text(std::span<const Field> fields) {
  std::string line = format_log_line(fixed_time(), Level::Info, "t", fields);
  const std::string head =
      R"({"timestamp":"2026-01-05T09:30:00.250000Z","level":"INFO","target":"t","fields":)";
  EXPECT_EQ(line.substr(0, head.size()), head);
  EXPECT_EQ(line.substr(line.size() - 2), "}\n");
  return line.substr(head.size(), line.size() - head.size() - 2);
}

TEST(LogLine, WholeLineShape) {
  const Field fields[] = {
      {"message", "logger initialized"}, {"svc", "corvane"}, {"mode", "server"}};
  EXPECT_EQ(format_log_line(fixed_time(), Level::Info, "corvane_logger", fields),
            R"({"timestamp":"2026-01-05T09:30:00.250000Z","level":"INFO",)"
            R"("target":"corvane_logger",)"
            R"("fields":{"message":"logger initialized","svc":"corvane","mode":"server"}})"
            "\n");
  // Quotes in the target are escaped too, and a line without fields still carries an empty object.
  EXPECT_EQ(format_log_line(fixed_time(), Level::Warn, "t\"x", {}),
            R"({"timestamp":"2026-01-05T09:30:00.250000Z","level":"WARN","target":"t\"x",)"
            R"("fields":{}})"
            "\n");
}

TEST(LogLine, Timestamps) {
  const auto day = sys_days{year{2026} / 1 / 5};
  EXPECT_EQ(utc_timestamp(day + 9h + 30min), "2026-01-05T09:30:00.000000Z");
  // Fractions are cut to microseconds, not rounded: rounding 999999999ns up would carry this time
  // into the next day.
  EXPECT_EQ(utc_timestamp(day + 23h + 59min + 59s + 999999999ns), "2026-01-05T23:59:59.999999Z");
  EXPECT_EQ(utc_timestamp(sys_days{year{2024} / 2 / 29} + 1us), "2024-02-29T00:00:00.000001Z");
  EXPECT_EQ(utc_timestamp(system_clock::time_point{}), "1970-01-01T00:00:00.000000Z");
  // The local zone plays no part.
  ::setenv("TZ", "Asia/Kolkata", 1);
  ::tzset();
  // tzset makes the C library take up the changed TZ, so a conversion through local time would
  // show a shifted hour here.
  EXPECT_EQ(utc_timestamp(day), "2026-01-05T00:00:00.000000Z");
  ::unsetenv("TZ");
  ::tzset();
}

struct Unprintable {};
// A type that can be logged just through the fmt formatter given for it below.
struct Point {
  int x, y;
};

}  // namespace

// A specialization has to be declared in a namespace enclosing its template, so the unnamed
// namespace is closed before this and opened again after it. The string_view base supplies the
// parsing of format specs.
template <>
struct fmt::formatter<Point> : fmt::formatter<std::string_view> {
  auto format(const Point& p, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "({}, {})", p.x, p.y);
  }
};

namespace {

TEST(LogLine, ValueKinds) {
  const std::vector<std::uint8_t> hi = {104, 105};
  const std::string text = "tab\there é";
  // C++ has no 128-bit literals, so "big" is put together from two parts; the Int128 factor comes
  // first to make the multiplication 128 bits wide. ~UInt128(0) is the largest unsigned value.
  const Field fields[] = {
      {"s", text},
      {"i", -7},
      {"u", std::numeric_limits<std::uint64_t>::max()},
      {"big", Int128(-170141183460469231) * 1000000000000000000 - 731687303715884105},
      {"ubig", ~UInt128(0)},
      {"zero128", Int128(0)},
      {"b", false},
      {"d", 2.5},
      {"whole", 5.0},
      {"nan", std::nan("")},
      {"inf", -std::numeric_limits<double>::infinity()},
      {"bytes", hi},
      {"nobytes", Bytes{}},
      {"ec", std::make_error_code(std::errc::connection_refused)},
      {"ex", std::runtime_error("disk full")},
      {"json", boost::json::value{{"a", 1}}},
      {"point", Point{1, 2}},
      {"c", 'x'},
  };
  // 128-bit integers are written as strings, even zero, while 64-bit ones stay numbers. Bytes
  // become a string listing their values, and a JSON value becomes a string of its serialized
  // text. The last piece needs the x delimiter because (1, 2) followed by a quote would end a
  // plain raw string.
  EXPECT_EQ(fields_text(fields),
            R"({"s":"tab\there é","i":-7,"u":18446744073709551615,)"
            R"("big":"-170141183460469231731687303715884105",)"
            R"("ubig":"340282366920938463463374607431768211455","zero128":"0",)"
            R"("b":false,"d":2.5,"whole":5.0,"nan":null,"inf":null,"bytes":"[104, 105]",)"
            R"("nobytes":"[]","ec":"Connection refused","ex":"disk full","json":"{\"a\":1}",)"
            R"x("point":"(1, 2)","c":"x"})x");
}

TEST(LogLine, RepeatedAndDroppedNames) {
  const Field fields[] = {{"message", "m"},    {"a", 1},       {"log.file", "x.c"},
                          {"log.target", "lt"}, {"a", "again"}, {"log.line", 3},
                          {"log.module_path", "p"}};
  // A repeated name keeps its first place but takes its last value, so "a" stays second and reads
  // "again". Of the names starting with "log.", the file, line and module path are dropped and
  // log.target stays.
  EXPECT_EQ(fields_text(fields), R"({"message":"m","a":"again","log.target":"lt"})");
}

TEST(LogLine, MessageLimit) {
  const std::string mark = "\u2026[truncated]";
  struct Case {
    std::string message;
    std::string written;
  };
  const std::string a512(512, 'a');
  // "é" is two bytes: at 511 it straddles the cut, so the cut falls back to 511.
  const std::string straddle = std::string(511, 'a') + "\u00e9" + "tail";
  // "€" is three bytes ending exactly at 512: kept whole.
  const std::string fits = std::string(509, 'a') + "\u20ac" + "b";
  // The limit is 512 bytes of the message before escaping, and the mark comes on top of it. The
  // last case is 400 bytes raw and 600 once its quotes are escaped, yet it is kept whole.
  const Case cases[] = {
      {a512, a512},
      {a512 + "b", a512 + mark},
      {straddle, std::string(511, 'a') + mark},
      {fits, std::string(509, 'a') + "\u20ac" + mark},
      {std::string(200, 'x') + std::string(200, '"'),
       std::string(200, 'x') + std::string(200, '"')},
  };
  for (const auto& c : cases) {
    const Field fields[] = {{"message", c.message}};
    auto line = format_log_line(fixed_time(), Level::Info, "t", fields);
    // Parsing the line back undoes the escapes, so the comparison sees the message as it was cut.
    auto written = boost::json::parse(line).at("fields").at("message").as_string();
    EXPECT_EQ(std::string(written), c.written) << c.message.size();
  }
  // Only `message` is cut, and only when it is written as a string.
  const std::string long600(600, 'z');
  const Field other[] = {{"message", 12}, {"detail", long600}};
  EXPECT_EQ(fields_text(other), R"({"message":12,"detail":")" + long600 + R"("})");
}

TEST(LogLine, InvalidUtf8StaysValidJson) {
  // The text is joined from two literals because "\xffb" would be read as a single hex escape. It
  // holds a byte that cannot occur in UTF-8 and, at the end, a lead byte without its continuation;
  // each turns into one U+FFFD.
  const std::string bad = std::string("a\xff") + "b\xc3";
  const Field fields[] = {{"message", bad}, {"k", bad}};
  EXPECT_EQ(fields_text(fields), "{\"message\":\"a\uFFFDb\uFFFD\",\"k\":\"a\uFFFDb\uFFFD\"}");
  EXPECT_TRUE(corvane::text::is_valid_utf8("plain é € \U0001F600"));
  EXPECT_FALSE(corvane::text::is_valid_utf8("\xed\xa0\x80"));  // a surrogate
  EXPECT_FALSE(corvane::text::is_valid_utf8("\xc0\xaf"));      // overlong
}

}  // namespace
