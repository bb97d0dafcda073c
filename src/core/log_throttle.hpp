#pragma once
// Events that every request raises while something they all need is failing (the control plane
// down, a store refusing) are written once per period per call site: the first of a period as it
// is, with the number held back since the line before it in the field "suppressed", the others
// only counted. A burst of a thousand requests writes one line that still carries its cause.
//
//   CORVANE_WARN_THROTTLED("corvane_gateway", "WS auth query failed", {"error", text});
//
// A function that raises such an event on behalf of many callers takes the caller's
// std::source_location and asks `throttle_at` for that site's throttle, so that each caller is
// throttled on its own.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <source_location>

#include "core/log.hpp"

namespace corvane::log {

inline constexpr std::chrono::seconds kThrottlePeriod{10};

class Throttle {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Throttle(Clock::duration period = kThrottlePeriod) noexcept : period_(period) {}

  // Whether the event due at `now` is written; when it is, `held` is how many were held back since
  // the last one written.
  bool admit(Clock::time_point now, std::uint64_t& held) noexcept;
  bool admit(std::uint64_t& held) noexcept { return admit(Clock::now(), held); }

 private:
  Clock::duration period_;
  // When the next event may be written, in ticks of the clock; the first always is.
  std::atomic<Clock::rep> next_{std::numeric_limits<Clock::rep>::min()};
  std::atomic<std::uint64_t> held_{0};
};

// The throttle of one call site (and of one of its events, `event`, where a site raises several
// kinds), made on its first use and kept for the life of the process.
Throttle& throttle_at(const std::source_location& site, unsigned event = 0);

}  // namespace corvane::log

// An event of the given level whose first field is `message`, throttled at its call site; the
// event that is written carries {"suppressed", n} after the given fields.
#define CORVANE_LOG_THROTTLED(level, target, message, ...)                                   \
  do {                                                                                       \
    const ::corvane::log::Level corvane_log_level_ = (level);                                \
    const ::std::string_view corvane_log_target_ = (target);                                 \
    static ::corvane::log::Throttle corvane_log_throttle_;                                   \
    ::std::uint64_t corvane_log_held_ = 0;                                                   \
    if (::corvane::log::enabled(corvane_log_level_, corvane_log_target_) &&                  \
        corvane_log_throttle_.admit(corvane_log_held_)) {                                    \
      ::corvane::log::detail::write_event(                                                   \
          corvane_log_level_, corvane_log_target_,                                           \
          {{"message", message} __VA_OPT__(, ) __VA_ARGS__, {"suppressed", corvane_log_held_}}); \
    }                                                                                        \
  } while (false)

#define CORVANE_WARN_THROTTLED(target, message, ...) \
  CORVANE_LOG_THROTTLED(::corvane::log::Level::Warn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define CORVANE_ERROR_THROTTLED(target, message, ...) \
  CORVANE_LOG_THROTTLED(::corvane::log::Level::Error, target, message __VA_OPT__(, ) __VA_ARGS__)
