#include "core/logger.hpp"

#include <cerrno>
#include <mutex>

#include <unistd.h>

#include "core/log.hpp"
#include "core/log_format.hpp"

namespace corvane::log {
namespace {

// One lock for every line: a single write(2) is only atomic on a pipe up to PIPE_BUF bytes, and a
// short write must be finished before another thread's line starts.
std::mutex line_lock;

std::atomic<const Logger*> installed{nullptr};

}  // namespace

void write_line(int fd, std::string_view line) noexcept {
  std::lock_guard lock(line_lock);
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void write_stderr_line(std::string_view line) noexcept { write_line(STDERR_FILENO, line); }

Logger::Logger(Filter filter, Sink sink, Clock clock)
    : filter_(std::move(filter)),
      sink_(std::move(sink)),
      clock_(std::move(clock)),
      bridge_max_level_(filter_.max_level()) {}

void Logger::log(Level level, std::string_view target, std::span<const Field> fields) const {
  if (!filter_.enabled(level, target, fields)) return;
  sink_(format_log_line(clock_(), level, target, fields));
}

void Logger::log_record(std::string_view record_target, Level level,
                        std::string_view message) const {
  if (!allows(bridge_max_level_, level)) return;
  const Field fields[] = {{"message", message}, {"log.target", record_target}};
  if (!filter_.enabled(level, record_target, fields)) return;
  sink_(format_log_line(clock_(), level, "log", fields));
}

bool install_global_logger(std::unique_ptr<Logger> logger) noexcept {
  const Logger* expected = nullptr;
  const auto max_level = static_cast<std::uint8_t>(logger->filter().max_level());
  if (!installed.compare_exchange_strong(expected, logger.get(), std::memory_order_acq_rel)) {
    return false;
  }
  // Lives until the process ends: events may be raised from any thread up to exit.
  (void)logger.release();
  detail::installed_max_level.store(max_level, std::memory_order_release);
  return true;
}

const Logger* global_logger() noexcept { return installed.load(std::memory_order_acquire); }

namespace detail {

std::atomic<std::uint8_t> installed_max_level{0};

bool installed_may_enable(Level level, std::string_view target) noexcept {
  const Logger* logger = global_logger();
  return logger != nullptr && logger->may_enable(level, target);
}

void write_event(Level level, std::string_view target,
                 std::initializer_list<Field> fields) noexcept {
  const Logger* logger = global_logger();
  if (logger == nullptr) return;
  try {
    logger->log(level, target, std::span<const Field>(fields.begin(), fields.size()));
  } catch (...) {
    // Logging never fails its caller; the line is lost.
  }
}

}  // namespace detail

void bridge_record(std::string_view target, Level level, std::string_view message) noexcept {
  const Logger* logger = global_logger();
  if (logger == nullptr) return;
  try {
    logger->log_record(target, level, message);
  } catch (...) {
    // A library callback must not see an exception; the record is lost.
  }
}

}  // namespace corvane::log
