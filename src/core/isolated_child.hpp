#pragma once
// Work over hostile bytes done by a library that no in-process guard can contain (it reads out of
// bounds, or allocates as the file says): it runs in a fresh process, this executable started
// again in its isolated-work mode, never a fork that goes on running the server's code. So the
// child holds none of the server's memory or locks: its memory bound counts only what the work
// takes, and no lock another thread of the server held at the fork can stop it. It reads its
// input on standard input and hands back its answer as text on standard output; a fault, a loop
// or a runaway allocation ends only the child.

#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/input_bound.hpp"

namespace corvane::core {

struct ChildLimits {
  // Bytes of memory the child may take beyond what it holds once started (its address space and
  // its resident memory each); 0: no bound.
  std::uint64_t memory_bytes = 0;
  // Seconds after which a child still working is ended (wall clock, and its CPU time).
  unsigned seconds = 120;
  // Bytes of its answer read from the child; a child that hands back more is ended (Oversized).
  std::uint64_t answer_bytes = node_input_bound();
};

struct ChildResult {
  // Stopped: the server is shutting down, or the caller asked the work to stop (the child was
  // ended and reaped, or never started). Oversized: the answer passed `answer_bytes`.
  enum class End { Answered, NoProcess, Faulted, OutOfMemory, TimedOut, Stopped, Oversized };
  End end = End::Faulted;
  std::string answer;  // what the work returned, when Answered
};

// The work a child does: its whole input in, its answer out. std::bad_alloc out of it says that
// the child's memory ran out.
using IsolatedWork = std::string (*)(std::string_view input);

// Names a work for run_isolated. Called by a static initialiser of the file that runs the work,
// so that the executable started again knows the work by the same name; returns true.
bool register_isolated_work(std::string_view name, IsolatedWork work);

// Runs the work named `name` over `input` in a fresh process of this executable and waits for it
// (a blocking call, for the blocking pool). Before the child is started its CPU time is bounded,
// its core file is off and, where no sanitizer needs the address space, its address space is
// bounded by `memory_bytes` over a start allowance; at its entry, before it reads its input, it
// bounds its address space to what it has mapped plus `memory_bytes`, and the caller watches its
// resident memory from there. It dies with the thread that started it. What it writes to
// standard error is read here (to tell an allocator's complaint) and never reaches the server's
// log. OutOfMemory: the child ran out of its `memory_bytes`. Once `stop` is requested the child
// is ended and reaped, and the call returns Stopped: no child outlives the call.
ChildResult run_isolated(std::string_view name, std::string_view input, const ChildLimits& limits,
                         std::stop_token stop = {});

// The isolated-work mode. Every main of this project (the executable's and the test programs')
// calls it first: when `argv` asks for the mode it does the work and ends the process with its
// status; for any other arguments it returns at once, having done nothing.
void run_isolated_work_if_asked(int argc, char** argv);

// Ends every child still working and refuses new ones (at shut-down, so that no child outlives
// the server); their callers get Stopped.
void end_isolated_children();

}  // namespace corvane::core
