#pragma once
// One execution of a code action in the embedded JavaScript engine: a fresh runtime and context
// with the script environment installed, the payload handed in as one JSON text, the script run
// once or once per item under its deadline and memory ceiling, promise jobs and timers drained,
// and the result read back as one JSON text. What it writes with `console` goes to the log
// (console_log.hpp), named by the interface and the action of `meta`. Synchronous and CPU-bound: callers run it on the
// blocking pool under a CPU-pool permit.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace corvane::script {

struct ScriptRun {
  std::string source;
  bool each_item = false;
  boost::json::value items;
  boost::json::value actions;
  boost::json::value meta;
  std::uint64_t timeout_ms = 300'000;
  // How long the run waited for a thread before it started: it counts against timeout_ms.
  std::chrono::steady_clock::duration queued{};
  // Heap ceiling of the engine runtime in bytes; 0 sets none.
  std::uint64_t memory_bytes = 268'435'456;
};

// The script's value, or the error text the action fails with.
std::expected<boost::json::value, std::string> run_script_embedded(ScriptRun run);

// Where a script failed, as its error text ends: " at line L, column C" (or " at line L" when
// the engine gives no column) of the innermost place of `source` that the engine's `stack` of the
// error names, in the script's own lines and characters (from 1); empty when it names none.
std::string script_place(std::string_view stack, std::string_view source);

// "the script did not finish within {timeout_ms}ms".
std::string script_timeout_text(std::uint64_t timeout_ms);

// The stack the engine may use before a deep recursion becomes a script error; the threads that
// run scripts have 8 MiB.
inline constexpr std::size_t kScriptStackBytes = 4 * 1024 * 1024;

// Time limits beyond this count as none: a steady-clock instant holds about 292 years.
inline constexpr std::uint64_t kLongestLimitMs = 100ULL * 365 * 24 * 3600 * 1000;

}  // namespace corvane::script
