#include "core/cron.hpp"

#include <array>
#include <charconv>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "core/unicode_text.hpp"

namespace corvane::cron {
namespace {

struct Name {
  std::string_view abbreviation;
  std::string_view full;
  unsigned value;
};

constexpr std::array<Name, 12> kMonths{{{"jan", "january", 1},
                                        {"feb", "february", 2},
                                        {"mar", "march", 3},
                                        {"apr", "april", 4},
                                        {"may", "may", 5},
                                        {"jun", "june", 6},
                                        {"jul", "july", 7},
                                        {"aug", "august", 8},
                                        {"sep", "september", 9},
                                        {"oct", "october", 10},
                                        {"nov", "november", 11},
                                        {"dec", "december", 12}}};

constexpr std::array<Name, 7> kDays{{{"mon", "monday", 1},
                                     {"tue", "tuesday", 2},
                                     {"wed", "wednesday", 3},
                                     {"thu", "thursday", 4},
                                     {"fri", "friday", 5},
                                     {"sat", "saturday", 6},
                                     {"sun", "sunday", 7}}};

struct FieldSpec {
  std::string_view name;
  unsigned min;
  unsigned max;
  std::span<const Name> names;
  bool question_mark = false;  // "?" stands for "*"
};

constexpr FieldSpec kSecond{"second", 0, 59, {}};
constexpr FieldSpec kMinute{"minute", 0, 59, {}};
constexpr FieldSpec kHour{"hour", 0, 23, {}};
constexpr FieldSpec kDayOfMonth{"day of month", 1, 31, {}, true};
constexpr FieldSpec kMonth{"month", 1, 12, kMonths};
constexpr FieldSpec kDayOfWeek{"day of week", 1, 7, kDays, true};


std::optional<unsigned> parse_number(std::string_view text) {
  if (text.empty() || text.size() > 9) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

using FieldResult = std::expected<unsigned, std::string>;

FieldResult parse_value(std::string_view text, const FieldSpec& field) {
  std::optional<unsigned> value = parse_number(text);
  if (!value) {
    for (const auto& name : field.names) {
      if (text::equals_ascii_nocase(text, name.abbreviation) ||
          text::equals_ascii_nocase(text, name.full)) {
        value = name.value;
        break;
      }
    }
  }
  if (!value) return std::unexpected(fmt::format("{}: invalid value '{}'", field.name, text));
  if (*value < field.min) {
    return std::unexpected(
        fmt::format("{}: {} is below the minimum {}", field.name, *value, field.min));
  }
  if (*value > field.max) {
    return std::unexpected(
        fmt::format("{}: {} is above the maximum {}", field.name, *value, field.max));
  }
  return *value;
}

// The bits one item of a list sets.
std::expected<std::uint64_t, std::string> parse_item(std::string_view item,
                                                     const FieldSpec& field) {
  if (item.empty()) return std::unexpected(fmt::format("{}: empty list item", field.name));
  std::string_view base = item;
  std::optional<unsigned> step;
  if (auto slash = item.find('/'); slash != std::string_view::npos) {
    base = item.substr(0, slash);
    const std::string_view step_text = item.substr(slash + 1);
    step = parse_number(step_text);
    if (!step) return std::unexpected(fmt::format("{}: invalid step '{}'", field.name, step_text));
    if (*step == 0)
      return std::unexpected(fmt::format("{}: a step of zero is not allowed", field.name));
  }
  unsigned first = field.min;
  unsigned last = field.max;
  if (base == "*" || (field.question_mark && base == "?")) {
    // The whole range of the field.
  } else if (auto dash = base.find('-'); dash != std::string_view::npos) {
    auto start = parse_value(base.substr(0, dash), field);
    if (!start) return std::unexpected(std::move(start.error()));
    auto end = parse_value(base.substr(dash + 1), field);
    if (!end) return std::unexpected(std::move(end.error()));
    if (*start > *end) {
      return std::unexpected(
          fmt::format("{}: range start {} is after its end {}", field.name, *start, *end));
    }
    first = *start;
    last = *end;
  } else {
    auto value = parse_value(base, field);
    if (!value) return std::unexpected(std::move(value.error()));
    first = *value;
    last = step ? field.max : *value;
  }
  std::uint64_t bits = 0;
  for (unsigned v = first; v <= last; v += step.value_or(1)) bits |= std::uint64_t{1} << v;
  return bits;
}

std::expected<std::uint64_t, std::string> parse_field(std::string_view text,
                                                      const FieldSpec& field) {
  std::uint64_t bits = 0;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t comma = text.find(',', pos);
    auto item = parse_item(
        text.substr(pos, comma == std::string_view::npos ? text.npos : comma - pos), field);
    if (!item) return item;
    bits |= *item;
    if (comma == std::string_view::npos) return bits;
    pos = comma + 1;
  }
}

}  // namespace

std::vector<std::string_view> split_fields(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t pos = 0;
  std::size_t start = std::string_view::npos;
  while (pos < text.size()) {
    const auto cp = text::decode_utf8_at(text, pos);
    const std::size_t length = cp ? cp->length : 1;
    const bool blank = cp && text::is_unicode_whitespace(cp->value);
    if (blank && start != std::string_view::npos) {
      fields.push_back(text.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (!blank && start == std::string_view::npos) {
      start = pos;
    }
    pos += length;
  }
  if (start != std::string_view::npos) fields.push_back(text.substr(start));
  return fields;
}

std::expected<Expression, std::string> parse(std::string_view text) {
  const auto fields = split_fields(text);
  if (fields.size() != 6)
    return std::unexpected(fmt::format("expected 6 fields, found {}", fields.size()));
  const FieldSpec* specs[] = {&kSecond, &kMinute, &kHour, &kDayOfMonth, &kMonth, &kDayOfWeek};
  std::array<std::uint64_t, 6> bits{};
  for (std::size_t i = 0; i < bits.size(); ++i) {
    auto field = parse_field(fields[i], *specs[i]);
    if (!field) return std::unexpected(std::move(field.error()));
    bits[i] = *field;
  }
  Expression e;
  e.seconds = bits[0];
  e.minutes = bits[1];
  e.hours = static_cast<std::uint32_t>(bits[2]);
  e.days_of_month = static_cast<std::uint32_t>(bits[3]);
  e.months = static_cast<std::uint16_t>(bits[4]);
  e.days_of_week = static_cast<std::uint8_t>(bits[5]);
  e.any_day_of_month = fields[3] == "*" || fields[3] == "?";
  e.any_day_of_week = fields[5] == "*" || fields[5] == "?";
  return e;
}

}  // namespace corvane::cron
