// Withholding the node's environment, in a child of the test with one thread as the program's
// start-up has, and again with a second thread running: the variables that were set leave the
// environment and keep their values for the node's own connections, another variable stays, and
// the count of threads tells the two apart, so that start-up can show it withheld them first.

#include "core/node_environment.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

namespace corvane::core {
namespace {

[[noreturn]] void withhold_and_report(bool second_thread) {
  ::setenv("PGSERVICE", "node-service", 1);
  ::setenv("MYSQL_PWD", "node-password", 1);
  ::setenv("NODE_OTHER_VARIABLE", "stays", 1);
  std::atomic<bool> done{false};
  std::thread other;
  if (second_thread) {
    other = std::thread([&done] {
      while (!done) std::this_thread::yield();
    });
  }
  const Withholding withholding = withhold_node_environment();
  done = true;
  if (other.joinable()) other.join();
  const bool gone = std::getenv("PGSERVICE") == nullptr && std::getenv("MYSQL_PWD") == nullptr;
  const bool kept = withheld("PGSERVICE") == "node-service" &&
                    withheld("MYSQL_PWD") == "node-password" && !withheld("NODE_OTHER_VARIABLE");
  const bool stays = std::getenv("NODE_OTHER_VARIABLE") != nullptr;
  std::fprintf(stderr, "withheld %s, kept %s, other stays %s, at least 2 of %zu, %zu threads\n",
               gone ? "yes" : "no", kept ? "yes" : "no", stays ? "yes" : "no",
               withholding.variables, withholding.threads);
  std::fflush(stderr);
  std::_Exit(gone && kept && stays && withholding.variables >= 2 ? 0 : 1);
}

TEST(NodeEnvironment, WithholdingTakesTheVariablesOutAndCountsTheThreads) {
  EXPECT_EXIT(withhold_and_report(false), ::testing::ExitedWithCode(0), ", 1 threads");
  EXPECT_EXIT(withhold_and_report(true), ::testing::ExitedWithCode(0), ", 2 threads");
}

}  // namespace
}  // namespace corvane::core
