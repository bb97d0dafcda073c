#pragma once
// The filter and the line writer joined into one object. The process has one installed instance
// (see log.hpp); tests build their own with a capturing sink and a fixed clock.

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "core/log_field.hpp"
#include "core/log_filter.hpp"

namespace corvane::log {

// Writes one line to fd 2 (see write_line).
void write_stderr_line(std::string_view line) noexcept;

// Writes one line to fd in a single write(2) while holding the process's line lock, so lines of
// concurrent threads never interleave, not even lines longer than a pipe's atomic write size.
// Failures are ignored: the line is lost and the caller goes on.
void write_line(int fd, std::string_view line) noexcept;

class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  explicit Logger(Filter filter, Sink sink = write_stderr_line,
                  Clock clock = [] { return std::chrono::system_clock::now(); });

  const Filter& filter() const noexcept { return filter_; }

  // The cheap check made before any field is built.
  bool may_enable(Level level, std::string_view target) const noexcept {
    return filter_.may_enable(level, target);
  }

  // Filters the event with its fields and writes the line when it passes.
  void log(Level level, std::string_view target, std::span<const Field> fields) const;

  // A record of a library: judged on its own target and level (never past the bridge's maximum
  // level), written with the target "log" and the fields "message" and "log.target".
  void log_record(std::string_view record_target, Level level, std::string_view message) const;

 private:
  Filter filter_;
  Sink sink_;
  Clock clock_;
  LevelFilter bridge_max_level_;
};

// Makes the logger the process-wide one for the rest of the process. Fails, leaving the installed
// one in place, when one is installed already.
bool install_global_logger(std::unique_ptr<Logger> logger) noexcept;

// The installed logger, or null before installation.
const Logger* global_logger() noexcept;

}  // namespace corvane::log
