/*
 * Reads and checks the text settings of a schedule and documents the Schedule record. A reader
 * function hands a visitor to the deserializer, the visitor passes the text to a check, and the
 * check returns either the normalized value or a message that becomes the read error. The checks
 * take plain text and know nothing of the deserializer, so they can also be called directly.
 */
#include "config/types/schedule.hpp"

#include <fmt/format.h>

#include "core/cron.hpp"
#include "core/time_zone_names.hpp"
#include "core/unicode_text.hpp"

namespace corvane::config {
namespace {

// A text value put through one of the checks; the check's message becomes the value's error, so
// each source places it at the value (YAML text with its path and position).
template <class Out, class Check>
class CheckedTextVisitor final : public Visitor {
 public:
  // `out` is held by reference and must outlive the visitor; the readers below use it within a
  // single call.
  CheckedTextVisitor(Out& out, Check check) : out_(out), check_(check) {}
  std::string expecting() const override { return "a string"; }
  Status visit_str(std::string_view v) override {
    auto checked = check_(v);
    // Returns before `out_` is assigned, so a rejected value leaves the target as it was.
    if (!checked) return fail(std::move(checked.error()));
    out_ = std::move(*checked);
    return {};
  }

 private:
  Out& out_;
  Check check_;
};

// Adds the absent case to the timezone check: none and unit both clear the target, and a present
// value goes on to CheckedTextVisitor.
class OptionalTimezoneVisitor final : public Visitor {
 public:
  explicit OptionalTimezoneVisitor(std::optional<std::string>& out) : out_(out) {}
  std::string expecting() const override { return "option"; }
  Status visit_none() override {
    out_.reset();
    return {};
  }
  Status visit_unit() override { return visit_none(); }
  Status visit_some(Deserializer& d) override {
    // Out is deduced as the optional string itself, which matches the check's result type, so a
    // blank text can clear the target too.
    CheckedTextVisitor v(out_, check_schedule_timezone);
    return d.read_str(v);
  }

 private:
  std::optional<std::string>& out_;
};

}  // namespace

// Accepts exactly five fields and returns them trimmed: " 0 9 * * * " becomes "0 9 * * *".
std::expected<std::string, std::string> check_schedule_cron(std::string_view text) {
  const std::string_view trimmed = text::trim_unicode_whitespace(text);
  const std::size_t fields = cron::split_fields(trimmed).size();
  // The count is tested before parsing so that an expression with a seconds field, such as "0 0 9
  // * * *", is reported as having 6 fields instead of reaching the parser with a seventh.
  if (fields != 5) {
    return std::unexpected(fmt::format(
        "Cron expression must be 5 fields (minute-level granularity). Got {} fields: '{}'", fields,
        trimmed));
  }
  // A seconds field of 0 is put in front for the parser, turning "0 9 * * *" into "0 0 9 * * *".
  // It serves this check only and is not part of the returned text.
  if (auto parsed = cron::parse("0 " + std::string(trimmed)); !parsed) {
    return std::unexpected(
        fmt::format("Invalid cron expression '{}': {}", trimmed, parsed.error()));
  }
  // Copied into a new string because `trimmed` is only a view into the caller's text.
  return std::string(trimmed);
}

std::expected<std::optional<std::string>, std::string> check_schedule_timezone(
    std::string_view text) {
  const std::string_view trimmed = text::trim_unicode_whitespace(text);
  // Blank text succeeds with an empty optional, the same result as leaving the key out. The outer
  // expected tells success from failure, the inner optional whether a zone was named.
  if (trimmed.empty()) return std::optional<std::string>{};
  if (!time_zone::is_known_name(trimmed)) {
    return std::unexpected(fmt::format(
        "Invalid timezone '{}'. Use an IANA timezone name like 'UTC' or 'America/New_York'.",
        trimmed));
  }
  return std::optional<std::string>(std::string(trimmed));
}

Status read_schedule_cron(Deserializer& d, std::string& out) {
  CheckedTextVisitor v(out, check_schedule_cron);
  return d.read_str(v);
}

Status read_schedule_timezone(Deserializer& d, std::optional<std::string>& out) {
  OptionalTimezoneVisitor v(out);
  return d.read_option(v);
}

// Keys of the run-time settings, and any other, are passed over.
namespace {

// The example's cron means minute 0 of hour 9 on every day, in UTC because it names no `timezone`.
constexpr std::string_view kScheduleDoc = R"md(Schedule configuration for automatic interface execution.

Defines when and how an interface is executed automatically by the scheduler.

## Example
```yaml
interfaces:
  daily_report:
    method: POST
    actions:
      - name: Report
        http:
          url: https://reports.example.com/daily
    # The schedule block enables automatic execution
    schedule:
      cron: "0 9 * * *"            # Required: minute hour day month weekday
      enabled: true
      max_attempts: 3               # Optional, default 1
      retry_backoff_seconds: 60     # Optional, default 60
      retry_backoff_multiplier: 2.0 # Optional, default 2.0
      max_backoff_seconds: 3600     # Optional, default 3600
```)md";

// Defaults for the retry settings appear only in the example above, and the one for `timezone` in
// its entry here; both are prose to be kept in step with the code that applies them.
constexpr std::pair<std::string_view, std::string_view> kScheduleFieldDocs[] = {
    {"cron", "Cron expression in 5-field format (minute hour day month weekday)"},
    {"enabled", "Whether the schedule is enabled"},
    {"max_attempts", "Maximum retry attempts when a run fails"},
    {"retry_backoff_seconds", "Initial retry backoff in seconds"},
    {"retry_backoff_multiplier", "Exponential backoff multiplier"},
    {"max_backoff_seconds", "Maximum retry backoff in seconds"},
    {"timezone", R"md(IANA time zone the cron expression is interpreted in (e.g. "America/New_York");
UTC when absent)md"},
};

}  // namespace

CORVANE_RECORD_INFO(Schedule,
                    SCHEDULE_FIELDS, .skip_unknown().doc(kScheduleDoc).docs(kScheduleFieldDocs))

}  // namespace corvane::config
