#pragma once
// When a cron expression is next due, in the IANA time zone it is read in.
//
// The expression's fields name local (wall-clock) times of the zone. Around daylight-saving
// changes a local time can be missing (clocks spring forward) or occur twice (clocks fall back);
// the rule is:
//   - an expression whose hour field selects every hour ("*") follows real time: a local time
//     that does not exist is not due, and a local time that occurs twice is due both times;
//   - any other expression (a fixed hour, a list, a range or a step of hours) is due once a day
//     as written: a local time that occurs twice is due at its first occurrence only, and a local
//     time that does not exist is due at the first instant after the gap (02:30 on the day
//     Berlin springs from 02:00 to 03:00 is due at 03:00).
// So "30 2 * * *" runs exactly once on both change days, and "*/15 * * * *" runs every real
// quarter of an hour.

#include <chrono>
#include <optional>
#include <string_view>

#include "core/cron.hpp"

namespace date {
class time_zone;
}

namespace corvane::scheduler {

// The zone of that exact IANA name; UTC when there is none or the name is unknown.
const date::time_zone* zone_or_utc(std::optional<std::string_view> name);

// The first instant strictly after `after` at which the expression is due in `zone`; none when it
// is never due within the next 30 years (say, the 30th of February).
std::optional<std::chrono::sys_seconds> next_due(const cron::Expression& expression,
                                                 const date::time_zone* zone,
                                                 std::chrono::sys_seconds after);

}  // namespace corvane::scheduler
