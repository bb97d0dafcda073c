/*
 * Turns the raw bytes of a request into UTF-8 strings. Form data is split first, then unescaped to
 * bytes, and only then read as UTF-8. Charset decoding looks at a byte-order mark, then at the
 * label, and leaves to ICU what is neither UTF-8 nor UTF-16. ICU's own UTF-16 result goes through
 * the same decoder as UTF-16 input, so surrogates are treated alike on both paths.
 */
#include "http_server/text_decoding.hpp"

#include <bit>
#include <memory>

#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include "core/unicode_text.hpp"
#include "http_server/http_types.hpp"

namespace corvane::http_server {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";


int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The order matters: "%C3%A9" must become the two bytes C3 A9 before they can be read as one
// character.
std::string form_decode(std::string_view piece) {
  return text::utf8_lossy(percent_decode_bytes(piece, true));
}

std::string decode_utf16(std::string_view bytes, bool little_endian) {
  std::string out;
  std::size_t i = 0;
  // Reads two bytes, so callers check `at + 1` against the size first. The unsigned casts keep
  // bytes from 0x80 up from being sign-extended into the other half.
  auto unit = [&](std::size_t at) -> char16_t {
    auto a = static_cast<unsigned char>(bytes[at]), b = static_cast<unsigned char>(bytes[at + 1]);
    return little_endian ? static_cast<char16_t>(a | (b << 8)) : static_cast<char16_t>((a << 8) | b);
  };
  while (i + 1 < bytes.size()) {
    char16_t u = unit(i);
    i += 2;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < bytes.size()) {
        char16_t v = unit(i);
        if (v >= 0xDC00 && v <= 0xDFFF) {
          i += 2;
          // Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          text::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
          continue;
        }
      }
      // Only the high surrogate is used up; the unit after it is read again on its own, so D800
      // 0041 gives a replacement and then "A".
      out.append(kReplacement);
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      out.append(kReplacement);
    } else {
      text::append_utf8(out, u);
    }
  }
  // An odd last byte cannot form a unit and becomes one replacement.
  if (i < bytes.size()) out.append(kReplacement);
  return out;
}

// The web's labels for windows-1252, which the web uses for every Latin-1 name.
bool is_windows_1252_label(std::string_view label) {
  for (std::string_view l : {"ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1",
                             "ibm819", "iso-8859-1", "iso-ir-100", "iso8859-1", "iso88591",
                             "iso_8859-1", "iso_8859-1:1987", "l1", "latin1", "us-ascii",
                             "windows-1252", "x-cp1252"}) {
    if (label == l) return true;
  }
  return false;
}

bool is_utf8_label(std::string_view label) {
  for (std::string_view l : {"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8",
                             "utf8", "x-unicode20utf8"}) {
    if (label == l) return true;
  }
  return false;
}

// `known` is false both when ICU cannot open the name and when the conversion fails; the caller
// then falls back to UTF-8.
std::string decode_with_icu(std::string_view bytes, const char* name, bool& known) {
  UErrorCode status = U_ZERO_ERROR;
  UConverter* converter = ucnv_open(name, &status);
  if (U_FAILURE(status) || converter == nullptr) {
    known = false;
    return {};
  }
  known = true;
  std::unique_ptr<UConverter, decltype(&ucnv_close)> guard(converter, &ucnv_close);
  // Two units per byte and 16 more: 10 bytes get 36 units. A result that did not fit would come
  // back as a failure status.
  std::u16string units(bytes.size() * 2 + 16, u'\0');
  status = U_ZERO_ERROR;
  int32_t length = ucnv_toUChars(converter, units.data(), static_cast<int32_t>(units.size()),
                                 bytes.data(), static_cast<int32_t>(bytes.size()), &status);
  if (U_FAILURE(status)) {
    known = false;
    return {};
  }
  units.resize(static_cast<std::size_t>(length));
  std::string raw(reinterpret_cast<const char*>(units.data()), units.size() * 2);
  // ucnv_toUChars gives native-endian UTF-16.
  return decode_utf16(raw, std::endian::native == std::endian::little);
}

}  // namespace

std::string percent_decode_bytes(std::string_view text, bool plus_as_blank) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+' && plus_as_blank) {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  return bytes;
}

// Splitting comes before decoding, so an escaped "&" or "=" stays inside its name or value. Order
// and repeated names are kept: "a=1&&b&c=x=y" gives (a, 1), (b, empty), (c, x=y).
std::vector<std::pair<std::string, std::string>> parse_form_pairs(std::string_view bytes) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!bytes.empty()) {
    auto amp = bytes.find('&');
    std::string_view piece = bytes.substr(0, amp);
    bytes = amp == std::string_view::npos ? std::string_view{} : bytes.substr(amp + 1);
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      pairs.emplace_back(form_decode(piece), std::string());
    } else {
      pairs.emplace_back(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
    }
  }
  return pairs;
}

std::string decode_charset(std::string_view bytes, std::string_view label) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return text::utf8_lossy(bytes.substr(3));
  if (bytes.starts_with("\xFF\xFE")) return decode_utf16(bytes.substr(2), true);
  if (bytes.starts_with("\xFE\xFF")) return decode_utf16(bytes.substr(2), false);
  // The label lists hold lower-case names and are compared exactly, so case and outer blanks go
  // first.
  std::string name = text::ascii_lower(label);
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
  while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.erase(0, 1);
  if (name.empty() || is_utf8_label(name)) return text::utf8_lossy(bytes);
  // Without a byte-order mark, plain "utf-16" is read as little-endian.
  if (name == "utf-16le" || name == "utf-16") return decode_utf16(bytes, true);
  if (name == "utf-16be") return decode_utf16(bytes, false);
  bool known = false;
  std::string out = decode_with_icu(
      bytes, is_windows_1252_label(name) ? "windows-1252" : name.c_str(), known);
  if (!known) return text::utf8_lossy(bytes);
  return out;
}

}  // namespace corvane::http_server
