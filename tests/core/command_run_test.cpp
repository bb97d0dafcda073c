// Running outside programs: captured streams and statuses, the deadline, the output cap and
// programs that cannot start.

#include <gtest/gtest.h>

#include <chrono>

#include "core/block_on.hpp"
#include "core/command_run.hpp"
#include "core/runtime.hpp"

namespace corvane::core {
namespace {

Runtime& runtime() {
  static auto instance = [] {
    RuntimeOptions options;
    options.worker_threads = 2;
    return std::move(*Runtime::create(options));
  }();
  return *instance;
}

std::expected<CommandResult, CommandFailure> sh(std::string script,
                                                std::chrono::milliseconds deadline =
                                                    std::chrono::seconds(10),
                                                std::size_t limit = 1 << 20) {
  CommandRequest request;
  request.program = "sh";
  request.arguments = {"-c", std::move(script)};
  request.deadline = deadline;
  request.output_limit = limit;
  return block_on(runtime(), run_command(std::move(request)));
}

TEST(RunCommand, CapturesStreamsAndStatus) {
  auto done = sh("read line; echo \"out:$line\"; echo err >&2; exit 3");
  ASSERT_TRUE(done.has_value()) << done.error().message;
  EXPECT_EQ(done->output, "out:\n");  // no input: stdin is empty
  EXPECT_EQ(done->errors, "err\n");
  EXPECT_EQ(done->exit_code, 3);
  EXPECT_FALSE(done->succeeded());

  auto ok = sh("head -c 100000 /dev/zero | tr '\\0' a");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->output.size(), 100000u);
  EXPECT_TRUE(ok->succeeded());

  auto killed = sh("kill -TERM $$");
  ASSERT_TRUE(killed.has_value());
  EXPECT_EQ(killed->signal, SIGTERM);
}

TEST(RunCommand, DeadlineKillsTheWholeGroup) {
  const auto start = std::chrono::steady_clock::now();
  auto late = sh("sleep 30 & sleep 30", std::chrono::milliseconds(200));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().kind, CommandFailure::Kind::TimedOut);
  EXPECT_EQ(late.error().message, "sh did not finish within 200 ms");
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(RunCommand, OutputBeyondTheCapEndsTheRun) {
  auto flood = sh("yes", std::chrono::seconds(10), 4096);
  ASSERT_FALSE(flood.has_value());
  EXPECT_EQ(flood.error().kind, CommandFailure::Kind::OutputTooLarge);
  auto errors = sh("yes >&2", std::chrono::seconds(10), 4096);
  ASSERT_FALSE(errors.has_value());
  EXPECT_EQ(errors.error().kind, CommandFailure::Kind::OutputTooLarge);
}

TEST(RunCommand, MissingProgram) {
  CommandRequest request;
  request.program = "corvane-no-such-program";
  auto missing = block_on(runtime(), run_command(std::move(request)));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, CommandFailure::Kind::NotStarted);
  EXPECT_EQ(missing.error().message,
            "failed to start corvane-no-such-program: No such file or directory");
}

}  // namespace
}  // namespace corvane::core
