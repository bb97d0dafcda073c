// The formats of `@name` and `@name "...\(x)..."`: JSON and text, HTML and URI escapes, CSV, TSV
// and shell words, base64 and base32 in both directions.

#include "jq/interpreter.hpp"

#include "core/base64.hpp"

namespace corvane::jq {

namespace {

// The html, uri, base64 and base32 formats, and both decoders, read their input through here and
// so work on the bytes of its text. The json, csv, tsv and sh formats look at the value's type
// instead.
std::string text_of(const value& v) { return Interpreter::as_text(v); }

std::string json_format(const value& v) { return jq_text(v); }

// Each character of the source is looked at once and the output is never rescanned, so the & of an
// escape just written is not escaped again: a<b gives a&lt;b.
std::string html_format(const value& v) {
  std::string out;
  for (char c : text_of(v)) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&apos;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Every byte but the unreserved characters of URIs is percent-encoded.
std::string uri_format(const value& v) {
  std::string out;
  // The unsigned type matters: isalnum is undefined for negative values other than EOF, and the
  // hex form needs a value of 0 to 255. A two-byte é comes out as %C3%A9.
  for (unsigned char c : text_of(v)) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// One row of CSV (strings quoted, quotes doubled) or TSV (tabs, newlines, returns and
// backslashes escaped); numbers and booleans as their text, null as nothing.
template <bool Csv>
std::string row_format(const value& v) {
  const auto* a = v.if_array();
  if (!a) {
    throw type_error(describe(v) + (Csv ? " cannot be csv-formatted, only an array can be"
                                        : " cannot be tsv-formatted, only an array can be"));
  }
  std::string out;
  bool first = true;
  for (const auto& e : *a) {
    // The separator depends on position and not on content, so a null still holds its column:
    // [1,null,"a"] gives 1,,"a" as CSV. An empty array gives an empty string.
    if (!first) out += Csv ? ',' : '\t';
    first = false;
    if (e.is_string()) {
      const std::string_view s = e.get_string();
      if (Csv) out += '"';
      for (char c : s) {
        if (Csv) {
          // Both branches are string views so that the conditional has one type. The view of c is
          // used up within this statement, before the loop variable changes.
          out += c == '"' ? std::string_view("\"\"") : std::string_view(&c, 1);
        } else if (c == '\t') {
          out += "\\t";
        } else if (c == '\n') {
          out += "\\n";
        } else if (c == '\r') {
          out += "\\r";
        } else if (c == '\\') {
          out += "\\\\";
        } else {
          out += c;
        }
      }
      if (Csv) out += '"';
    } else if (e.is_number() || e.is_bool()) {
      out += jq_text(e);
    } else if (!e.is_null()) {
      // Only arrays and objects are left here; a row is flat, so a nested one fails the whole row.
      throw type_error(describe(e) + " is not valid in a csv row");
    }
  }
  return out;
}

// Shell words: strings single-quoted, other scalars as their JSON text; an array gives one word
// per element.
std::string sh_format(const value& v) {
  // Handles one word. Arrays are refused here, so the loop below unpacks just the outermost level
  // and [[1]] is an error.
  auto quote = [](const value& e) -> std::string {
    if (e.is_string()) {
      std::string out = "'";
      for (char c : std::string_view(e.get_string())) {
        // A single quote cannot appear inside single quotes, so the word is closed, an escaped
        // quote is written and the word is reopened: it's becomes 'it'\''s'. An empty string still
        // gives a word, ''.
        out += c == '\'' ? std::string_view("'\\''") : std::string_view(&c, 1);
      }
      return out + "'";
    }
    if (e.is_array() || e.is_object()) throw type_error(describe(e) + " can not be escaped for shell");
    return jq_text(e);
  };
  if (const auto* a = v.if_array()) {
    std::string out;
    for (std::size_t i = 0; i < a->size(); ++i) out += (i ? " " : "") + quote((*a)[i]);
    return out;
  }
  return quote(v);
}

std::string base64_format(const value& v) { return base64::encode(text_of(v)); }

std::string base64d_format(const value& v) {
  const std::string text = text_of(v);
  auto decoded = base64::decode(text, {base64::Alphabet::Standard, base64::Padding::Indifferent});
  if (decoded) return std::move(*decoded);
  // Six bits left over after the last whole byte cannot make one.
  const std::size_t digits = text.find('=') == std::string::npos ? text.size() : text.find('=');
  // The count stops at the first = and takes in invalid characters too. It only chooses the
  // message: QUJDR has 5 digits and 5 % 4 is 1, so a trailing byte is reported, while QU*D has 4
  // and is reported as invalid data.
  if (digits % 4 == 1) throw type_error(describe(value(text)) + " trailing base64 byte found");
  throw type_error(describe(value(text)) + " is not valid base64 data");
}

// A character's position is its five-bit value; the encoder indexes this string and the decoder
// searches it, so the order must not change.
constexpr std::string_view base32_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

std::string base32_format(const value& v) {
  const std::string bytes = text_of(v);
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 5) {
    // Five bytes make 40 bits, read as eight groups of five from the top. A short last chunk is
    // filled with zero bytes so that the shifts stay the same. For the single byte f (0x66) the
    // first two groups are 12 and 24, giving MY, and six = signs complete the block.
    std::uint64_t chunk = 0;
    const std::size_t n = std::min<std::size_t>(5, bytes.size() - i);
    for (std::size_t k = 0; k < 5; ++k) {
      chunk = (chunk << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    }
    // 1..5 input bytes give 2, 4, 5, 7 or 8 significant characters.
    static constexpr std::size_t significant[] = {0, 2, 4, 5, 7, 8};
    for (std::size_t k = 0; k < 8; ++k) {
      out += k < significant[n] ? base32_alphabet[(chunk >> (35 - 5 * k)) & 31] : '=';
    }
  }
  return out;
}

std::string base32d_format(const value& v) {
  const std::string text = text_of(v);
  std::string out;
  std::uint64_t bits = 0;
  int count = 0;
  for (char c : text) {
    // Decoding ends at the first =, and whatever follows it is not looked at. Padding is not
    // required either.
    if (c == '=') break;
    const auto at = base32_alphabet.find(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    if (at == std::string_view::npos) throw type_error(describe(value(text)) + " is not valid base32 data");
    // Used bits are never cleared: they move up and fall off the top of the unsigned word, and the
    // mask below picks out the wanted byte. For MY the value is 12 * 32 + 24 = 408 with 10 bits
    // counted; 408 >> 2 is 102, the letter f, and the 2 bits left over are dropped.
    bits = (bits << 5) | at;
    count += 5;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

using Formatter = std::string (*)(const value&);

// The functions are plain pointers, so a formatter can keep no state and sees nothing but the
// value.
struct FormatEntry {
  std::string_view name;
  Formatter fn;
};

constexpr FormatEntry formats[] = {
    {"text", text_of},
    {"json", json_format},
    {"html", html_format},
    {"uri", uri_format},
    {"csv", row_format<true>},
    {"tsv", row_format<false>},
    {"sh", sh_format},
    {"base64", base64_format},
    {"base64d", base64d_format},
    {"base32", base32_format},
    {"base32d", base32d_format},
};

}  // namespace

// The name is compared exactly, case included, and without the @ sign. An unknown name is an error
// raised only when the format is applied.
std::string apply_format(std::string_view name, const value& v) {
  for (const auto& f : formats) {
    if (f.name == name) return f.fn(v);
  }
  throw type_error(std::string(name) + " is not a valid format");
}

}  // namespace corvane::jq
