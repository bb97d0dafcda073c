#pragma once
// Stops at start-up: log why the engine cannot start, then end the process with status 1.
// The process ends at once after flushing the standard streams; no destructors run, so threads
// that are still going cannot trip over torn-down globals.

#include <string_view>

namespace corvane {

// ERROR "cannot start: " + text, target "corvane_agent::arguments"; exit status 1. A message
// longer than the log writes whole carries the text whole in the field `error`.
[[noreturn]] void fail_start(std::string_view text);

// A file of the configuration directory failed to load (text: its path, ": " and the error):
// first the reminder that every file there is loaded as a configuration, with `hint` (when not
// empty) in its field `hint` after it, then as fail_start.
[[noreturn]] void fail_config_file(std::string_view text, std::string_view hint = {});

}  // namespace corvane
