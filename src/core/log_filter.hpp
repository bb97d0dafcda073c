#pragma once
// Which events pass: a list of directives, each naming a target prefix, optionally narrowed to a
// span or to field values, and the most verbose level it lets through.
//
// Directive syntax (entries separated by ","; commas inside "[...]" belong to the entry, blanks
// around an entry are ignored and empty entries are dropped):
//
//   warn                          every target, up to WARN (level words are trace, debug, info,
//                                 warn, error and off, in any case)
//   corvane_http                  targets starting with "corvane_http", every level
//   corvane_http=debug            targets starting with "corvane_http", up to DEBUG
//   corvane_http[{org=acme}]=debug     ... and only events whose field org is "acme"
//   corvane_http[{org,user="a b"}]=off ... events that have a field org and a field user "a b"
//   [request]=trace               events inside a span named "request"
//
// A field value is compared with the field's plain text (text unquoted, numbers and booleans as
// written); a field named without a value only has to be present. The engine keeps no log spans,
// so a directive narrowed to a span never matches an event.
//
// The most specific directive that matches an event decides: the longest target first, then one
// narrowed to a span, then the one naming more fields; among equals the later entry wins. An event
// that no directive matches does not pass, so a filter without directives lets nothing through.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/log_field.hpp"

namespace corvane::log {

struct FieldMatch {
  std::string name;
  std::optional<std::string> value;  // absent: the field only has to be present
};

struct Directive {
  std::string target;               // prefix of the event's target; empty matches every target
  std::optional<std::string> span;  // events inside this span only
  std::vector<FieldMatch> fields;
  LevelFilter level = LevelFilter::Trace;
};

// A level word of a directive: trace, debug, info, warn, error or off, in any case.
std::optional<LevelFilter> parse_level_filter(std::string_view word) noexcept;

// One entry, without surrounding blanks; the error names the entry.
std::expected<Directive, std::string> parse_directive(std::string_view entry);

class Filter {
 public:
  Filter() = default;  // no directives: nothing passes
  explicit Filter(std::vector<Directive> directives);

  // A single directive applying one level to every target.
  static Filter of_level(LevelFilter level);

  // Every entry of a filter text; fails on the first entry that does not parse.
  static std::expected<Filter, std::string> parse(std::string_view text);

  // Whether an event at this level and target may pass, before its fields are known. Exact unless
  // a field-narrowed directive matches the target; then enabled() with the fields decides.
  bool may_enable(Level level, std::string_view target) const noexcept;

  // The decision for an event with its recorded fields.
  bool enabled(Level level, std::string_view target, std::span<const Field> fields) const;

  // The most verbose level any directive lets through.
  LevelFilter max_level() const noexcept { return max_level_; }

  // The directives, most specific first.
  const std::vector<Directive>& directives() const noexcept { return directives_; }

 private:
  std::vector<Directive> directives_;
  LevelFilter max_level_ = LevelFilter::Off;
};

}  // namespace corvane::log
