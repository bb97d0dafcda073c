/*
 * Turns filter text into directives and decides with them which events pass. Filter::parse cuts
 * the text into entries, parse_directive reads each one, and parse_narrowing and parse_fields take
 * the part in square brackets; the first error ends the parse and is handed back as text. The
 * Filter constructor then sorts the directives, and both may_enable and enabled depend on that
 * order, since they walk the list from the front and stop at the first directive that decides.
 */
#include "core/log_filter.hpp"

#include <algorithm>
#include <numeric>
#include <tuple>

#include "core/unicode_text.hpp"

namespace corvane::log {
namespace {

// Characters that carry syntax or cannot be part of a name.
bool is_name_char(char c) {
  return !text::is_ascii_whitespace(c) && c != '[' && c != ']' && c != '{' && c != '}' &&
         c != '=' && c != ',' && c != '"';
}

// True for an empty text as well, which the callers rely on: "[request]=trace" has an empty target
// and "[{org}]" an empty span name.
bool is_name(std::string_view s) { return std::all_of(s.begin(), s.end(), is_name_char); }

std::unexpected<std::string> invalid(std::string_view entry, std::string_view why) {
  return std::unexpected("invalid log directive '" + std::string(entry) + "': " + std::string(why));
}

// "{a=1,b,c=\"x y\"}" without its braces.
std::expected<std::vector<FieldMatch>, std::string> parse_fields(std::string_view entry,
                                                                 std::string_view body) {
  // Each turn takes one matcher and the comma after it, so a comma promises another matcher:
  // "{a,}" and "{}" both end in "empty field matcher".
  std::vector<FieldMatch> fields;
  while (true) {
    body = text::trim_ascii_whitespace(body);
    if (body.empty()) return invalid(entry, "empty field matcher");
    std::size_t i = 0;
    while (i < body.size() && is_name_char(body[i])) ++i;
    FieldMatch m{std::string(body.substr(0, i)), std::nullopt};
    if (m.name.empty()) return invalid(entry, "field matcher without a name");
    body = text::trim_ascii_whitespace(body.substr(i));
    if (!body.empty() && body.front() == '=') {
      body = text::trim_ascii_whitespace(body.substr(1));
      if (!body.empty() && body.front() == '"') {
        // The value runs to the next quote and there is no escape for a quote inside it. It is
        // kept untrimmed and may be empty, so a="" asks for an empty text, while a bare a= is an
        // error.
        auto close = body.find('"', 1);
        if (close == std::string_view::npos) return invalid(entry, "unclosed quote");
        m.value = std::string(body.substr(1, close - 1));
        body = text::trim_ascii_whitespace(body.substr(close + 1));
      } else {
        std::size_t j = 0;
        while (j < body.size() && is_name_char(body[j])) ++j;
        if (j == 0) return invalid(entry, "field matcher without a value");
        m.value = std::string(body.substr(0, j));
        body = text::trim_ascii_whitespace(body.substr(j));
      }
    }
    fields.push_back(std::move(m));
    if (body.empty()) return fields;
    // A bare value stops at the first blank: for "a=x y" the value is "x" and the "y" left over is
    // refused here.
    if (body.front() != ',') return invalid(entry, "unexpected text in field matcher");
    body.remove_prefix(1);
  }
}

// "name{fields}" inside the square brackets.
std::expected<void, std::string> parse_narrowing(std::string_view entry, std::string_view body,
                                                 Directive& d) {
  body = text::trim_ascii_whitespace(body);
  auto brace = body.find('{');
  std::string_view span = text::trim_ascii_whitespace(body.substr(0, brace));
  if (!is_name(span)) return invalid(entry, "bad span name");
  // An empty name must leave the span unset, because a directive with a span is skipped by both
  // may_enable and enabled.
  if (!span.empty()) d.span = std::string(span);
  if (brace == std::string_view::npos) return {};
  std::string_view rest = body.substr(brace + 1);
  // The closing brace has to be the last character, so text after it, as in "{org}x", is refused
  // too.
  if (rest.empty() || rest.back() != '}') return invalid(entry, "unclosed field matcher");
  rest.remove_suffix(1);
  auto fields = parse_fields(entry, rest);
  if (!fields) return std::unexpected(std::move(fields.error()));
  d.fields = std::move(*fields);
  return {};
}

// Sort key: larger is more specific.
auto specificity(const Directive& d) {
  // Tuples compare from left to right: a longer target outranks any span or number of fields, and
  // the field count matters only when the first two are equal.
  return std::make_tuple(d.target.size(), d.span.has_value(), d.fields.size());
}

bool target_matches(const Directive& d, std::string_view target) {
  // A plain prefix test that knows no name boundaries: "corvane_http" also matches
  // "corvane_http_server".
  return target.starts_with(d.target);
}

const FieldValue* find_field(std::span<const Field> fields, std::string_view name) {
  // The last recording of a name is the value that is written.
  for (auto it = fields.rbegin(); it != fields.rend(); ++it) {
    if (it->name == name) return &it->value;
  }
  return nullptr;
}

bool fields_match(const Directive& d, std::span<const Field> fields) {
  for (const auto& m : d.fields) {
    const FieldValue* v = find_field(fields, m.name);
    if (v == nullptr) return false;
    // Compared as exact text, case included, so a matcher value of 1 fits both the number 1 and
    // the text "1".
    if (m.value && v->plain_text() != *m.value) return false;
  }
  return true;
}

}  // namespace

std::optional<LevelFilter> parse_level_filter(std::string_view word) noexcept {
  struct Word {
    std::string_view text;
    LevelFilter level;
  };
  static constexpr Word words[] = {
      {"off", LevelFilter::Off},     {"error", LevelFilter::Error}, {"warn", LevelFilter::Warn},
      {"info", LevelFilter::Info},   {"debug", LevelFilter::Debug}, {"trace", LevelFilter::Trace},
  };
  for (const auto& w : words) {
    if (text::equals_ascii_nocase(word, w.text)) return w.level;
  }
  return std::nullopt;
}

std::expected<Directive, std::string> parse_directive(std::string_view entry) {
  if (entry.empty()) return invalid(entry, "empty directive");
  Directive d;
  std::string_view lhs = entry;
  // The level follows the last "=" outside the brackets.
  std::size_t depth = 0, eq = std::string_view::npos;
  // In "corvane_http[{org=acme}]=debug" the first "=" is at depth 1 and is passed over, so eq ends
  // at the one before "debug". The depth > 0 test keeps a stray "]" from wrapping the unsigned
  // counter.
  for (std::size_t i = 0; i < entry.size(); ++i) {
    if (entry[i] == '[') ++depth;
    if (entry[i] == ']' && depth > 0) --depth;
    if (entry[i] == '=' && depth == 0) eq = i;
  }
  if (eq != std::string_view::npos) {
    auto level = parse_level_filter(text::trim_ascii_whitespace(entry.substr(eq + 1)));
    if (!level) return invalid(entry, "unknown level");
    d.level = *level;
    lhs = text::trim_ascii_whitespace(entry.substr(0, eq));
    if (lhs.empty()) return invalid(entry, "level without a target");
  } else if (auto level = parse_level_filter(entry)) {
    // A lone level word is read as a level for every target, never as a target name. A target
    // called "info" therefore needs a level of its own, as in "info=trace".
    d.level = *level;
    return d;
  }
  auto bracket = lhs.find('[');
  std::string_view target = lhs.substr(0, bracket);
  // Also catches a second "=" outside the brackets: "a=b=info" leaves "a=b" as the target, which
  // is not a name.
  if (!is_name(target)) return invalid(entry, "bad target");
  d.target = std::string(target);
  if (bracket != std::string_view::npos) {
    std::string_view rest = lhs.substr(bracket + 1);
    if (rest.empty() || rest.back() != ']') return invalid(entry, "unclosed '['");
    rest.remove_suffix(1);
    if (auto r = parse_narrowing(entry, rest, d); !r) return std::unexpected(std::move(r.error()));
  }
  return d;
}

Filter::Filter(std::vector<Directive> directives) {
  // Most specific first; among equals the later entry comes first, so it wins.
  std::vector<std::size_t> order(directives.size());
  // Indices are sorted instead of the directives because the original position breaks ties. No two
  // indices are equal, so the order is total and std::sort need not be stable. For "warn,info" the
  // keys are equal and index 1 comes first, so INFO applies.
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    auto ka = specificity(directives[a]), kb = specificity(directives[b]);
    return ka != kb ? ka > kb : a > b;
  });
  directives_.reserve(directives.size());
  for (auto i : order) {
    // Taken over all directives, those with a span included, so it is an upper bound that lets the
    // queries reject an event without walking the list.
    if (directives[i].level > max_level_) max_level_ = directives[i].level;
    directives_.push_back(std::move(directives[i]));
  }
}

Filter Filter::of_level(LevelFilter level) {
  std::vector<Directive> d(1);
  d[0].level = level;
  return Filter(std::move(d));
}

std::expected<Filter, std::string> Filter::parse(std::string_view text) {
  std::vector<Directive> directives;
  std::size_t depth = 0, start = 0;
  // Runs one step past the end so that the last entry is closed like one before a comma.
  // "warn,a[{x,y}]=info" gives two entries, as the comma between x and y is at depth 1.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size()) {
      if (text[i] == '[') ++depth;
      if (text[i] == ']' && depth > 0) --depth;
      if (text[i] != ',' || depth > 0) continue;
    }
    std::string_view entry = text::trim_ascii_whitespace(text.substr(start, i - start));
    start = i + 1;
    if (entry.empty()) continue;
    auto d = parse_directive(entry);
    if (!d) return std::unexpected(std::move(d.error()));
    directives.push_back(std::move(*d));
  }
  return Filter(std::move(directives));
}

bool Filter::may_enable(Level level, std::string_view target) const noexcept {
  if (!allows(max_level_, level)) return false;
  for (const auto& d : directives_) {
    if (d.span || !target_matches(d, target)) continue;
    // The first match without fields settles the answer, because everything after it in the list
    // is no more specific.
    if (d.fields.empty()) return allows(d.level, level);
    // A field-narrowed directive decides only for events carrying those fields.
    if (allows(d.level, level)) return true;
  }
  // Reached when no directive gave a yes. A field-narrowed one that refuses the level does not end
  // the walk: with "a=debug,a[{k}]=off" a DEBUG event for "a" gets true from the plain directive,
  // and enabled() turns it down later if it carries k.
  return false;
}

bool Filter::enabled(Level level, std::string_view target, std::span<const Field> fields) const {
  if (!allows(max_level_, level)) return false;
  for (const auto& d : directives_) {
    if (d.span || !target_matches(d, target) || !fields_match(d, fields)) continue;
    // The first full match decides even when its answer is no; a broader directive further down
    // cannot let the event through again.
    return allows(d.level, level);
  }
  return false;
}

}  // namespace corvane::log
