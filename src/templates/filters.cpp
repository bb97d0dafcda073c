/*
 * Parses one pipeline step, such as "join(', ')", into a Filter and applies a Filter to a value.
 * Argument errors that can be told from the step's text are reported while parsing; applying then
 * picks a function by name from a table, and names not in it go to the context's ExtraFilters.
 * Arrays and objects travel between steps as JSON text, which array steps read, change and write
 * again. The "path" step runs as a coroutine because its argument is itself a template. A
 * thread-local pointer makes error messages show a reference in place of the value.
 */
#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <unordered_set>

#include <fmt/format.h>

#include <boost/json/value.hpp>

#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "core/unicode_text.hpp"
#include "templates/case_mapping.hpp"
#include "templates/engine.hpp"
#include "templates/escaping.hpp"
#include "templates/reference_text.hpp"
#include "templates/template_value.hpp"

namespace corvane::templates {

namespace {

// These match as a whole word without brackets, so "upper" is a step and "upper()" is not.
constexpr std::array<std::string_view, 19> bare_names = {
    "to_string", "to_number", "upper", "lower",  "length",  "single_quote", "double_quote",
    "json_escape", "tojson",  "json_stringify", "raw", "literal", "some", "json_array",
    "array_values", "unique", "reverse", "first", "last"};

// These need brackets, and everything between the brackets is one argument, commas included.
constexpr std::array<std::string_view, 5> one_argument_names = {"wrap", "prefix", "suffix", "join",
                                                                "access"};

// Filters computed by the date, time and text functions (ExtraFilters).
constexpr std::array<std::string_view, 19> extra_bare_names = {
    "epoch", "days_since", "snake_case", "kebab_case", "camel_case", "pascal_case", "title_case",
    "sentence_case", "extract_email", "extract_domain", "extract_url", "extract_url_path",
    "encode_uri", "encode_uri_component", "url_encode", "decode_uri", "decode_uri_component",
    "url_decode", "strip_tags"};
constexpr std::array<std::string_view, 3> extra_one_argument_names = {"date_tz", "date_add",
                                                                      "date_sub"};

// Two spellings become one here, so the code that computes the filter meets a single name for
// each.
std::string canonical_name(std::string_view name) {
  if (name == "url_encode") return "encode_uri_component";
  if (name == "url_decode") return "decode_uri_component";
  return std::string(name);
}


// The position of the first comma outside single or double quotes.
std::size_t first_free_comma(std::string_view s) {
  // Holds the quote character that is open, or 0. Just the same character closes it, so in "'a \",
  // b', c" the first comma is passed over and the second is found.
  char quote = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (quote) {
      if (s[i] == quote) quote = 0;
    } else if (s[i] == '"' || s[i] == '\'') {
      quote = s[i];
    } else if (s[i] == ',') {
      return i;
    }
  }
  return std::string_view::npos;
}

std::string_view trim(std::string_view s) { return text::trim_unicode_whitespace(s); }

std::optional<std::string_view> call_inner_text(std::string_view step, std::string_view name) {
  // The bracket must follow the name directly, which keeps "path" from matching a longer name that
  // begins with it. Text after the closing bracket also prevents a match.
  if (step.size() < name.size() + 2 || !step.starts_with(name) || step[name.size()] != '(' ||
      !step.ends_with(')')) {
    return std::nullopt;
  }
  return step.substr(name.size() + 1, step.size() - name.size() - 2);
}

bool quoted_pair(std::string_view s) {
  // A lone quote is both front and back of its text; the length test keeps it from counting as a
  // pair.
  return s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front();
}

std::optional<boost::json::value> read_json_text(const std::string& text) {
  auto v = json::read_json(text);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// A JSON element as the filters hand it on: a string's characters, other values' compact text.
std::string element_text(const boost::json::value& v) {
  if (const auto* s = v.if_string()) return std::string(*s);
  return json::to_text(v);
}

// Null means that values may be shown in messages. The pointer does not own the string, and it
// belongs to one thread, so a scope that sets it has to end on the thread where it began.
thread_local const std::string* hidden_reference = nullptr;

std::expected<boost::json::array, std::string> expect_array(std::string_view name,
                                                            const std::string& text) {
  // Text that is not JSON and JSON that is no array end in the same message. The array can be
  // moved out because the parsed value is local.
  if (auto v = read_json_text(text); v && v->is_array()) return std::move(v->get_array());
  if (hidden_reference) {
    return std::unexpected(fmt::format("{}: expects an array, got '{}'", name, *hidden_reference));
  }
  std::string shown;
  std::size_t chars = 0;
  std::size_t pos = 0;
  // Shows at most 40 characters, stepping by whole code points so that the cut does not split one.
  // A byte that does not decode counts as one character, which also keeps the loop moving.
  while (pos < text.size() && chars < 40) {
    auto cp = text::decode_utf8_at(text, pos);
    pos += cp ? cp->length : 1;
    ++chars;
  }
  shown = text.substr(0, pos);
  // The ellipsis marks a real cut: a text of exactly 40 characters is shown whole, without it.
  if (pos < text.size()) shown += "\u2026";
  return std::unexpected(fmt::format("{}: expects an array, got '{}'", name, shown));
}

// Counts code points, not bytes: a letter stored in two bytes adds one. Bytes that do not decode
// add one each.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < s.size(); ++n) {
    auto cp = text::decode_utf8_at(s, pos);
    pos += cp ? cp->length : 1;
  }
  return n;
}

// Works on characters, not on JSON structure: "[[1,2]]" becomes "1,2", and "[[1],[2]]" becomes
// "1],[2".
std::string strip_brackets(std::string_view s) {
  while (!s.empty() && s.front() == '[') s.remove_prefix(1);
  while (!s.empty() && s.back() == ']') s.remove_suffix(1);
  return std::string(s);
}

std::string trim_double_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return std::string(s);
}

TemplateValue element_value(const boost::json::value& v) {
  // Null stays a null value here, so a later "default" step can replace it. Through element_text
  // it would become the four letters "null", which that step keeps.
  if (v.is_null()) return std::monostate{};
  return element_text(v);
}

// Steps that can give many times the text they are handed (a long separator, a long item
// template) stop at the resolution's byte budget while they build, not after.
std::optional<std::string> past_budget(const InterpolationContext& context, std::size_t size) {
  // A context without a budget sets no limit, and a size equal to the bytes left still passes. The
  // size is compared here and not charged to the budget.
  if (!context.budget || size <= context.budget->bytes_left()) return std::nullopt;
  return context.budget->bytes_message();
}

std::expected<TemplateValue, Messages> fail(std::string message) {
  return std::unexpected(Messages{std::move(message)});
}

}  // namespace

// Keeps the address of the reference, so the string must outlive the scope. Remembering the
// earlier pointer lets scopes nest.
HiddenValueScope::HiddenValueScope(const std::string& reference) : previous_(hidden_reference) {
  hidden_reference = &reference;
}

// Puts the outer scope's reference back, which is right as long as nested scopes end in reverse
// order of their start.
HiddenValueScope::~HiddenValueScope() { hidden_reference = previous_; }


std::string shown_value(std::string_view text) {
  return hidden_reference ? *hidden_reference : std::string(text);
}

std::expected<double, std::string> text_to_number(const TemplateValue& value) {
  if (const auto* d = std::get_if<double>(&value)) return *d;
  if (const auto* b = std::get_if<bool>(&value)) return *b ? 1.0 : 0.0;
  if (std::holds_alternative<std::monostate>(value)) {
    return std::unexpected(std::string("Cannot convert null to number"));
  }
  const auto& s = std::get<std::string>(value);
  // strtod skips leading white space, so that is refused beforehand. An empty text has to be
  // refused as well: strtod reads nothing there, and the end test below would accept it as 0.
  const bool clean = !s.empty() && std::none_of(s.begin(), s.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  });
  // strtod also reads hexadecimal numbers, which a decimal reading refuses.
  const bool hex = s.find_first_of("xX") != std::string::npos;
  if (clean && !hex) {
    errno = 0;
    char* end = nullptr;
    const double d = std::strtod(s.c_str(), &end);
    // The whole text must have been read: "12abc" stops after two characters and is refused. A
    // null byte inside the text also stops the reading early.
    if (end == s.c_str() + s.size()) return d;
  }
  return std::unexpected(fmt::format("Cannot convert '{}' to number", shown_value(s)));
}

std::string value_text(const TemplateValue& value) {
  if (std::holds_alternative<std::monostate>(value)) return "null";
  if (const auto* b = std::get_if<bool>(&value)) return *b ? "true" : "false";
  if (const auto* d = std::get_if<double>(&value)) return json::plain_decimal(*d);
  return std::get<std::string>(value);
}

// Splits at commas outside quotes: "'a, b', c" gives "a, b" and "c". Blank text gives no arguments
// at all, while "a," gives two, the second empty.
std::vector<std::string> split_arguments(std::string_view text) {
  std::vector<std::string> out;
  text = trim(text);
  if (text.empty()) return out;
  std::string piece;
  char quote = 0;
  auto finish = [&] {
    // Trimming comes before unquoting, so spaces inside quotes survive. The view points into piece
    // and is copied to the list before piece is cleared.
    std::string_view p = trim(piece);
    if (quoted_pair(p)) p = p.substr(1, p.size() - 2);
    out.emplace_back(p);
    piece.clear();
  };
  for (char c : text) {
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == ',') {
      finish();
      continue;
    }
    // Quote characters stay in the piece until it is finished, because finish needs to see them to
    // know that the argument was quoted.
    piece += c;
  }
  finish();
  return out;
}

// White space is trimmed outside the quotes and not inside, so "' - '" keeps its spaces as a
// separator.
std::string unquote_argument(std::string_view text) {
  text = trim(text);
  if (quoted_pair(text)) text = text.substr(1, text.size() - 2);
  return std::string(text);
}

// The step is compared as it stands, so it has to arrive without white space around it. Arguments
// are checked here as far as the steps rely on them; args[0] is read later without a test.
std::expected<Filter, std::string> parse_filter(std::string_view step) {
  for (auto name : bare_names) {
    if (step == name) return Filter{std::string(name), {}};
  }
  if (step == "compact") return Filter{"compact", {}};
  if (auto inner = call_inner_text(step, "default")) {
    const std::string_view x = trim(*inner);
    // The quotes are still there at this point, so default(null) and default() ask for a null
    // value, while default('null') gives the text "null".
    if (x.empty() || x == "null") return Filter{"default", {}, true};
    return Filter{"default", {quoted_pair(x) ? std::string(x.substr(1, x.size() - 2))
                                             : std::string(x)}};
  }
  for (auto name : extra_bare_names) {
    if (step == name) return Filter{canonical_name(name), {}};
  }
  if (step == "strip_markdown") return Filter{"strip_markdown", {}};
  for (auto name : one_argument_names) {
    if (auto inner = call_inner_text(step, name)) {
      return Filter{std::string(name), {unquote_argument(*inner)}};
    }
  }
  for (auto name : extra_one_argument_names) {
    if (auto inner = call_inner_text(step, name)) {
      return Filter{std::string(name), {unquote_argument(*inner)}};
    }
  }
  for (std::string_view name : {"map", "path"}) {
    // The argument stays untouched, with quotes and spaces, because it is a template. In
    // map("$item") the quotes belong to the text written for each element.
    if (auto inner = call_inner_text(step, name)) return Filter{std::string(name), {std::string(*inner)}};
  }
  if (auto inner = call_inner_text(step, "date_format")) {
    // One comma divides the two arguments. Further commas stay in the second one, and a first
    // argument that holds a comma must be quoted.
    const auto comma = first_free_comma(*inner);
    if (comma == std::string_view::npos) return Filter{"date_format", {unquote_argument(*inner)}};
    return Filter{"date_format", {unquote_argument(inner->substr(0, comma)),
                                  unquote_argument(inner->substr(comma + 1))}};
  }
  struct Needy { std::string_view name; std::string_view message; };
  static constexpr Needy needy[] = {
      {"start_of", "start_of: needs a unit, e.g. start_of('day')"},
      {"end_of", "end_of: needs a unit, e.g. end_of('month')"},
      {"date_part", "date_part: needs a part, e.g. date_part('month')"}};
  // Checks that an argument is present, not that it is a known one: start_of() fails here, and the
  // spelling of the unit is left to the code that computes the step.
  for (const auto& n : needy) {
    if (auto inner = call_inner_text(step, n.name)) {
      auto args = split_arguments(*inner);
      if (args.empty()) return std::unexpected(std::string(n.message));
      return Filter{std::string(n.name), std::move(args)};
    }
  }
  if (auto inner = call_inner_text(step, "chunk")) {
    auto args = split_arguments(*inner);
    if (args.empty()) return std::unexpected(std::string("chunk: needs a size, e.g. chunk(100)"));
    auto size = text::parse_plain_u64(args[0]);
    if (!size) return std::unexpected(fmt::format("chunk: '{}' is not a size", args[0]));
    // apply_chunk moves forward by this count, so with zero it would never reach the end of the
    // array.
    if (*size == 0) return std::unexpected(std::string("chunk: size must be at least 1"));
    Filter f{"chunk", {}};
    f.count = *size;
    return f;
  }
  // "hash()" and "hash" parse alike, since empty brackets give no arguments.
  if (auto inner = call_inner_text(step, "hash")) return Filter{"hash", split_arguments(*inner)};
  if (step == "hash") return Filter{"hash", {}};
  for (std::string_view name : {"is_weekend", "since", "until", "number_format", "sort"}) {
    std::vector<std::string> args;
    if (step == name) {
      // no arguments
    } else if (auto inner = call_inner_text(step, name)) {
      args = split_arguments(*inner);
    } else {
      continue;
    }
    // Just the first argument is checked; without arguments the filter is accepted as it is.
    if (name == "number_format" && !args.empty() && !text::parse_plain_u64(args[0])) {
      return std::unexpected(fmt::format("number_format: '{}' is not a decimal count", args[0]));
    }
    if (name != "sort") return Filter{std::string(name), std::move(args)};
    Filter f{"sort", {}};
    std::string key;
    std::string direction = "asc";
    // A single argument may be either part: sort(desc) sets the direction and sort(price) the key.
    // A member that is itself called "desc" needs both written, as in sort(desc, asc).
    if (args.size() == 1) {
      const auto word = text::ascii_lower(args[0]);
      if (word == "asc" || word == "desc") {
        direction = word;
      } else {
        key = args[0];
      }
    } else if (args.size() >= 2) {
      key = args[0];
      direction = text::ascii_lower(args[1]);
    }
    if (direction != "asc" && direction != "desc") {
      return std::unexpected(
          fmt::format("sort: '{}' is not a direction \u2014 use asc or desc", direction));
    }
    // An empty key is left out, so sort('', desc) compares whole elements and not a member with an
    // empty name.
    if (!key.empty()) f.args.push_back(key);
    f.descending = direction == "desc";
    return f;
  }
  return std::unexpected(fmt::format("Unknown filter: {}", step));
}

namespace {

using StepResult = std::expected<TemplateValue, Messages>;

// What a step is handed: its parsed form, the value it works on, and the resolution's context
// (for the byte budget of the steps that build long texts).
struct StepInput {
  // The three references must outlive the step call; the steps run to their end without
  // suspending, so one call is all they need to last.
  const Filter& filter;
  const TemplateValue& value;
  const InterpolationContext& context;

  bool is_null() const { return std::holds_alternative<std::monostate>(value); }
  bool is_empty_text() const {
    // Numbers and booleans hold no string and so are never empty text, and null is not either:
    // is_null tells that case apart.
    const auto* s = std::get_if<std::string>(&value);
    return s && s->empty();
  }
  // The value as text, which most steps work on.
  std::string text() const { return value_text(value); }
};

// The steps that read the value as it is.

StepResult apply_default(const StepInput& in) {
  // Zero, false and the text "null" count as present and pass unchanged; a null value and the
  // empty text are replaced.
  if (!in.is_null() && !in.is_empty_text()) return in.value;
  if (in.filter.null_default) return TemplateValue{};
  // The parser stores one argument whenever null_default is not set, so front() has an element to
  // read here.
  return TemplateValue{in.filter.args.front()};
}

StepResult apply_to_number(const StepInput& in) {
  auto n = text_to_number(in.value);
  if (!n) return fail(n.error());
  return TemplateValue{*n};
}

StepResult apply_length(const StepInput& in) {
  if (std::holds_alternative<double>(in.value)) {
    return fail("length: a number has no length (did you mean the value itself?)");
  }
  if (std::holds_alternative<bool>(in.value)) return fail("length: a boolean has no length");
  if (in.is_null()) return TemplateValue{0.0};
  const auto& s = std::get<std::string>(in.value);
  // JSON arrays and objects count their elements or members. Other text counts characters even
  // when it reads as JSON, so "123" has length 3. Null was answered above with 0.
  if (auto v = read_json_text(s)) {
    if (v->is_array()) return TemplateValue{static_cast<double>(v->get_array().size())};
    if (v->is_object()) return TemplateValue{static_cast<double>(v->get_object().size())};
  }
  return TemplateValue{static_cast<double>(char_count(s))};
}

StepResult apply_some(const StepInput& in) {
  const bool some = !in.is_null() && !in.is_empty_text();
  // The answer is the text "true" or "false", not a boolean value, so a "length" step after it
  // counts letters.
  return TemplateValue{std::string(some ? "true" : "false")};
}

StepResult apply_upper(const StepInput& in) {
  if (in.is_null()) return TemplateValue{std::string("NULL")};
  return TemplateValue{unicode_upper(in.text())};
}

StepResult apply_lower(const StepInput& in) {
  if (in.is_null()) return TemplateValue{std::string("null")};
  return TemplateValue{unicode_lower(in.text())};
}

// The steps that quote, escape or wrap the value's text.

StepResult apply_to_string(const StepInput& in) { return TemplateValue{in.text()}; }

StepResult apply_single_quote(const StepInput& in) {
  const std::string text = in.text();
  std::string out = "'";
  for (char c : text) {
    // An apostrophe gets a backslash before it: it's becomes 'it\'s' with the outer quotes.
    if (c == '\'') out += '\\';
    out += c;
  }
  out += '\'';
  return TemplateValue{std::move(out)};
}

StepResult apply_double_quote(const StepInput& in) {
  return TemplateValue{json_string_literal(in.text())};
}

StepResult apply_json_escape(const StepInput& in) {
  std::string lit = json_string_literal(in.text());
  // The literal includes its two quotes, so it has at least two bytes and the cut is in range even
  // for empty text.
  return TemplateValue{lit.substr(1, lit.size() - 2)};
}

// Text that reads as JSON is rewritten, not quoted: the text 5 stays 5, while abc becomes "abc".
StepResult apply_tojson(const StepInput& in) { return TemplateValue{reserialize_json(in.text())}; }

StepResult apply_raw(const StepInput& in) { return TemplateValue{protect_openers(in.text())}; }

StepResult apply_wrap(const StepInput& in) {
  return TemplateValue{in.filter.args[0] + in.text() + in.filter.args[0]};
}

StepResult apply_prefix(const StepInput& in) {
  return TemplateValue{in.filter.args[0] + in.text()};
}

StepResult apply_suffix(const StepInput& in) {
  return TemplateValue{in.text() + in.filter.args[0]};
}

StepResult apply_array_values(const StepInput& in) {
  return TemplateValue{strip_brackets(in.text())};
}

// The steps over arrays and objects written as JSON text.

// The items `join` puts together: a JSON array's elements, or the comma-separated pieces of a
// text that is not JSON; nothing when the text is JSON but no array.
std::optional<std::vector<std::string>> join_parts(const std::string& text) {
  std::vector<std::string> parts;
  if (auto v = read_json_text(text)) {
    if (!v->is_array()) return std::nullopt;
    for (const auto& e : v->get_array()) {
      parts.push_back(e.is_string() ? std::string(e.get_string())
                                    : trim_double_quotes(json::to_text(e)));
    }
    return parts;
  }
  // For text that is not JSON the list is taken apart by hand: [a, "b" ,c] gives a, b and c. White
  // space goes before the quotes, since it would hide them.
  const std::string inner = strip_brackets(text);
  std::size_t start = 0;
  // The loop adds a piece before it looks for the end, so text without a comma gives one part, and
  // a trailing comma gives an empty last part.
  while (true) {
    const auto comma = inner.find(',', start);
    parts.push_back(trim_double_quotes(
        trim(std::string_view(inner).substr(start, comma == std::string::npos
                                                       ? std::string::npos
                                                       : comma - start))));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return parts;
}

StepResult apply_join(const StepInput& in) {
  const auto& sep = in.filter.args[0];
  const auto parts = join_parts(in.text());
  // JSON that is no array, such as an object or a number, passes through unchanged and without an
  // error.
  if (!parts) return in.value;
  std::string out;
  for (std::size_t i = 0; i < parts->size(); ++i) {
    if (i) out += sep;
    out += (*parts)[i];
    // Checked after each item, so the text runs past the budget by no more than one separator and
    // one item before the step fails.
    if (auto past = past_budget(in.context, out.size())) return fail(std::move(*past));
  }
  return TemplateValue{std::move(out)};
}

StepResult apply_access(const StepInput& in) {
  auto v = read_json_text(in.text());
  // Text that is no object and a missing member both give null without an error, which a following
  // "default" step can fill.
  if (!v || !v->is_object()) return TemplateValue{};
  auto it = v->get_object().find(in.filter.args[0]);
  if (it == v->get_object().end()) return TemplateValue{};
  // The member is handed on as JSON text, so a string keeps its quotes, while "first" and "last"
  // hand on its bare characters.
  return TemplateValue{json::to_text(it->value())};
}

StepResult apply_compact(const StepInput& in) {
  const std::string text = in.text();
  auto v = read_json_text(text);
  // Null and the empty string are dropped; 0, false, empty arrays and empty objects stay. Just the
  // top level is looked at, not the values nested inside.
  auto keep = [](const boost::json::value& e) {
    return !e.is_null() && !(e.is_string() && e.get_string().empty());
  };
  if (v && v->is_array()) {
    boost::json::array out;
    for (const auto& e : v->get_array()) {
      if (keep(e)) out.push_back(e);
    }
    return TemplateValue{json::to_text(out)};
  }
  if (v && v->is_object()) {
    boost::json::object out;
    for (const auto& m : v->get_object()) {
      if (keep(m.value())) out.emplace(m.key(), m.value());
    }
    return TemplateValue{json::to_text(out)};
  }
  return fail(fmt::format("compact: expects an array or an object, got '{}'", shown_value(text)));
}

StepResult apply_first(const StepInput& in) {
  auto arr = expect_array(in.filter.name, in.text());
  if (!arr) return fail(arr.error());
  // An empty array is not an error: it gives null, as a null element does.
  if (arr->empty()) return TemplateValue{};
  return element_value(arr->front());
}

StepResult apply_last(const StepInput& in) {
  auto arr = expect_array(in.filter.name, in.text());
  if (!arr) return fail(arr.error());
  if (arr->empty()) return TemplateValue{};
  return element_value(arr->back());
}

StepResult apply_reverse(const StepInput& in) {
  auto arr = expect_array(in.filter.name, in.text());
  if (!arr) return fail(arr.error());
  boost::json::array out;
  for (auto it = arr->rbegin(); it != arr->rend(); ++it) out.push_back(*it);
  return TemplateValue{json::to_text(out)};
}

StepResult apply_unique(const StepInput& in) {
  auto arr = expect_array(in.filter.name, in.text());
  if (!arr) return fail(arr.error());
  boost::json::array out;
  std::unordered_set<std::string> seen;
  for (const auto& e : *arr) {
    // Elements are compared by their JSON text, so 1 and "1" are different. The first of equal
    // elements stays, in its original place.
    if (seen.insert(json::to_text(e)).second) out.push_back(e);
  }
  return TemplateValue{json::to_text(out)};
}

StepResult apply_chunk(const StepInput& in) {
  auto arr = expect_array(in.filter.name, in.text());
  if (!arr) return fail(arr.error());
  const std::uint64_t count = in.filter.count;
  boost::json::array out;
  for (std::size_t i = 0; i < arr->size(); i += count) {
    boost::json::array run;
    // A size of 2 turns [1,2,3] into [[1,2],[3]]. Comparing k - i with the count avoids the sum i
    // + count, which could overflow for a huge size.
    for (std::size_t k = i; k < arr->size() && k - i < count; ++k) run.push_back((*arr)[k]);
    out.emplace_back(std::move(run));
  }
  return TemplateValue{json::to_text(out)};
}

// Missing values and null sort after everything; numbers numerically; the rest by text. With a
// key, elements are compared by that member (elements that are no object have none).
struct SortOrder {
  // Null means that whole elements are compared. Otherwise it points into the filter's arguments,
  // which must outlive the sort.
  const std::string* key;

  const boost::json::value* sort_value(const boost::json::value& e) const {
    if (!key) return &e;
    const auto* obj = e.if_object();
    if (!obj) return nullptr;
    auto it = obj->find(*key);
    return it == obj->end() ? nullptr : &it->value();
  }
  bool operator()(const boost::json::value& a, const boost::json::value& b) const {
    const auto* x = sort_value(a);
    const auto* y = sort_value(b);
    const bool x_none = !x || x->is_null();
    const bool y_none = !y || y->is_null();
    // Two missing values are equal, so neither comes before the other; the sort needs this to have
    // a consistent order.
    if (x_none || y_none) return !x_none && y_none;
    if (x->is_number() && y->is_number()) return x->to_number<double>() < y->to_number<double>();
    return element_text(*x) < element_text(*y);
  }
};

StepResult apply_sort(const StepInput& in) {
  auto arr = expect_array(in.filter.name, in.text());
  if (!arr) return fail(arr.error());
  const SortOrder less{in.filter.args.empty() ? nullptr : &in.filter.args.front()};
  std::vector<boost::json::value> items(arr->begin(), arr->end());
  // The stable sort keeps equal elements in the order in which they arrived.
  std::stable_sort(items.begin(), items.end(), less);
  // Descending is the finished ascending order turned round, so missing values come first and
  // equal elements swap their order: [1,null,2] gives [null,2,1].
  if (in.filter.descending) std::reverse(items.begin(), items.end());
  boost::json::array out(items.begin(), items.end());
  return TemplateValue{json::to_text(out)};
}

// Every occurrence of `word` in `text` replaced by what `with` gives, read left to right.
template <class Replacement>
std::string replace_word(const std::string& text, std::string_view word, Replacement with) {
  std::string out;
  for (std::size_t p = 0; p < text.size();) {
    // The scan goes on behind the replaced word and does not look at the inserted text, so a
    // replacement that spells the word cannot repeat forever. The word must not be empty, or p
    // would stand still.
    if (text.compare(p, word.size(), word) == 0) {
      out += with();
      p += word.size();
    } else {
      out += text[p++];
    }
  }
  return out;
}

// One item of `map`: "$item" takes the element's text first, then "$index" its position, so an
// element that spells "$index" has it replaced too.
std::string map_item(const std::string& item, const boost::json::value& e, std::size_t index) {
  // The item "$index: $item" at position 0 with the element "a" first becomes "$index: a" and then
  // "0: a". Positions count from zero.
  const std::string with_element = replace_word(item, "$item", [&] { return element_text(e); });
  const std::string number = std::to_string(index);
  return replace_word(with_element, "$index", [&]() -> const std::string& { return number; });
}

StepResult apply_map(const StepInput& in) {
  auto v = read_json_text(in.text());
  // Text that is not JSON gives null, while JSON that is no array passes through unchanged.
  if (!v) return TemplateValue{};
  if (!v->is_array()) return in.value;
  std::string out = "[";
  std::size_t index = 0;
  for (const auto& e : v->get_array()) {
    if (index) out += ", ";
    // Items go in as plain text without quoting, so the result is a JSON array just when the
    // template writes JSON: {"n":$item} over [1,2] gives [{"n":1}, {"n":2}].
    out += map_item(in.filter.args[0], e, index);
    if (auto past = past_budget(in.context, out.size())) return fail(std::move(*past));
    ++index;
  }
  out += "]";
  return TemplateValue{std::move(out)};
}

// apply_filter handles "path" before the table is asked, so this answers callers that use
// apply_plain_filter directly.
StepResult apply_path_outside_engine(const StepInput&) {
  return fail("path: needs the template engine");
}

// The date, time and text steps, which the context's ExtraFilters computes.
StepResult apply_extra(const StepInput& in) {
  // Without ExtraFilters in the context the step fails under its own name. Otherwise the context's
  // time goes along with the value.
  if (in.context.filters) {
    return in.context.filters->apply_at(in.filter, in.value, in.context.now());
  }
  return fail(fmt::format("{}: not available", in.filter.name));
}

struct PlainStep {
  std::string_view name;
  StepResult (*apply)(const StepInput&);
};

// Every step the template engine computes itself, by the name parse_filter gives it.
constexpr PlainStep plain_steps[] = {
    {"default", apply_default},
    {"to_number", apply_to_number},
    {"length", apply_length},
    {"some", apply_some},
    {"upper", apply_upper},
    {"lower", apply_lower},
    {"to_string", apply_to_string},
    {"json_array", apply_to_string},
    {"single_quote", apply_single_quote},
    {"double_quote", apply_double_quote},
    {"json_escape", apply_json_escape},
    {"tojson", apply_tojson},
    {"json_stringify", apply_tojson},
    {"raw", apply_raw},
    {"literal", apply_raw},
    {"wrap", apply_wrap},
    {"prefix", apply_prefix},
    {"suffix", apply_suffix},
    {"array_values", apply_array_values},
    {"join", apply_join},
    {"access", apply_access},
    {"compact", apply_compact},
    {"first", apply_first},
    {"last", apply_last},
    {"reverse", apply_reverse},
    {"unique", apply_unique},
    {"chunk", apply_chunk},
    {"sort", apply_sort},
    {"map", apply_map},
    {"path", apply_path_outside_engine},
};

// The step of that name, or the date, time and text steps for any other.
auto plain_step_for(std::string_view name) {
  for (const auto& step : plain_steps) {
    if (step.name == name) return step.apply;
  }
  return &apply_extra;
}

}  // namespace

std::expected<TemplateValue, Messages> apply_plain_filter(const Filter& filter,
                                                          const TemplateValue& value,
                                                          const InterpolationContext& context) {
  // The temporary StepInput lives until the call has returned, which is long enough for the
  // references it holds.
  return plain_step_for(filter.name)(StepInput{filter, value, context});
}

// The value is owned by the coroutine, but the filter and the context are references and must stay
// alive until the operation has finished.
boost::asio::awaitable<std::expected<TemplateValue, Messages>> apply_filter(
    const Filter& filter, TemplateValue value, const InterpolationContext& context,
    std::uint32_t depth) {
  if (filter.name != "path") co_return apply_plain_filter(filter, value, context);
  // The path is a template of its own; it counts one level deeper than the step that holds it.
  auto op = interpolate_template(filter.args[0], context, depth + 1);
  auto where = co_await std::move(op);
  if (!where) co_return std::unexpected(std::move(where.error()));
  // The value is read after the path has been evaluated, so an error in the path is reported even
  // when the value is not JSON.
  auto v = read_json_text(value_text(value));
  if (!v) co_return TemplateValue{};
  // The evaluated path has its openers restored before the lookup, so that it is compared with the
  // member names in its plain form.
  auto found = lookup_json_path(*v, restore_openers(*where));
  if (!found) co_return TemplateValue{};
  // A string comes out as its bare characters and other values as JSON text. A path that finds
  // nothing has already given null above.
  co_return TemplateValue{element_text(*found)};
}

}  // namespace corvane::templates
