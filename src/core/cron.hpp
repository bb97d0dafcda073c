#pragma once
// Cron expressions of six fields, seconds first: second, minute, hour, day of month, month and
// day of week. Schedules are written with five fields (minute first); their check puts a seconds
// field of 0 in front and parses the result here, and the scheduler evaluates the same parse.
//
// Each field is a list of items separated by ","; an item is "*", a number, a name (months and
// days of week only, in any letter case: JAN..DEC or January.., MON..SUN or Monday..) or a range
// "a-b", optionally followed by "/step" (a step from the item's start up to the field's end when
// the item is a single value). "?" stands for "*" in the two day fields. Bounds: seconds and
// minutes 0-59, hours 0-23, day of month 1-31, month 1-12, day of week 1-7 with 1 = Monday and
// 7 = Sunday (ISO 8601 numbering, so 1-5 are the working days). A step of zero, a value outside
// its field's bounds and a range whose start lies after its end are refused.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::cron {

// The values each field matches, as bit sets: bit v is set when the value v matches.
struct Expression {
  std::uint64_t seconds = 0;        // bits 0-59
  std::uint64_t minutes = 0;        // bits 0-59
  std::uint32_t hours = 0;          // bits 0-23
  std::uint32_t days_of_month = 0;  // bits 1-31
  std::uint16_t months = 0;         // bits 1-12
  std::uint8_t days_of_week = 0;    // bits 1-7, 1 = Monday
  // Whether a day field was written as "*" or "?": the other day field alone then restricts the
  // days (when both are restricted, a day matches when either matches).
  bool any_day_of_month = false;
  bool any_day_of_week = false;

  friend bool operator==(const Expression&, const Expression&) = default;
};

// The fields of a cron text: the maximal runs of characters that are not Unicode white space.
std::vector<std::string_view> split_fields(std::string_view text);

// Parses six fields, seconds first. The error describes the fault, naming the field: for example
// "day of week: 0 is below the minimum 1".
std::expected<Expression, std::string> parse(std::string_view text);

}  // namespace corvane::cron
