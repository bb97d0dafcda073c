/*
 * Turns raw bytes into code points and back without ever reading past the view. One strict decoder
 * sets what counts as well-formed, and validation, Unicode trimming and lossy conversion all step
 * through the text by the length it returns. Trimming yields a view into the caller's bytes, so
 * those must outlive the result; no state is kept between calls.
 */
#include "core/unicode_text.hpp"

namespace corvane::text {

std::optional<CodePoint> decode_utf8_at(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return std::nullopt;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) return CodePoint{b0, 1};
  std::size_t length = 0;
  char32_t value = 0;
  char32_t min_value = 0;
  // C0 and C1 could only start overlong forms of ASCII, and F5 upwards would exceed U+10FFFF, so
  // neither is accepted as a lead byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2, value = b0 & 0x1F, min_value = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3, value = b0 & 0x0F, min_value = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4, value = b0 & 0x07, min_value = 0x10000;
  } else {
    return std::nullopt;
  }
  if (s.size() - pos < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (b & 0x3F);
  }
  // The length alone does not prove the shortest form: E0 80 80 decodes to 0, below the three-byte
  // minimum of 0x800, and is refused here.
  if (value < min_value || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return std::nullopt;
  }
  return CodePoint{value, length};
}

bool is_valid_utf8(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    const auto cp = decode_utf8_at(s, pos);
    if (!cp) return false;
    pos += cp->length;
  }
  return true;
}

std::string_view trim_ascii_whitespace(std::string_view s) {
  while (!s.empty() && is_ascii_whitespace(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_whitespace(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trim_unicode_whitespace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const auto cp = decode_utf8_at(s, begin);
    if (!cp || !is_unicode_whitespace(cp->value)) break;
    begin += cp->length;
  }
  std::size_t end = s.size();
  // Stopping at begin keeps the two trims from crossing; text that is all white space has begin at
  // its end already and gives an empty view.
  while (end > begin) {
    // Step back to the lead byte of the last sequence (at most four bytes).
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    const auto cp = decode_utf8_at(s, start);
    // The sequence must finish exactly at end. For a space followed by a stray 0x80, the step back
    // lands on the space, whose length of 1 falls short, so trimming stops.
    if (!cp || start + cp->length != end || !is_unicode_whitespace(cp->value)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

// The caller keeps cp in range, as nothing is checked here. U+20AC takes the three-byte branch and
// becomes E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::optional<std::uint64_t> parse_plain_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so value never wraps: after 1844674407370955161 a digit 5 still
    // fits, while a 6 lowers the limit to 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

namespace {

// The length of the longest prefix at `pos` that could start a well-formed sequence (at least 1):
// the "maximal subpart" that one replacement character stands for.
std::size_t maximal_subpart(std::string_view s, std::size_t pos) {
  auto b = static_cast<unsigned char>(s[pos]);
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    // These narrower bounds on the second byte mirror the decoder's refusal of overlong forms,
    // surrogates and values above U+10FFFF. E2 82 41 gives length 2, but E0 80 gives 1, leaving
    // the 80 to be replaced separately.
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t len = 1;
  for (std::size_t i = 0; i < need && pos + len < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[pos + len]);
    if (i == 0 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) break;
    ++len;
  }
  return len;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    if (auto cp = decode_utf8_at(bytes, pos)) {
      out.append(bytes.substr(pos, cp->length));
      pos += cp->length;
    } else {
      out.append("\xEF\xBF\xBD");
      pos += maximal_subpart(bytes, pos);
    }
  }
  return out;
}

}  // namespace corvane::text
