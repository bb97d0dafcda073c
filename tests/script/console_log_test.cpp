// A run's console output in the log: bounded in the bytes it adds, whatever the script writes,
// and never a line of its own.

#include <gtest/gtest.h>

#include <numeric>

#include <boost/json.hpp>

#include "script/console_log.hpp"
#include "support/log_lines.hpp"

namespace corvane::script {
namespace {

using corvane::testing::LogLines;

// The lines logged since `from`, and their bytes with their line feeds.
std::size_t bytes_of(const std::vector<std::string>& lines, std::size_t from) {
  std::size_t n = 0;
  for (std::size_t i = from; i < lines.size(); ++i) n += lines[i].size() + 1;
  return n;
}

// Many short lines, long ones and ones whose bytes all grow when quoted: each run adds at most
// its limit to the log, then one record says the rest was dropped, and what is kept is the start
// of what was written.
TEST(ConsoleLog, ARunAddsAtMostItsLimit) {
  struct Case {
    const char* why;
    std::string line;
    std::size_t lines;
  };
  const Case cases[] = {
      {"many one-byte lines", "x\n", 3'000'000},
      {"long lines", std::string(100'000, 'y') + "\n", 40},
      {"control characters, six bytes each once quoted", std::string(1000, '\x01') + "\n", 5000},
      {"a text that is cut inside a character", std::string("\xc3\xa9", 2) + "\n", 1'000'000},
  };
  auto& log = LogLines::get();
  constexpr std::size_t kLimit = 256 * 1024;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    log.clear();
    std::string written;
    {
      ConsoleLog console("orders", "shape", kLimit);
      for (std::size_t i = 0; i < c.lines; ++i) {
        console.write(1, c.line);
        if (written.size() < 4 * kLimit) written += c.line;
      }
    }
    const auto lines = log.lines();
    ASSERT_GE(lines.size(), 2u);
    // The last line is the truncation record; the ones before it stay within the limit.
    const auto last = boost::json::parse(lines.back()).as_object();
    EXPECT_EQ(last.at("fields").at("message"),
              "script console output truncated: the rest of this run's is dropped");
    EXPECT_EQ(last.at("fields").at("limit_bytes"), kLimit);
    EXPECT_LE(bytes_of(lines, 0) - lines.back().size() - 1, kLimit);
    EXPECT_GT(bytes_of(lines, 0), kLimit / 2);
    std::string kept;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
      const auto record = boost::json::parse(lines[i]).as_object();
      kept += std::string(record.at("fields").at("output").as_string()) + "\n";
    }
    EXPECT_TRUE(written.starts_with(kept.substr(0, kept.size() - 1)));
  }
}

// A script that writes what looks like one of the server's records only fills a field of its own
// record: every line logged is a record of the console's target.
TEST(ConsoleLog, AScriptCannotWriteALineOfItsOwn) {
  auto& log = LogLines::get();
  log.clear();
  const std::string forged =
      R"({"timestamp":"2026-01-01T00:00:00Z","level":"ERROR","fields":{"message":"listening"},)"
      R"("target":"corvane_http_server"})";
  {
    ConsoleLog console("orders", "shape");
    console.write(1, "before\n" + forged + "\nafter\n");
    console.write(2, "\r\n" + forged + "\n");
  }
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    EXPECT_EQ(boost::json::parse(line).at("target"), "corvane_script::console") << line;
  }
  EXPECT_EQ(boost::json::parse(lines[0]).at("fields").at("output").as_string(),
            "before\n" + forged + "\nafter");
}

}  // namespace
}  // namespace corvane::script
