#pragma once
// Work over hostile bytes done by a library that no in-process guard can contain (it reads out of
// bounds, or allocates as the file says): it runs in a forked child that hands back its answer
// as text, so that a fault, a loop or a runaway allocation ends only the child.

#include <cstdint>
#include <functional>
#include <string>

namespace corvane::transform_formats {

struct ChildLimits {
  // Bytes of address space the child may map, and of memory it may make resident, beyond what it
  // had at the fork; 0: no bound.
  std::uint64_t memory_bytes = 0;
  // Seconds after which a child still working is ended.
  unsigned seconds = 120;
};

struct ChildResult {
  enum class End { Answered, NoProcess, Faulted, OutOfMemory };
  End end = End::Faulted;
  std::string answer;  // what `work` returned, when Answered
};

// Runs `work` in a child of this process and waits for it. The child touches nothing but its own
// allocations and its pipes; what it writes to standard error is read here and never reaches the
// server's log. OutOfMemory: the child ran out of its `memory_bytes` (a std::bad_alloc, or an
// allocator that said so and aborted).
ChildResult run_in_child(const std::function<std::string()>& work, const ChildLimits& limits);

}  // namespace corvane::transform_formats
