#include "core/log_throttle.hpp"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

namespace corvane::log {

bool Throttle::admit(Clock::time_point now, std::uint64_t& held) noexcept {
  const Clock::rep at = now.time_since_epoch().count();
  Clock::rep next = next_.load(std::memory_order_relaxed);
  // Of the events due at once after a period, the one that moves the next time on is written.
  if (at >= next && next_.compare_exchange_strong(next, at + period_.count(),
                                                  std::memory_order_relaxed)) {
    held = held_.exchange(0, std::memory_order_relaxed);
    return true;
  }
  held_.fetch_add(1, std::memory_order_relaxed);
  return false;
}

namespace {

// A site by its file, line and column; the file names are compared as texts, since one header's
// name may have several copies across translation units.
struct SiteKey {
  const char* file;
  std::uint_least32_t line;
  std::uint_least32_t column;
  unsigned event;
  bool operator<(const SiteKey& other) const {
    if (line != other.line) return line < other.line;
    if (event != other.event) return event < other.event;
    if (column != other.column) return column < other.column;
    return std::strcmp(file, other.file) < 0;
  }
};

}  // namespace

Throttle& throttle_at(const std::source_location& site, unsigned event) {
  static std::mutex lock;
  // Lives until the process ends: events may be raised from any thread up to exit.
  static auto* sites = new std::map<SiteKey, std::unique_ptr<Throttle>>();
  std::lock_guard guard(lock);
  auto& slot = (*sites)[SiteKey{site.file_name(), site.line(), site.column(), event}];
  if (!slot) slot = std::make_unique<Throttle>();
  return *slot;
}

}  // namespace corvane::log
