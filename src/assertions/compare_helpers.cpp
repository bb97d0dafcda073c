/*
 * Compares, counts and words JSON values, and tests text against patterns, for the assertion
 * operators. Equality has two routes: deep_equal is strict and recursive, while values_equal first
 * relaxes numbers and letter case and hands whatever is left to deep_equal. compare_values walks
 * two trees and uses deep_equal at the leaves, so its differences follow the strict rules.
 * Configured and LIKE patterns go through compile_pattern, which returns errors as values. The URL
 * and e-mail patterns are instead compiled on first use and kept in function statics, the only
 * state here that outlasts a call.
 */
#include "assertions/compare_helpers.hpp"

#include <cstdint>
#include <mutex>

#include <fmt/format.h>
#include <re2/re2.h>

#include "core/base64.hpp"
#include "core/json_write.hpp"
#include "core/unicode_text.hpp"
#include "templates/case_mapping.hpp"

namespace corvane::assertions {

namespace bj = boost::json;

// The value must already be a number: anything that is neither integer kind is read as a double
// without a check.
std::string number_json_text(const bj::value& number) {
  if (number.is_int64()) return std::to_string(number.get_int64());
  if (number.is_uint64()) return std::to_string(number.get_uint64());
  return json::number_text(number.get_double());
}

double number_as_double(const bj::value& number) {
  if (number.is_int64()) return static_cast<double>(number.get_int64());
  if (number.is_uint64()) return static_cast<double>(number.get_uint64());
  return number.get_double();
}

// Integers pass through a double too, so digits beyond 2^53 can be rounded here, unlike in
// number_json_text.
std::string number_plain_text(const bj::value& number) {
  return json::plain_decimal(number_as_double(number));
}

std::string compact_json(const bj::value& value) { return json::to_text(value); }

// The string "5" and the number 5 give the same text here; compact_json keeps them apart by its
// quotes.
std::string value_text(const bj::value& value) {
  if (value.is_string()) return std::string(value.get_string());
  return json::to_text(value);
}

std::string_view value_kind_words(const bj::value& value) {
  switch (value.kind()) {
    case bj::kind::null:
      return "missing";
    case bj::kind::bool_:
      return "a boolean";
    case bj::kind::string:
      return "a string";
    case bj::kind::array:
      return "an array";
    case bj::kind::object:
      return "an object";
    // Covers the signed, unsigned and double kinds alike.
    default:
      return "a number";
  }
}

std::string_view kind_with_article(const bj::value& value) {
  return value.is_null() ? std::string_view("null") : value_kind_words(value);
}

std::string_view bare_kind(const bj::value& value) {
  switch (value.kind()) {
    case bj::kind::null:
      return "null";
    case bj::kind::bool_:
      return "boolean";
    case bj::kind::string:
      return "string";
    case bj::kind::array:
      return "array";
    case bj::kind::object:
      return "object";
    default:
      return "number";
  }
}

std::string render_value_list(const std::vector<bj::value>& values) {
  std::string out;
  for (const auto& v : values) {
    std::string piece;
    if (v.is_string()) {
      piece = "'" + std::string(v.get_string()) + "'";
    } else if (v.is_number()) {
      piece = number_json_text(v);
    } else if (v.is_bool()) {
      piece = v.get_bool() ? "true" : "false";
    } else {
      // Skipping before the separator is added leaves no stray comma: "a", null, 2 gives 'a', 2.
      continue;
    }
    if (!out.empty()) out += ", ";
    out += piece;
  }
  return out;
}

std::string describe_missing_signature(const bj::value& value) {
  return fmt::format("no signature to verify (value is {})", value_kind_words(value));
}

namespace {

bool is_integer(const bj::value& v) { return v.is_int64() || v.is_uint64(); }

// Both arguments must be integers. The same number may be stored signed on one side and unsigned
// on the other, as with the unsigned results of value_count.
bool integers_equal(const bj::value& a, const bj::value& b) {
  if (a.is_int64() && b.is_int64()) return a.get_int64() == b.get_int64();
  if (a.is_uint64() && b.is_uint64()) return a.get_uint64() == b.get_uint64();
  const auto& s = a.is_int64() ? a : b;
  const auto& u = a.is_int64() ? b : a;
  // The sign test must come first: cast to unsigned, -1 becomes 18446744073709551615 and would
  // equal that unsigned value.
  return s.get_int64() >= 0 && static_cast<std::uint64_t>(s.get_int64()) == u.get_uint64();
}

}  // namespace

bool deep_equal(const bj::value& a, const bj::value& b) {
  // Numbers are settled before the kind check, because signed 3 and unsigned 3 have different
  // kinds yet are equal. 1 and 1.0 are not.
  if (a.is_number() && b.is_number()) {
    if (is_integer(a) != is_integer(b)) return false;
    if (is_integer(a)) return integers_equal(a, b);
    return a.get_double() == b.get_double();
  }
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case bj::kind::null:
      return true;
    case bj::kind::bool_:
      return a.get_bool() == b.get_bool();
    case bj::kind::string:
      return a.get_string() == b.get_string();
    case bj::kind::array: {
      const auto& x = a.get_array();
      const auto& y = b.get_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!deep_equal(x[i], y[i])) return false;
      }
      return true;
    }
    case bj::kind::object: {
      const auto& x = a.get_object();
      const auto& y = b.get_object();
      // Keys are unique within an object, so equal sizes plus every key of one found in the other
      // rule out extra members on either side.
      if (x.size() != y.size()) return false;
      for (const auto& member : x) {
        const auto* other = y.if_contains(member.key());
        if (!other || !deep_equal(member.value(), *other)) return false;
      }
      return true;
    }
    default:
      return false;
  }
}

bool values_equal(const bj::value& a, const bj::value& b, bool case_insensitive) {
  if (a.is_number() && b.is_number()) {
    // Two integers are compared exactly. Only a pair with a double goes through double conversion,
    // where 2^53 + 1 would equal 2^53.
    if (is_integer(a) && is_integer(b)) return integers_equal(a, b);
    return number_as_double(a) == number_as_double(b);
  }
  if (case_insensitive) {
    if (a.is_string() && b.is_string()) {
      return fold_case(a.get_string()) == fold_case(b.get_string());
    }
    // Recursing into values_equal carries both the case folding and the numeric leniency down to
    // the elements, so [1, "A"] equals [1.0, "a"] here.
    if (a.is_array() && b.is_array()) {
      const auto& x = a.get_array();
      const auto& y = b.get_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!values_equal(x[i], y[i], true)) return false;
      }
      return true;
    }
    if (a.is_object() && b.is_object()) {
      const auto& x = a.get_object();
      const auto& y = b.get_object();
      if (x.size() != y.size()) return false;
      for (const auto& member : x) {
        // Member names are matched exactly even when case is ignored; only the values are folded.
        const auto* other = y.if_contains(member.key());
        if (!other || !values_equal(member.value(), *other, true)) return false;
      }
      return true;
    }
  }
  return deep_equal(a, b);
}

// Appends to diffs and never clears it. Paths grow on the way down, as in items[0].name, and an
// empty path stands for the root. Names in ignore_fields are bare member names that apply at every
// depth, not paths.
void compare_values(const bj::value& expected, const bj::value& actual, const std::string& path,
                    const std::set<std::string>& ignore_fields, std::vector<ValueDiff>& diffs) {
  if (expected.is_array() && actual.is_array()) {
    const auto& x = expected.get_array();
    const auto& y = actual.get_array();
    if (x.size() != y.size()) {
      // A length mismatch is reported once, with both sizes, and the elements are not compared, so
      // one inserted element does not produce a difference for each one after it.
      diffs.push_back({path + "[length]", bj::value(static_cast<std::uint64_t>(x.size())),
                       bj::value(static_cast<std::uint64_t>(y.size()))});
      return;
    }
    for (std::size_t i = 0; i < x.size(); ++i) {
      compare_values(x[i], y[i], path + "[" + std::to_string(i) + "]", ignore_fields, diffs);
    }
    return;
  }
  if (expected.is_object() && actual.is_object()) {
    const auto& x = expected.get_object();
    const auto& y = actual.get_object();
    auto child = [&](std::string_view key) {
      return path.empty() ? std::string(key) : path + "." + std::string(key);
    };
    for (const auto& member : x) {
      const std::string key(member.key());
      if (ignore_fields.contains(key)) continue;
      const auto* other = y.if_contains(member.key());
      if (!other) {
        // An absent member is recorded as JSON null. Expected {"a": null} against {} therefore
        // still yields an entry, with null on both sides.
        diffs.push_back({child(key), member.value(), nullptr});
      } else {
        compare_values(member.value(), *other, child(key), ignore_fields, diffs);
      }
    }
    // The second pass finds only members that expected lacks; shared ones were compared above.
    // Extra members thus come after the other differences of the same object.
    for (const auto& member : y) {
      const std::string key(member.key());
      if (ignore_fields.contains(key) || x.contains(member.key())) continue;
      diffs.push_back({child(key), nullptr, member.value()});
    }
    return;
  }
  if (!deep_equal(expected, actual)) diffs.push_back({path, expected, actual});
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto cp = text::decode_utf8_at(text, pos);
    // A byte that does not decode moves the position by one, so the loop still advances. "aé"
    // takes three bytes and counts as 2.
    pos += cp ? cp->length : 1;
    ++count;
  }
  return count;
}

std::expected<bj::value, std::string> value_count(const bj::value& value) {
  switch (value.kind()) {
    case bj::kind::null:
      return bj::value(std::uint64_t{0});
    case bj::kind::string:
      return bj::value(static_cast<std::uint64_t>(char_count(value.get_string())));
    case bj::kind::array:
      return bj::value(static_cast<std::uint64_t>(value.get_array().size()));
    case bj::kind::object:
      return bj::value(static_cast<std::uint64_t>(value.get_object().size()));
    case bj::kind::bool_:
      return std::unexpected(std::string("count(): a boolean has no count"));
    default:
      return std::unexpected(std::string("count(): a number has no count"));
  }
}

std::expected<Pattern, std::string> compile_pattern(std::string_view pattern) {
  RE2::Options options;
  // Keeps the engine from logging a bad pattern; the caller gets the message in the returned error
  // instead.
  options.set_log_errors(false);
  auto compiled = std::make_shared<const RE2>(unicode_classes(pattern), options);
  if (!compiled->ok()) return std::unexpected(compiled->error());
  return compiled;
}

bool pattern_finds(const RE2& pattern, std::string_view text) {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), pattern);
}

// When precompiled is set, pattern and case_insensitive are ignored, so it must have been built
// from the same two values.
std::expected<Pattern, std::string> like_regex(const Pattern& precompiled, std::string_view pattern,
                                               bool case_insensitive) {
  if (precompiled) return precompiled;
  auto compiled = compile_pattern(like_to_regex(pattern, case_insensitive));
  if (!compiled) return std::unexpected("escaped like pattern: " + compiled.error());
  return compiled;
}

namespace {

// Unicode White_Space as an RE2 class body: the engine's \s covers ASCII only.
#define CORVANE_WS                                            \
  R"(\x{9}-\x{D}\x{20}\x{85}\x{A0}\x{1680}\x{2000}-\x{200A})" \
  R"(\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})"

// Each pattern needs its own once and slot, which must outlive the returned reference. The text
// counts only on the first call; threads arriving during that call wait until the slot is filled.
const RE2& fixed_pattern(const char* text, std::once_flag& once, std::unique_ptr<RE2>& slot) {
  std::call_once(once, [&] {
    RE2::Options options;
    options.set_log_errors(false);
    slot = std::make_unique<RE2>(text, options);
  });
  return *slot;
}

}  // namespace

bool matches_url_pattern(std::string_view text) {
  static std::once_flag once;
  static std::unique_ptr<RE2> slot;
  const auto& p = fixed_pattern(
      R"(^[a-zA-Z][a-zA-Z0-9+.\-]*://[^)" CORVANE_WS R"(/?#]+[^)" CORVANE_WS R"(]*$)", once, slot);
  return pattern_finds(p, text);
}

bool matches_email_pattern(std::string_view text) {
  static std::once_flag once;
  static std::unique_ptr<RE2> slot;
  const auto& p = fixed_pattern(R"(^[^@)" CORVANE_WS R"(]+@[^@)" CORVANE_WS
                                R"(.]+(\.[^@)" CORVANE_WS R"(.]+)+$)",
                                once, slot);
  return pattern_finds(p, text);
}

bool is_type_name(std::string_view text) {
  // Outer whitespace and ASCII case are ignored, so " Number " is accepted.
  const auto trimmed = text::trim_unicode_whitespace(text);
  for (std::string_view name : {"number", "string", "array", "object"}) {
    if (text::equals_ascii_nocase(trimmed, name)) return true;
  }
  return false;
}

std::optional<std::pair<std::string, bj::value>> parse_authorization(std::string_view header) {
  // Only the first space separates, so later ones stay in the value; a header without a space
  // gives no result.
  const auto space = header.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string scheme(header.substr(0, space));
  const auto rest = header.substr(space + 1);
  if (text::equals_ascii_nocase(scheme, "basic")) {
    auto decoded = base64::decode(rest, base64::standard);
    // The decoded bytes become JSON strings, so anything that is not valid UTF-8 is refused.
    if (!decoded || !text::is_valid_utf8(*decoded)) return std::nullopt;
    // The first colon ends the user name, so a password may contain colons: "u:p:q" gives "u" and
    // "p:q". Either part may be empty.
    const auto colon = decoded->find(':');
    if (colon == std::string::npos) return std::nullopt;
    bj::object credentials;
    credentials["username"] = decoded->substr(0, colon);
    credentials["password"] = decoded->substr(colon + 1);
    return std::pair{std::move(scheme), bj::value(std::move(credentials))};
  }
  return std::pair{std::move(scheme), bj::value(bj::string(rest))};
}

std::string fold_case(std::string_view text) { return templates::unicode_lower(text); }

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char c = text[pos];
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          out += c;
        }
    }
    ++pos;
  }
  out += '"';
  return out;
}

}  // namespace corvane::assertions
