#include "scheduler/cron_schedule.hpp"

#include <algorithm>
#include <bit>

#include <date/date.h>
#include <date/tz.h>

namespace corvane::scheduler {
namespace {

using namespace std::chrono_literals;
using date::local_days;
using date::local_seconds;

constexpr std::uint32_t kEveryHour = (1u << 24) - 1;
// Further than any daylight-saving shift: how far back the walk starts when a change is near.
constexpr std::chrono::seconds kShiftReach = 3h;

// The lowest set bit at or above `from`, or -1.
int next_bit(std::uint64_t bits, int from) {
  if (from > 63) return -1;
  const std::uint64_t rest = bits >> from;
  return rest == 0 ? -1 : from + std::countr_zero(rest);
}

bool day_matches(const cron::Expression& e, const date::year_month_day& ymd,
                 const local_days day) {
  const bool dom = (e.days_of_month >> static_cast<unsigned>(ymd.day())) & 1u;
  const bool dow = (e.days_of_week >> date::weekday(day).iso_encoding()) & 1u;
  if (e.any_day_of_month && e.any_day_of_week) return true;
  if (e.any_day_of_month) return dow;
  if (e.any_day_of_week) return dom;
  return dom || dow;
}

// The first local time strictly after `after` that the fields select.
std::optional<local_seconds> next_local_match(const cron::Expression& e, local_seconds after) {
  local_seconds t = after + 1s;
  const local_seconds horizon = after + date::days(366 * 30);
  while (t <= horizon) {
    const local_days day = date::floor<date::days>(t);
    const date::year_month_day ymd(day);
    if (!((e.months >> static_cast<unsigned>(ymd.month())) & 1u)) {
      const date::year_month first_of_next = date::year_month(ymd.year(), ymd.month()) +
                                             date::months(1);
      t = local_days(first_of_next / 1);
      continue;
    }
    if (!day_matches(e, ymd, day)) {
      t = day + date::days(1);
      continue;
    }
    const auto since_midnight = std::chrono::duration_cast<std::chrono::seconds>(t - day).count();
    const int h = static_cast<int>(since_midnight / 3600);
    const int m = static_cast<int>(since_midnight / 60 % 60);
    const int s = static_cast<int>(since_midnight % 60);
    const int hour = next_bit(e.hours, h);
    if (hour < 0 || hour > 23) {
      t = day + date::days(1);
      continue;
    }
    if (hour > h) {
      t = day + std::chrono::hours(hour);
      continue;
    }
    const int minute = next_bit(e.minutes, m);
    if (minute < 0 || minute > 59) {
      t = day + std::chrono::hours(h + 1);
      continue;
    }
    if (minute > m) {
      t = day + std::chrono::hours(h) + std::chrono::minutes(minute);
      continue;
    }
    const int second = next_bit(e.seconds, s);
    if (second < 0 || second > 59) {
      t = day + std::chrono::hours(h) + std::chrono::minutes(m + 1);
      continue;
    }
    return day + std::chrono::hours(h) + std::chrono::minutes(m) + std::chrono::seconds(second);
  }
  return std::nullopt;
}

std::chrono::sys_seconds to_sys(local_seconds local, std::chrono::seconds offset) {
  return std::chrono::sys_seconds(local.time_since_epoch() - offset);
}

}  // namespace

const date::time_zone* zone_or_utc(std::optional<std::string_view> name) {
  if (name) {
    try {
      return date::locate_zone(std::string(*name));
    } catch (const std::exception&) {
      // an unknown name runs in UTC
    }
  }
  static const date::time_zone* const utc = date::locate_zone("UTC");
  return utc;
}

std::optional<std::chrono::sys_seconds> next_due(const cron::Expression& expression,
                                                 const date::time_zone* zone,
                                                 std::chrono::sys_seconds after) {
  const bool every_hour = (expression.hours & kEveryHour) == kEveryHour;
  const date::sys_info now_info = zone->get_info(after);
  local_seconds walk(after.time_since_epoch() + now_info.offset);
  // Local times up to a shift before now come again after a clock that falls back soon.
  if (every_hour && now_info.end - after <= kShiftReach) walk -= kShiftReach;

  std::optional<std::chrono::sys_seconds> best;
  auto keep = [&best](std::chrono::sys_seconds at) {
    if (!best || at < *best) best = at;
  };
  // Each local time maps to its instants in order, and a later local time never maps before the
  // first instant of an earlier one: the walk ends at the first local time whose first instant
  // that counts lies after `after`.
  for (;;) {
    const auto local = next_local_match(expression, walk);
    if (!local) return best;
    walk = *local;
    const date::local_info info = zone->get_info(*local);
    switch (info.result) {
      case date::local_info::unique: {
        const auto at = to_sys(*local, info.first.offset);
        if (at > after) {
          keep(at);
          return best;
        }
        break;
      }
      case date::local_info::nonexistent: {
        if (every_hour) break;
        const auto at = info.first.end;  // the first instant after the gap
        if (at > after) {
          keep(at);
          return best;
        }
        break;
      }
      case date::local_info::ambiguous: {
        const auto first = to_sys(*local, info.first.offset);
        if (first > after) {
          keep(first);
          return best;
        }
        const auto second = to_sys(*local, info.second.offset);
        if (every_hour && second > after) keep(second);
        break;
      }
    }
  }
}

}  // namespace corvane::scheduler
