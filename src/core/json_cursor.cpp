#include "core/json_cursor.hpp"

#include "core/unicode_text.hpp"

#include <charconv>
#include <cmath>
#include <system_error>
#include <utility>

namespace corvane::json {
namespace {

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofString = "EOF while parsing a string";

// Bytes that end the plain run of a string: the quote, the backslash and control characters.
constexpr auto kStringStop = [] {
  struct Table { bool stop[256] = {}; } t;
  for (int c = 0; c < 0x20; ++c) t.stop[c] = true;
  t.stop[static_cast<unsigned char>('"')] = true;
  t.stop[static_cast<unsigned char>('\\')] = true;
  return t;
}();

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}



}  // namespace

std::string JsonReadError::text() const {
  std::string out = message;
  out += " at line ";
  out += std::to_string(line);
  out += " column ";
  out += std::to_string(column);
  return out;
}

JsonCursor::JsonCursor(std::string_view text, std::uint32_t depth_budget)
    : text_(text), depth_remaining_(depth_budget) {}

JsonPosition JsonCursor::position_of(std::size_t index) const {
  // Line feeds outside whitespace are only consumed on the way to a failure, so counting from the
  // current line's start is cheap; an index before it is recounted from the beginning.
  std::size_t line = line_;
  std::size_t start = line_start_;
  if (index < line_start_) {
    line = 1;
    start = 0;
  }
  for (std::size_t i = start; i < index; ++i) {
    if (text_[i] == '\n') {
      ++line;
      start = i + 1;
    }
  }
  return {line, index - start};
}

JsonReadError JsonCursor::error(std::string message) const {
  const JsonPosition p = position();
  return {std::move(message), p.line, p.column};
}

JsonReadError JsonCursor::peek_error(std::string message) const {
  const JsonPosition p = peek_position();
  return {std::move(message), p.line, p.column};
}

int JsonCursor::skip_whitespace() {
  while (pos_ < text_.size()) {
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == ' ' || c == '\t' || c == '\r') {
      ++pos_;
    } else if (c == '\n') {
      ++pos_;
      ++line_;
      line_start_ = pos_;
    } else {
      return c;
    }
  }
  return -1;
}

JsonResult<JsonKind> JsonCursor::peek_kind() {
  const int c = skip_whitespace();
  switch (c) {
    case -1: return std::unexpected(peek_error(std::string(kEofValue)));
    case 'n': return JsonKind::Null;
    case 't':
    case 'f': return JsonKind::Bool;
    case '"': return JsonKind::String;
    case '[': return JsonKind::Array;
    case '{': return JsonKind::Object;
    default:
      if (c == '-' || is_digit(static_cast<unsigned char>(c))) return JsonKind::Number;
      return std::unexpected(peek_error("expected value"));
  }
}

JsonResult<JsonToken> JsonCursor::next_value() {
  container_start_ = false;
  JsonToken token;
  const int c = skip_whitespace();
  switch (c) {
    case -1: return std::unexpected(peek_error(std::string(kEofValue)));
    case 'n':
      ++pos_;
      if (auto r = read_ident("ull"); !r) return std::unexpected(std::move(r.error()));
      token.type = JsonToken::Type::Null;
      return token;
    case 't':
      ++pos_;
      if (auto r = read_ident("rue"); !r) return std::unexpected(std::move(r.error()));
      token.type = JsonToken::Type::Bool;
      token.boolean = true;
      return token;
    case 'f':
      ++pos_;
      if (auto r = read_ident("alse"); !r) return std::unexpected(std::move(r.error()));
      token.type = JsonToken::Type::Bool;
      return token;
    case '"': {
      ++pos_;
      auto s = read_string();
      if (!s) return std::unexpected(std::move(s.error()));
      token.type = JsonToken::Type::String;
      token.string = *s;
      return token;
    }
    case '[':
    case '{':
      if (auto r = open_container(); !r) return std::unexpected(std::move(r.error()));
      token.type = c == '[' ? JsonToken::Type::ArrayBegin : JsonToken::Type::ObjectBegin;
      return token;
    case '-':
      ++pos_;
      if (auto r = read_number(true, token); !r) return std::unexpected(std::move(r.error()));
      return token;
    default:
      if (is_digit(static_cast<unsigned char>(c))) {
        if (auto r = read_number(false, token); !r) return std::unexpected(std::move(r.error()));
        return token;
      }
      return std::unexpected(peek_error("expected value"));
  }
}

JsonResult<void> JsonCursor::open_container() {
  // The check comes before the bracket is consumed, so the failure points at the bracket.
  if (depth_remaining_ <= 1) return std::unexpected(peek_error("recursion limit exceeded"));
  --depth_remaining_;
  ++pos_;
  container_start_ = true;
  return {};
}

JsonResult<void> JsonCursor::read_ident(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ >= text_.size()) return std::unexpected(error(std::string(kEofValue)));
    if (text_[pos_++] != expected) return std::unexpected(error("expected ident"));
  }
  return {};
}

JsonResult<void> JsonCursor::read_number(bool negative, JsonToken& token) {
  const std::size_t start = negative ? pos_ - 1 : pos_;
  const std::size_t size = text_.size();
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(text_[i]); };

  if (pos_ >= size) return std::unexpected(error(std::string(kEofValue)));
  const unsigned char first = at(pos_++);
  std::uint64_t significand = 0;
  bool overflow = false;
  if (first == '0') {
    if (pos_ < size && is_digit(at(pos_))) return std::unexpected(peek_error("invalid number"));
  } else if (is_digit(first)) {
    significand = first - '0';
    while (pos_ < size && is_digit(at(pos_))) {
      const unsigned digit = at(pos_) - '0';
      if (significand > (UINT64_MAX - digit) / 10) overflow = true;
      significand = significand * 10 + digit;
      ++pos_;
    }
  } else {
    return std::unexpected(error("invalid number"));
  }
  const std::size_t int_end = pos_;

  bool is_float = false;
  if (pos_ < size && at(pos_) == '.') {
    is_float = true;
    ++pos_;
    if (pos_ >= size) return std::unexpected(peek_error(std::string(kEofValue)));
    if (!is_digit(at(pos_))) return std::unexpected(peek_error("invalid number"));
    while (pos_ < size && is_digit(at(pos_))) ++pos_;
  }
  const std::size_t mantissa_end = pos_;

  // The exponent's value, saturated: it only decides overflow from underflow below.
  std::int64_t exponent = 0;
  if (pos_ < size && (at(pos_) == 'e' || at(pos_) == 'E')) {
    is_float = true;
    ++pos_;
    bool exp_negative = false;
    if (pos_ < size && (at(pos_) == '+' || at(pos_) == '-')) exp_negative = at(pos_++) == '-';
    if (pos_ >= size) return std::unexpected(error(std::string(kEofValue)));
    if (!is_digit(at(pos_++))) return std::unexpected(error("invalid number"));
    exponent = at(pos_ - 1) - '0';
    while (pos_ < size && is_digit(at(pos_))) {
      if (exponent < 1'000'000'000'000) exponent = exponent * 10 + (at(pos_) - '0');
      ++pos_;
    }
    if (exp_negative) exponent = -exponent;
  }

  if (!is_float && !overflow) {
    if (!negative) {
      token.type = JsonToken::Type::UInt64;
      token.uint64 = significand;
      return {};
    }
    if (significand != 0 && significand <= (std::uint64_t{1} << 63)) {
      token.type = JsonToken::Type::Int64;
      token.int64 = static_cast<std::int64_t>(~significand + 1);
      return {};
    }
    // "-0" and integers below the int64 range continue as doubles.
  }

  token.type = JsonToken::Type::Double;
  const char* begin = text_.data() + start;
  const char* end = text_.data() + pos_;
  const auto res = std::from_chars(begin, end, token.number);
  if (res.ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: find the power of ten of the first non-zero digit.
    const std::size_t digits_begin = negative ? start + 1 : start;
    std::int64_t lead;
    if (at(digits_begin) != '0') {
      lead = static_cast<std::int64_t>(int_end - digits_begin) - 1;
    } else {
      std::size_t i = int_end + 1;  // the first fraction digit
      while (i < mantissa_end && at(i) == '0') ++i;
      // Digits that are all zero make a zero that no exponent can push out of range.
      lead = i < mantissa_end ? -static_cast<std::int64_t>(i - int_end) : INT64_MIN / 2;
    }
    if (lead + exponent >= 0) return std::unexpected(error("number out of range"));
    token.number = negative ? -0.0 : 0.0;
  }
  return {};
}

JsonResult<std::string_view> JsonCursor::read_string() {
  const char* data = text_.data();
  const std::size_t size = text_.size();
  scratch_.clear();
  bool escaped = false;
  unsigned char high = 0;  // OR of all raw bytes: bit 7 set means there is non-ASCII to check
  std::size_t run = pos_;
  for (;;) {
    while (pos_ < size && !kStringStop.stop[static_cast<unsigned char>(data[pos_])]) {
      high |= static_cast<unsigned char>(data[pos_]);
      ++pos_;
    }
    if (pos_ >= size) return std::unexpected(error(std::string(kEofString)));
    const char c = data[pos_];
    if (c == '"') {
      std::string_view out;
      if (escaped) {
        scratch_.append(data + run, pos_ - run);
        out = scratch_;
      } else {
        out = std::string_view(data + run, pos_ - run);
      }
      ++pos_;
      // Escapes only ever produce well-formed UTF-8, so only raw non-ASCII bytes need checking.
      if ((high & 0x80) && !text::is_valid_utf8(out)) {
        return std::unexpected(error("invalid unicode code point"));
      }
      return out;
    }
    if (c == '\\') {
      escaped = true;
      scratch_.append(data + run, pos_ - run);
      ++pos_;
      if (auto r = read_escape(); !r) return std::unexpected(std::move(r.error()));
      run = pos_;
      continue;
    }
    ++pos_;
    return std::unexpected(
        error("control character (\\u0000-\\u001F) found while parsing a string"));
  }
}

JsonResult<void> JsonCursor::read_escape() {
  if (pos_ >= text_.size()) return std::unexpected(error(std::string(kEofString)));
  switch (text_[pos_++]) {
    case '"': scratch_ += '"'; return {};
    case '\\': scratch_ += '\\'; return {};
    case '/': scratch_ += '/'; return {};
    case 'b': scratch_ += '\b'; return {};
    case 'f': scratch_ += '\f'; return {};
    case 'n': scratch_ += '\n'; return {};
    case 'r': scratch_ += '\r'; return {};
    case 't': scratch_ += '\t'; return {};
    case 'u': break;
    default: return std::unexpected(error("invalid escape"));
  }
  auto first = read_hex4();
  if (!first) return std::unexpected(std::move(first.error()));
  const std::uint32_t hi = *first;
  if (hi >= 0xDC00 && hi <= 0xDFFF) {
    return std::unexpected(error("lone leading surrogate in hex escape"));
  }
  if (hi < 0xD800 || hi > 0xDBFF) {
    text::append_utf8(scratch_, hi);
    return {};
  }
  // A leading surrogate must be followed at once by a \u escape of a trailing one.
  for (char expected : std::string_view("\\u")) {
    if (pos_ >= text_.size()) return std::unexpected(error(std::string(kEofString)));
    if (text_[pos_++] != expected) return std::unexpected(error("unexpected end of hex escape"));
  }
  auto second = read_hex4();
  if (!second) return std::unexpected(std::move(second.error()));
  const std::uint32_t lo = *second;
  if (lo < 0xDC00 || lo > 0xDFFF) {
    return std::unexpected(error("lone leading surrogate in hex escape"));
  }
  text::append_utf8(scratch_, 0x10000 + ((hi - 0xD800) << 10) + (lo - 0xDC00));
  return {};
}

JsonResult<std::uint32_t> JsonCursor::read_hex4() {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    if (pos_ >= text_.size()) return std::unexpected(error(std::string(kEofString)));
    const int digit = hex_value(static_cast<unsigned char>(text_[pos_++]));
    if (digit < 0) return std::unexpected(error("invalid escape"));
    value = value * 16 + static_cast<std::uint32_t>(digit);
  }
  return value;
}

JsonResult<bool> JsonCursor::next_element() {
  const bool first = std::exchange(container_start_, false);
  int c = skip_whitespace();
  if (c == -1) return std::unexpected(peek_error("EOF while parsing a list"));
  if (c == ']') return false;
  if (first) return true;
  if (c != ',') return std::unexpected(peek_error("expected `,` or `]`"));
  ++pos_;
  c = skip_whitespace();
  if (c == ']') return std::unexpected(peek_error("trailing comma"));
  if (c == -1) return std::unexpected(peek_error(std::string(kEofValue)));
  return true;
}

JsonResult<void> JsonCursor::end_array() {
  container_start_ = false;
  int c = skip_whitespace();
  if (c == ']') {
    ++pos_;
    ++depth_remaining_;
    return {};
  }
  if (c == -1) return std::unexpected(peek_error("EOF while parsing a list"));
  if (c == ',') {
    ++pos_;
    c = skip_whitespace();
    if (c == ']') return std::unexpected(peek_error("trailing comma"));
  }
  return std::unexpected(peek_error("trailing characters"));
}

JsonResult<std::optional<std::string_view>> JsonCursor::next_key() {
  const bool first = std::exchange(container_start_, false);
  int c = skip_whitespace();
  if (c == '}') return std::optional<std::string_view>();
  if (c == -1) return std::unexpected(peek_error("EOF while parsing an object"));
  if (!first) {
    if (c != ',') return std::unexpected(peek_error("expected `,` or `}`"));
    ++pos_;
    c = skip_whitespace();
  }
  switch (c) {
    case '"': {
      ++pos_;
      auto key = read_string();
      if (!key) return std::unexpected(std::move(key.error()));
      return std::optional<std::string_view>(*key);
    }
    case '}': return std::unexpected(peek_error("trailing comma"));
    case -1: return std::unexpected(peek_error(std::string(kEofValue)));
    default: return std::unexpected(peek_error("key must be a string"));
  }
}

JsonResult<void> JsonCursor::read_colon() {
  const int c = skip_whitespace();
  if (c == ':') {
    ++pos_;
    return {};
  }
  if (c == -1) return std::unexpected(peek_error("EOF while parsing an object"));
  return std::unexpected(peek_error("expected `:`"));
}

JsonResult<void> JsonCursor::end_object() {
  container_start_ = false;
  const int c = skip_whitespace();
  if (c == '}') {
    ++pos_;
    ++depth_remaining_;
    return {};
  }
  if (c == -1) return std::unexpected(peek_error("EOF while parsing an object"));
  if (c == ',') return std::unexpected(peek_error("trailing comma"));
  return std::unexpected(peek_error("trailing characters"));
}

JsonResult<void> JsonCursor::skip_value() {
  // The open containers, innermost last: 'a' for an array, 'o' for an object.
  std::string open;
  for (;;) {
    auto token = next_value();
    if (!token) return std::unexpected(std::move(token.error()));
    if (token->type == JsonToken::Type::ArrayBegin) open += 'a';
    if (token->type == JsonToken::Type::ObjectBegin) open += 'o';
    // Find the next value to read, closing every container that has ended.
    for (;;) {
      if (open.empty()) return {};
      if (open.back() == 'a') {
        auto more = next_element();
        if (!more) return std::unexpected(std::move(more.error()));
        if (*more) break;
        if (auto r = end_array(); !r) return r;
      } else {
        auto key = next_key();
        if (!key) return std::unexpected(std::move(key.error()));
        if (*key) {
          if (auto r = read_colon(); !r) return r;
          break;
        }
        if (auto r = end_object(); !r) return r;
      }
      open.pop_back();
    }
  }
}

JsonResult<void> JsonCursor::finish() {
  if (skip_whitespace() != -1) return std::unexpected(peek_error("trailing characters"));
  return {};
}

}  // namespace corvane::json
