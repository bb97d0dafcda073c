/*
 * Checks three startup helpers by calling them in-process: parsing the run mode, defaulting an
 * allocator variable, and turning an outcome into an exit status. The allocator test changes the
 * process environment, which other tests in this binary share, so it puts the earlier value back.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "program/allocator_defaults.hpp"
#include "program/entry.hpp"
#include "program/run_mode_select.hpp"

namespace {

using corvane::RunMode;
using corvane::program::run_mode_from_text;

TEST(RunModeFromText, ExactWordsOnly) {
  // Case and surrounding whitespace count: "SERVER" gives Server, while "server" and "SERVER\n"
  // both give Unset.
  const std::pair<std::optional<std::string_view>, RunMode> cases[] = {
      {"SERVER", RunMode::Server},
      {"CONTAINER", RunMode::Container},
      {"CLI", RunMode::Cli},
      {"SERVER_MANAGED_CX", RunMode::ManagedServer},
      {"CONTAINER_MANAGED_CX", RunMode::ManagedContainer},
      {"LAMBDA", RunMode::Lambda},
      {std::nullopt, RunMode::Unset},
      {"", RunMode::Unset},
      {"server", RunMode::Unset},
      {"Server", RunMode::Unset},
      {" SERVER", RunMode::Unset},
      {"SERVER ", RunMode::Unset},
      {"SERVER\n", RunMode::Unset},
      {"\nSERVER", RunMode::Unset},
      {"MANAGED", RunMode::Unset},
  };
  for (const auto& [text, mode] : cases) {
    EXPECT_EQ(run_mode_from_text(text), mode) << (text ? std::string(*text) : "<unset>");
  }
}

TEST(AllocatorDefaults, SetsZeroOnlyWhenAbsent) {
  const char* name = "MIMALLOC_ARENA_EAGER_COMMIT";
  const char* before = std::getenv(name);
  // Copied because the pointer from getenv may dangle once the variable is unset or changed.
  const std::optional<std::string> saved =
      before ? std::optional<std::string>(before) : std::nullopt;

  ::unsetenv(name);
  corvane::program::apply_allocator_defaults();
  EXPECT_STREQ(std::getenv(name), "0");

  // The overwrite flag 1 is needed, since the variable still holds "0" from the step above.
  for (const char* value : {"1", ""}) {
    ::setenv(name, value, 1);
    corvane::program::apply_allocator_defaults();
    EXPECT_STREQ(std::getenv(name), value);
  }

  // Reached even after a failed check, because EXPECT macros do not end the test.
  if (saved)
    ::setenv(name, saved->c_str(), 1);
  else
    ::unsetenv(name);
}

TEST(ReportOutcome, ErrorsGoToStandardErrorWithStatusOne) {
  std::FILE* err = std::tmpfile();
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(corvane::program::report_outcome(0, err), 0);
  EXPECT_EQ(corvane::program::report_outcome(2, err), 2);
  EXPECT_EQ(corvane::program::report_outcome(std::unexpected("no configuration found"), err), 1);
  // A stream must be repositioned between writing and reading. The exact comparison below also
  // shows that statuses 0 and 2 printed nothing.
  std::rewind(err);
  char buffer[128] = {};
  const auto read = std::fread(buffer, 1, sizeof buffer - 1, err);
  std::fclose(err);
  EXPECT_EQ(std::string(buffer, read), "Error: no configuration found\n");
}

}  // namespace
