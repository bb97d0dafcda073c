/*
 * Follows logging from the choice of a filter to the lines a process writes. The first tests use
 * local loggers that capture their lines, or write to a pipe, and leave the process-wide logger
 * uninstalled. Installing that logger lasts for the life of a process, so the death tests do it in
 * children, where the environment is set first, then the logger is installed, then lines are
 * written to standard error and matched as a whole.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <boost/json.hpp>

#include "core/fail.hpp"
#include "core/log.hpp"
#include "core/log_setup.hpp"
#include "log_capture.hpp"

namespace {

using corvane::RunMode;
using corvane::log::choose_filter;
using corvane::log::Filter;
using corvane::log::Level;
using corvane::log::LevelFilter;
using corvane::log::LogMessageItem;
using corvane::log::testing::Capture;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

TEST(LogLevelWords, StartLevelText) {
  struct Case {
    const char* text;
    LevelFilter level;
  };
  // Anything but the listed words falls back to Info: padded words, the empty text, "err" and even
  // "off", so this text cannot switch logging off.
  const Case cases[] = {
      {"trace", LevelFilter::Trace},   {"Debug", LevelFilter::Debug},
      {"INFO", LevelFilter::Info},     {"warn", LevelFilter::Warn},
      {"warning", LevelFilter::Warn},  {"error", LevelFilter::Error},
      {"crit", LevelFilter::Error},    {"Critical", LevelFilter::Error},
      {"err", LevelFilter::Info},      {"", LevelFilter::Info},
      {" debug", LevelFilter::Info},   {"debug ", LevelFilter::Info},
      {"notice", LevelFilter::Info},   {"off", LevelFilter::Info},
      // Unicode upper-casing: the dotless i upper-cases to "I".
      {"warn\u0131ng", LevelFilter::Warn}, {"cr\u0131t", LevelFilter::Error},
  };
  for (const auto& c : cases) EXPECT_EQ(corvane::log::level_text_filter(c.text), c.level) << c.text;
}

TEST(LogLevelWords, LogStepLevel) {
  struct Case {
    const char* text;
    Level level;
  };
  // Unlike the start level, a step accepts "err" as Error. Unknown words become Info here as well.
  const Case cases[] = {
      {"err", Level::Error},     {"ERROR", Level::Error}, {"critical", Level::Error},
      {"warning", Level::Warn},  {"Trace", Level::Trace}, {"debug", Level::Debug},
      {"notice", Level::Info},   {"", Level::Info},       {"\u0131nfo", Level::Info},
      {"deb\u00fcg", Level::Info},
  };
  for (const auto& c : cases) EXPECT_EQ(corvane::log::log_step_level(c.text), c.level) << c.text;
}

// The levels that pass a filter for one target.
std::vector<Level> passing(const Filter& f) {
  std::vector<Level> out;
  // The order from Error to Trace fixes the order of the lists the tests compare with. The target
  // is fixed too, so a directive for some other target lets nothing through here.
  for (auto l : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
    if (f.enabled(l, "corvane_logger", {})) out.push_back(l);
  }
  return out;
}

TEST(LogFilterChoice, Precedence) {
  using L = Level;
  using V = std::vector<Level>;
  // Arguments are, in order, the level argument, the level variable and the filter variable.
  // Expected lists of several levels stand in extra parentheses because the preprocessor would
  // otherwise split the macro's arguments at their commas.
  const auto none = std::nullopt;
  // Nothing given: INFO and above.
  EXPECT_EQ(passing(choose_filter(none, none, none)), (V{L::Error, L::Warn, L::Info}));
  // The argument beats the level variable.
  EXPECT_EQ(passing(choose_filter("error", "trace", none)), (V{L::Error}));
  EXPECT_EQ(passing(choose_filter(none, "warning", none)), (V{L::Error, L::Warn}));
  // A given empty text is "info", not a fall-through to the variable.
  EXPECT_EQ(passing(choose_filter("", "error", none)), (V{L::Error, L::Warn, L::Info}));
  // The filter variable decides alone.
  EXPECT_EQ(passing(choose_filter("error", none, "debug")),
            (V{L::Error, L::Warn, L::Info, L::Debug}));
  // The variable names another target alone, so "corvane_logger" has no matching directive and the
  // "trace" argument does not step in.
  EXPECT_EQ(passing(choose_filter("trace", none, "other_target=trace")), V{});
  // One bad entry discards the whole variable.
  EXPECT_EQ(passing(choose_filter("error", none, "debug,corvane_logger=loud")), (V{L::Error}));
  // Empty: nothing passes.
  EXPECT_EQ(passing(choose_filter("trace", none, "")), V{});
  // A lone comma parses to no directives and so acts like the empty text, not like an invalid one,
  // which would fall back to "trace".
  EXPECT_EQ(passing(choose_filter("trace", none, ",")), V{});
}

TEST(LogStart, FieldsAndStage) {
  Capture c(Filter::of_level(LevelFilter::Info));
  corvane::log::log_start(c.logger, RunMode::Server, "");
  corvane::log::log_start(c.logger, RunMode::ManagedServer, "staging");
  ASSERT_EQ(c.lines->size(), 2u);
  EXPECT_EQ((*c.lines)[0],
            R"({"timestamp":"2026-01-05T09:30:00.250000Z","level":"INFO",)"
            R"("target":"corvane_logger","fields":)"
            R"({"message":"logger initialized","svc":"corvane","mode":"server"}})"
            "\n");
  // The stage field is written when a stage is given; the first call passes an empty one and its
  // line has no such field. The managed server's mode is written as "cx.server".
  EXPECT_EQ(boost::json::serialize(c.fields()[1]),
            R"({"message":"logger initialized","svc":"corvane","mode":"cx.server",)"
            R"("stage":"staging"})");
}

TEST(LogStart, HiddenByFilter) {
  // Three ways to hide the Info start line despite the "trace" argument: no directive at all, a
  // threshold above Info, and a directive that turns off this target while the rest stays at
  // trace.
  for (const char* variable : {"", "warn", "corvane_logger=off,trace"}) {
    Capture c(choose_filter("trace", std::nullopt, variable));
    corvane::log::log_start(c.logger, RunMode::Cli, "");
    EXPECT_TRUE(c.lines->empty()) << variable;
  }
}

TEST(LogMessages, LevelsAndFields) {
  Capture c(Filter::of_level(LevelFilter::Trace));
  corvane::log::emit_log_messages(c.logger, {});
  EXPECT_TRUE(c.lines->empty());
  // Level words are read as for log steps, so "err" gives ERROR and the unknown "notice" gives
  // INFO. An empty message still makes a line.
  const LogMessageItem items[] = {{"a", "err"}, {"b", "notice"}, {"c", "Warning"}, {"", "trace"}};
  corvane::log::emit_log_messages(c.logger, items);
  ASSERT_EQ(c.lines->size(), 4u);
  const char* levels[] = {"ERROR", "INFO", "WARN", "TRACE"};
  for (std::size_t i = 0; i < 4; ++i) {
    auto line = boost::json::parse((*c.lines)[i]).as_object();
    EXPECT_EQ(line.at("level"), levels[i]);
    EXPECT_EQ(line.at("target"), "corvane_logger");
    // Comparing the whole object also shows that no field besides the message is added. The
    // parentheses keep the comma in the braces from splitting the macro's arguments.
    EXPECT_EQ(line.at("fields"), (boost::json::object{{"message", items[i].msg}}));
  }
}

TEST(LogBridge, RecordShapeAndFilter) {
  // The filter is asked about the record's own target, although the line is written under "log"
  // with the origin in log.target. So libpq passes at Debug through its own directive, while curl
  // falls under "warn" and its Info record is dropped.
  Capture c(*Filter::parse("warn,libpq=debug"));
  c.logger.log_record("libpq", Level::Debug, "NOTICE: relation exists");
  c.logger.log_record("curl", Level::Info, "dropped");
  c.logger.log_record("curl", Level::Error, "connect failed");
  ASSERT_EQ(c.lines->size(), 2u);
  auto first = boost::json::parse((*c.lines)[0]).as_object();
  EXPECT_EQ(first.at("level"), "DEBUG");
  EXPECT_EQ(first.at("target"), "log");
  EXPECT_EQ(boost::json::serialize(first.at("fields")),
            R"({"message":"NOTICE: relation exists","log.target":"libpq"})");
  EXPECT_EQ(c.fields()[1].at("log.target"), "curl");
}

// Eight threads share one logger and write 320 lines of more than 20000 bytes each into a pipe.
// Lines may arrive in any mix of threads, but none may be split by another, lost, or out of order
// within its thread.
TEST(LogLines, ConcurrentLinesStayWhole) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Lines well above the pipe's atomic write size.
  const std::string payload(20000, 'p');
  constexpr int threads = 8, per_thread = 40;
  std::string received;
  // Reading has to run alongside the writers: the pipe holds far less than the lines' total size,
  // so the writers would block forever if the reading came after them. The loop ends when read
  // returns 0, once the write end is closed.
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) {
      received.append(buf, static_cast<std::size_t>(n));
    }
  });
  {
    corvane::log::Logger logger(Filter::of_level(LevelFilter::Info),
                                [&](std::string_view line) {
                                  corvane::log::write_line(fds[1], line);
                                });
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < per_thread; ++i) {
          const corvane::log::Field fields[] = {
              {"message", "m"}, {"t", t}, {"i", i}, {"p", payload}};
          logger.log(Level::Info, "t", fields);
        }
      });
    }
    // The writers use the logger and the pipe's write end by reference, so they have to finish
    // before the scope ends and the descriptor is closed.
    for (auto& w : writers) w.join();
  }
  ::close(fds[1]);
  // Joining before the write end is closed would hang, since the reader would go on waiting for
  // data. After the join, the received text belongs to this thread alone.
  reader.join();
  ::close(fds[0]);
  // Holds, for each thread, the number its next line must carry.
  std::vector<int> seen(threads, 0);
  std::size_t start = 0, lines = 0;
  while (start < received.size()) {
    auto end = received.find('\n', start);
    // A missing newline means that the last line was cut short.
    ASSERT_NE(end, std::string::npos);
    auto fields = boost::json::parse(received.substr(start, end - start)).at("fields").as_object();
    EXPECT_EQ(fields.at("p").as_string().size(), payload.size());
    // Each match moves the counter on: the first line of thread 3 must have i equal to 0, the next
    // one 1. A lost, doubled or swapped line breaks the sequence.
    EXPECT_EQ(fields.at("i").as_int64(), seen[fields.at("t").as_int64()]++);
    start = end + 1;
    ++lines;
  }
  EXPECT_EQ(lines, std::size_t{threads * per_thread});
}

// Counts how often a macro argument was evaluated; it stays 0 as long as hidden lines do not build
// their fields.
int evaluations = 0;
int counted(int v) {
  ++evaluations;
  return v;
}

// Relies on this process having no installed logger, so an installation outside a child process
// would break it.
TEST(LogMacros, NothingIsBuiltWithoutALogger) {
  CORVANE_ERROR("t", "m", {"n", counted(1)});
  corvane::log::bridge_record("curl", Level::Error, "dropped");
  EXPECT_EQ(evaluations, 0);
}

// The process-wide logger can be installed once per process, so these run in child processes.
void set_env(const char* name, const char* value) {
  // Null removes the variable, while "" sets it to an empty text. For the filter variable the two
  // are opposites: unset leaves the choice to the level texts, empty hides everything.
  if (value) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

// Sets or removes all three variables so that nothing from the surrounding environment reaches the
// child. It has to run before the logger is installed.
void start(const char* filter, const char* level_var, const char* stage) {
  set_env("CORVANE_LOG", filter);
  set_env("CORVANE_LOG_LVL", level_var);
  set_env("CORVANE__STAGE", stage);
}

// The array is built in a function because commas in its braces would split the arguments of
// EXPECT_EXIT. This call names no logger, so it goes to the process-wide one.
void emit_step() {
  const LogMessageItem items[] = {{"step", "err"}};
  corvane::log::emit_log_messages(items);
}

// With no filter variable and no argument, the level variable "debug" decides. The TRACE line is
// hidden and its argument must stay unevaluated, or the child exits with 3. The pattern has to
// match all of standard error, so an additional line fails the test as well. GoogleTest runs
// suites whose names end in DeathTest before the others, and so before the tests that start
// threads.
TEST(LogInitDeathTest, InstalledLoggerWritesFilteredLines) {
  EXPECT_EXIT(
      {
        start(nullptr, "debug", "staging");
        corvane::log::init_logger(std::nullopt, RunMode::Cli);
        CORVANE_DEBUG("corvane_configs::watch", "seen", {"n", 2});
        CORVANE_TRACE("corvane_configs::watch", "hidden", {"n", counted(1)});
        corvane::log::bridge_record("curl", Level::Debug, "connected");
        emit_step();
        std::_Exit(evaluations == 0 ? 0 : 3);
      },
      ::testing::ExitedWithCode(0),
      MatchesRegex(
          R"(\{"timestamp":"[0-9T:.-]+Z","level":"INFO","target":"corvane_logger","fields":\{"message":"logger initialized","svc":"corvane","mode":"cli","stage":"staging"\}\}
\{"timestamp":"[^"]+","level":"DEBUG","target":"corvane_configs::watch","fields":\{"message":"seen","n":2\}\}
\{"timestamp":"[^"]+","level":"DEBUG","target":"log","fields":\{"message":"connected","log.target":"curl"\}\}
\{"timestamp":"[^"]+","level":"ERROR","target":"corvane_logger","fields":\{"message":"step"\}\}
)"));
}

// The "error" argument alone would hide both lines, the Info start line and the Debug one; "debug"
// in the filter variable lets both through.
TEST(LogInitDeathTest, FilterVariableBeatsLevelText) {
  EXPECT_EXIT(
      {
        start("debug", nullptr, "");
        corvane::log::init_logger("error", RunMode::Server);
        CORVANE_DEBUG("x", "shown");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      MatchesRegex(R"(.*"mode":"server"\}\}
.*"fields":\{"message":"shown"\}\}
)"));
}

// The empty pattern demands that nothing at all is written: neither the start line nor an Error
// gets through, though both level texts say "trace".
TEST(LogInitDeathTest, EmptyFilterVariableWritesNothing) {
  EXPECT_EXIT(
      {
        start("", "trace", nullptr);
        corvane::log::init_logger("trace", RunMode::Server);
        CORVANE_ERROR("x", "hidden");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), MatchesRegex(""));
}

// "chatty" is no level, so the valid "trace" before it is discarded too and the "warn" argument
// decides. That hides the Info start line as well as the Info message, leaving one line.
TEST(LogInitDeathTest, InvalidFilterVariableIsIgnored) {
  EXPECT_EXIT(
      {
        start("trace,corvane_logger=chatty", nullptr, nullptr);
        corvane::log::init_logger("warn", RunMode::Server);
        CORVANE_INFO("x", "hidden");
        CORVANE_WARN("x", "shown");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), MatchesRegex(R"(\{[^\n]*"level":"WARN"[^\n]*"shown"[^\n]*\}
)"));
}

// The filter "off" keeps the start line out, so standard error begins with the failure text. If
// the second call returned, the child would exit with 0 instead of 101 and the test would fail.
TEST(LogInitDeathTest, SecondInstallationStops) {
  EXPECT_EXIT(
      {
        start("off", nullptr, nullptr);
        corvane::log::init_logger(std::nullopt, RunMode::Server);
        corvane::log::init_logger(std::nullopt, RunMode::Server);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(101), MatchesRegex("failed to set global default subscriber.*"));
}

// The child has no exit call of its own, because fail_start logs the reason and ends the process
// with 1. Level "error" hides the start line, so the pattern covers the single line left.
TEST(FailDeathTest, FailStart) {
  EXPECT_EXIT(
      {
        start(nullptr, nullptr, nullptr);
        corvane::log::init_logger("error", RunMode::Server);
        corvane::fail_start("no configuration given");
      },
      ::testing::ExitedWithCode(1),
      MatchesRegex(R"(\{"timestamp":"[^"]+","level":"ERROR","target":"corvane_agent::arguments",)"
                   R"("fields":\{"message":"cannot start: no configuration given"\}\}
)"));
}

// Two errors are expected in this order: a hint about what belongs in the directory, then the
// reason itself in the same form that fail_start uses. Parentheses in the hint are escaped because
// the text is a regular expression.
TEST(FailDeathTest, FailConfigFile) {
  EXPECT_EXIT(
      {
        start(nullptr, nullptr, nullptr);
        corvane::log::init_logger("error", RunMode::Server);
        corvane::fail_config_file("conf/notes.txt: not YAML");
      },
      ::testing::ExitedWithCode(1),
      MatchesRegex(
          R"(.*"target":"corvane_agent::arguments","fields":\{"message":"every file in --config-dir is loaded as a config; if this one is not \(a variables map for CORVANE__CX_VAR_FILE, notes, a backup\), move it outside the directory"\}\}
.*"target":"corvane_agent::arguments","fields":\{"message":"cannot start: conf/notes.txt: not YAML"\}\}
)"));
}

}  // namespace
