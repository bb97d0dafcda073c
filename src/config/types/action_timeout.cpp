/*
 * Turns an action's `timeout` setting into a limit in milliseconds and the text shown with it.
 * action_timeout asks lookup_total_limit first; only when that gives nothing does it read the
 * setting by its JSON kind, ending at 45 seconds for a value no branch accepts.
 */
#include "config/types/action_timeout.hpp"

#include <algorithm>
#include <cstdint>

#include "config/types/action.hpp"

namespace corvane::config {

std::optional<TextDuration> lookup_total_limit(const Action& action) {
  if (!action.lookup || !action.timeout) return std::nullopt;
  auto total = parse_delay(*action.timeout);
  if (!total) return std::nullopt;
  return *total;
}

ActionTimeout action_timeout(const Action& action) {
  using std::chrono::milliseconds;
  const ActionTimeout fallback{milliseconds(45000), "45000ms"};
  if (auto total = lookup_total_limit(action)) {
    // Capped before the cast to signed, with room left to multiply by 1000: the largest limit is
    // 9223372036854775 ms. The text is made from the uncapped total.
    const auto ms = std::min<std::uint64_t>(total->whole_millis(), INT64_MAX / 1000);
    return {milliseconds(static_cast<std::int64_t>(ms)), format_duration(*total)};
  }
  if (!action.timeout) return fallback;
  const auto& v = *action.timeout;
  if (v.is_uint64()) {
    auto ms = std::min<std::uint64_t>(v.get_uint64(), INT64_MAX);
    return {milliseconds(static_cast<std::int64_t>(ms)), std::to_string(v.get_uint64()) + "ms"};
  }
  // Boost.JSON keeps signed and unsigned integers as separate kinds, so 5000 can arrive as either;
  // both give 5000 ms and "5000ms". A negative number drops through to the fallback.
  if (v.is_int64() && v.get_int64() >= 0)
    return {milliseconds(v.get_int64()), std::to_string(v.get_int64()) + "ms"};
  if (v.is_string()) {
    std::string text(v.get_string());
    auto d = parse_duration(text, DurationGrammar{});
    auto ms = d ? std::min<std::uint64_t>(d->whole_millis(), INT64_MAX / 1000) : 45000;
    return {milliseconds(static_cast<std::int64_t>(ms)), text};
  }
  return fallback;
}

}  // namespace corvane::config
