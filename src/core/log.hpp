#pragma once
// Structured log events. Every event has a level, an explicit target naming the code that raises
// it ("corvane_configs::watch") and ordered named fields, `message` first when there is one:
//
//   CORVANE_INFO("corvane_http_server", "listening", {"address", addr}, {"port", port});
//   CORVANE_WARN("corvane_cache", fmt::format("evicted {} entries", n));
//   CORVANE_LOG(corvane::log::Level::Debug, "corvane_db", {"rows", rows});  // no message
//
// The macros check the level and target against the installed filter first and only then evaluate
// the message and field expressions, so a disabled event costs a compare and builds nothing. Field
// values are listed in log_field.hpp. Fields are views into the call's arguments and must not
// outlive the statement. Before a logger is installed (log_setup.hpp) every event is dropped.

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "core/log_field.hpp"

namespace corvane::log {

namespace detail {
// The most verbose level the installed filter lets through; 0 before installation.
extern std::atomic<std::uint8_t> installed_max_level;
bool installed_may_enable(Level level, std::string_view target) noexcept;
void write_event(Level level, std::string_view target,
                 std::initializer_list<Field> fields) noexcept;
}  // namespace detail

// Whether an event at this level and target may pass the installed filter.
inline bool enabled(Level level, std::string_view target) noexcept {
  return static_cast<std::uint8_t>(level) <=
             detail::installed_max_level.load(std::memory_order_relaxed) &&
         detail::installed_may_enable(level, target);
}

// Raises an event without the macros; the fields are built whether or not it passes.
inline void emit(Level level, std::string_view target,
                 std::initializer_list<Field> fields) noexcept {
  if (enabled(level, target)) detail::write_event(level, target, fields);
}

// The entry for C libraries' log callbacks (libcurl debug output, libpq notices...): the record is
// judged by its own target and level and written with the target "log" and the fields "message"
// and "log.target". Never throws.
void bridge_record(std::string_view target, Level level, std::string_view message) noexcept;

}  // namespace corvane::log

// An event with the given fields, each written {"name", value}.
#define CORVANE_LOG(level, target, ...)                                                 \
  do {                                                                                  \
    const ::corvane::log::Level corvane_log_level_ = (level);                           \
    const ::std::string_view corvane_log_target_ = (target);                            \
    if (::corvane::log::enabled(corvane_log_level_, corvane_log_target_)) {             \
      ::corvane::log::detail::write_event(corvane_log_level_, corvane_log_target_,      \
                                          {__VA_ARGS__});                               \
    }                                                                                   \
  } while (false)

// An event whose first field is `message`, followed by the given fields.
#define CORVANE_TRACE(target, message, ...) \
  CORVANE_LOG(::corvane::log::Level::Trace, target, {"message", message} __VA_OPT__(, ) __VA_ARGS__)
#define CORVANE_DEBUG(target, message, ...) \
  CORVANE_LOG(::corvane::log::Level::Debug, target, {"message", message} __VA_OPT__(, ) __VA_ARGS__)
#define CORVANE_INFO(target, message, ...) \
  CORVANE_LOG(::corvane::log::Level::Info, target, {"message", message} __VA_OPT__(, ) __VA_ARGS__)
#define CORVANE_WARN(target, message, ...) \
  CORVANE_LOG(::corvane::log::Level::Warn, target, {"message", message} __VA_OPT__(, ) __VA_ARGS__)
#define CORVANE_ERROR(target, message, ...) \
  CORVANE_LOG(::corvane::log::Level::Error, target, {"message", message} __VA_OPT__(, ) __VA_ARGS__)
