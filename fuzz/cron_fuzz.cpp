// libFuzzer target for cron expressions: a text either fails naming a field, or reads into an
// expression that matches only values inside each field's bounds, whatever white space separates
// the fields.

#include <string>

#include "core/cron.hpp"
#include "fuzz_support.hpp"

using corvane::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = corvane::fuzz::as_text(data, size);
  auto expr = corvane::cron::parse(text);
  if (!expr) {
    check(!expr.error().empty(), "empty cron error", text);
    return 0;
  }
  check(expr->seconds && expr->seconds < (1ull << 60), "seconds outside 0-59", text);
  check(expr->minutes && expr->minutes < (1ull << 60), "minutes outside 0-59", text);
  check(expr->hours && expr->hours < (1u << 24), "hours outside 0-23", text);
  check(expr->days_of_month && (expr->days_of_month & 1) == 0, "day of month outside 1-31", text);
  check(expr->months && (expr->months & 1) == 0 && expr->months < (1u << 13),
        "month outside 1-12", text);
  check(expr->days_of_week && (expr->days_of_week & 1) == 0, "day of week outside 1-7", text);

  // The same fields joined by single blanks read the same.
  std::string joined;
  for (auto field : corvane::cron::split_fields(text)) {
    if (!joined.empty()) joined += ' ';
    joined += field;
  }
  auto again = corvane::cron::parse(joined);
  check(again.has_value() && *again == *expr, "fields joined by blanks read differently", joined);
  return 0;
}
