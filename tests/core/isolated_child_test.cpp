// Isolated work runs in a fresh process of the test program (its main honours the mode as the
// executable's does): the child sees none of this process's state or locks, its memory bound
// counts only what the work takes, its input and answer go through whole, and a loop, a fault or
// a missing work ends only the child, each with its own end. An answer past its bound ends the
// child instead of being read whole, and a caller that asks the work to stop gets back only once
// the child is ended and reaped.

#include "core/isolated_child.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <iostream>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "support/child_processes.hpp"
#include "sync_helpers.hpp"

namespace corvane::core {
namespace {

// Set by the parent at run time; a fork would see the new value, a fresh process its start.
int g_parent_state = 0;
// Held by a thread of the parent while a child runs; a fork would inherit it held.
std::mutex g_parent_lock;

// Touches as many bytes as its input says, in memory it maps itself.
std::string touch_work(std::string_view input) {
  const std::size_t bytes = std::stoull(std::string(input));
  void* area = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (area == MAP_FAILED) throw std::bad_alloc();
  auto* at = static_cast<volatile char*>(area);
  for (std::size_t i = 0; i < bytes; i += 4096) at[i] = 1;
  return "done";
}

// Allocates and fills as many bytes as its input says.
std::string allocate_work(std::string_view input) {
  std::string held(std::stoull(std::string(input)), 'x');
  return std::to_string(held.size());
}

std::string echo_work(std::string_view input) { return std::string(input.rbegin(), input.rend()); }

std::string state_work(std::string_view) {
  const std::lock_guard lock(g_parent_lock);
  return std::to_string(g_parent_state);
}

std::string loop_work(std::string_view) {
  for (volatile unsigned long i = 0;; i = i + 1) {
  }
}

std::string fault_work(std::string_view) {
  std::raise(SIGSEGV);
  return "unreached";
}

// As many bytes of answer as its input says.
std::string flood_work(std::string_view input) {
  return std::string(std::stoull(std::string(input)), 'a');
}

// The isolated children this process has started and not yet reaped.
std::size_t children_at_work() { return corvane::testing::children_of(::getpid()).size(); }

[[maybe_unused]] const bool registered = register_isolated_work("test-touch", &touch_work) &&
                                         register_isolated_work("test-allocate", &allocate_work) &&
                                         register_isolated_work("test-echo", &echo_work) &&
                                         register_isolated_work("test-state", &state_work) &&
                                         register_isolated_work("test-loop", &loop_work) &&
                                         register_isolated_work("test-fault", &fault_work) &&
                                         register_isolated_work("test-flood", &flood_work);

TEST(IsolatedChild, AFreshProcessHoldsNoneOfTheParentsStateOrLocks) {
  g_parent_state = 7;
  std::unique_lock held(g_parent_lock);
  const auto child = run_isolated("test-state", "", ChildLimits{});
  held.unlock();
  ASSERT_EQ(child.end, ChildResult::End::Answered);
  EXPECT_EQ(child.answer, "0");
}

// The bound counts what the work takes from its own start, however large this process is: 512 MiB
// touched here before the child starts costs it nothing.
TEST(IsolatedChild, TheMemoryBoundCountsOnlyTheWork) {
  constexpr std::size_t kParent = 512u << 20;
  void* parent = ::mmap(nullptr, kParent, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(parent, MAP_FAILED);
  std::memset(parent, 1, kParent);
  ChildLimits limits;
  limits.memory_bytes = 64u << 20;
  struct Case {
    const char* work;
    std::size_t bytes;
    ChildResult::End end;
  };
  const Case cases[] = {
      {"test-touch", 16u << 20, ChildResult::End::Answered},
      {"test-touch", 512u << 20, ChildResult::End::OutOfMemory},
      {"test-allocate", 40u << 20, ChildResult::End::Answered},
      {"test-allocate", 256u << 20, ChildResult::End::OutOfMemory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.work) + " " + std::to_string(c.bytes >> 20) + " MiB");
    const auto child = run_isolated(c.work, std::to_string(c.bytes), limits);
    EXPECT_EQ(child.end, c.end);
    if (c.end != ChildResult::End::Answered) EXPECT_TRUE(child.answer.empty());
  }
  ::munmap(parent, kParent);
}

TEST(IsolatedChild, InputAndAnswerGoThroughWhole) {
  std::string input(8u << 20, '\0');
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>(i * 7);
  const auto child = run_isolated("test-echo", input, ChildLimits{});
  ASSERT_EQ(child.end, ChildResult::End::Answered);
  EXPECT_EQ(child.answer, std::string(input.rbegin(), input.rend()));
}

TEST(IsolatedChild, LoopsFaultsAndUnknownWorkEndOnlyTheChild) {
  ChildLimits limits;
  limits.seconds = 1;
  EXPECT_EQ(run_isolated("test-loop", "", limits).end, ChildResult::End::TimedOut);
  EXPECT_EQ(run_isolated("test-fault", "", limits).end, ChildResult::End::Faulted);
  EXPECT_EQ(run_isolated("no-such-work", "", limits).end, ChildResult::End::NoProcess);
  EXPECT_EQ(run_isolated("test-echo", "ab", limits).answer, "ba");
}

TEST(IsolatedChild, AnAnswerPastItsBoundEndsTheChild) {
  ChildLimits limits;
  limits.answer_bytes = 1u << 20;
  struct Case {
    std::size_t bytes;
    ChildResult::End end;
  };
  const Case cases[] = {
      {(1u << 20) - 1, ChildResult::End::Answered},
      {1u << 20, ChildResult::End::Answered},
      {(1u << 20) + 1, ChildResult::End::Oversized},
      {256u << 20, ChildResult::End::Oversized},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.bytes) + " bytes of answer");
    const auto child = run_isolated("test-flood", std::to_string(c.bytes), limits);
    EXPECT_EQ(child.end, c.end);
    EXPECT_EQ(child.answer.size(), c.end == ChildResult::End::Answered ? c.bytes : 0);
  }
  EXPECT_EQ(children_at_work(), 0u);
}

// A stop asked before the start starts nothing; one asked while the child works ends it, and the
// call returns with the child reaped, long before the child's own time would end it.
TEST(IsolatedChild, AStopEndsAndReapsTheChild) {
  const std::stop_source early = [] {
    std::stop_source source;
    source.request_stop();
    return source;
  }();
  EXPECT_EQ(run_isolated("test-loop", "", ChildLimits{}, early.get_token()).end,
            ChildResult::End::Stopped);
  EXPECT_EQ(children_at_work(), 0u);

  std::stop_source stop;
  std::optional<ChildResult> result;
  std::thread caller([&] { result = run_isolated("test-loop", "", ChildLimits{}, stop.get_token()); });
  EXPECT_TRUE(testing::eventually([] { return children_at_work() == 1; }));
  const auto asked = std::chrono::steady_clock::now();
  stop.request_stop();
  caller.join();
  std::cout << "the child was ended and reaped "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - asked)
                   .count()
            << " ms after the stop\n";
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->end, ChildResult::End::Stopped);
  EXPECT_EQ(children_at_work(), 0u);
}

}  // namespace
}  // namespace corvane::core
