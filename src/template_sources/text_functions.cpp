/*
 * Carries out the text filters of template pipelines. apply_text_filter picks a branch by filter
 * name, turns the value into text (number_format reads it as a number instead) and passes it to
 * the helpers. Case styles run through split_words and join_words, extraction through RE2 patterns
 * and first_match, while percent-encoding and digests work on bytes rather than characters. The
 * result has three outcomes: nothing for a filter name not handled here, an error text for a
 * filter that failed, otherwise a value. The functions share no changing state; the patterns are
 * built on first use and only read after that.
 */
#include "template_sources/text_functions.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <re2/re2.h>
#include <unicode/uchar.h>

#include "core/byte_encoding.hpp"
#include "core/unicode_text.hpp"
#include "templates/case_mapping.hpp"

namespace corvane::template_sources {

namespace {

using templates::Filter;
using templates::TemplateValue;
using templates::text_to_number;

// ---------------------------------------------------------------------------------------------
// Characters.

std::u32string code_points(std::string_view s) {
  std::u32string out;
  for (std::size_t pos = 0; pos < s.size();) {
    auto cp = text::decode_utf8_at(s, pos);
    if (cp) {
      out += cp->value;
      pos += cp->length;
    } else {
      // A byte that starts no valid sequence becomes U+FFFD, and the position moves on by that one
      // byte, so decoding picks up again at the next valid character. As U+FFFD is not
      // alphanumeric, split_words treats it as a word break.
      out += U'\uFFFD';
      ++pos;
    }
  }
  return out;
}

std::string utf8(std::u32string_view cps) {
  std::string out;
  for (char32_t c : cps) text::append_utf8(out, c);
  return out;
}

bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }
// Counts letter numbers and fractions as well as decimal digits, so U+00BD (one half) is numeric
// just like '7'.
bool is_numeric(char32_t c) {
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}
bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric(c); }
bool is_lower(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE); }
bool is_upper(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE); }

// Gives text rather than a single code point, since Unicode upper-casing can lengthen a character:
// U+00DF becomes "SS" under the full mapping.
std::string upper_of(char32_t c) { return templates::unicode_upper(utf8(std::u32string(1, c))); }
std::string lower_of(char32_t c) { return templates::unicode_lower(utf8(std::u32string(1, c))); }

// ---------------------------------------------------------------------------------------------
// Case styles.

std::string capitalize_word(std::string_view word) {
  const std::u32string cps = code_points(word);
  if (cps.empty()) return {};
  // The rest of the word is lowered, so the acronym "XML" comes out as "Xml".
  return upper_of(cps[0]) + templates::unicode_lower(utf8(std::u32string_view(cps).substr(1)));
}

// For the words XML, Http, Request, style 0 with "_" gives xml_http_request, style 1 without a
// separator gives xmlHttpRequest and style 2 with a blank gives "Xml Http Request".
std::string join_words(const std::vector<std::string>& words, std::string_view separator,
                       int style) {  // 0 lower, 1 camel, 2 capitalized
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) out += separator;
    const bool capital = style == 2 || (style == 1 && i > 0);
    out += capital ? capitalize_word(words[i]) : templates::unicode_lower(words[i]);
  }
  return out;
}

// Lowers every letter except the first one of the text and the first one after '.', '!' or '?'.
// The flag survives blanks and digits until a letter uses it: "HELLO. 3 DOGS" gives "Hello. 3
// Dogs". Abbreviations count as sentence ends too, so "e.g. this" gives "E.G. This".
std::string sentence_case(std::string_view text) {
  std::string out;
  bool capitalize = true;
  for (char32_t c : code_points(text)) {
    if (is_alphabetic(c)) {
      out += capitalize ? upper_of(c) : lower_of(c);
      capitalize = false;
    } else {
      if (c == U'.' || c == U'!' || c == U'?') capitalize = true;
      text::append_utf8(out, c);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Numbers.

constexpr std::size_t kMaxDecimals = 65'535;

// ---------------------------------------------------------------------------------------------
// Extraction. "\s" of the patterns means Unicode white space, spelled out for RE2.

constexpr std::string_view kWhiteSpaceClass =
    "\\x{9}-\\x{d}\\x{20}\\x{85}\\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}\\x{202f}"
    "\\x{205f}\\x{3000}";

const RE2& url_pattern() {
  // The white space list is placed inside the negated class, so a URL runs until white space, a
  // quote, an angle bracket or a backslash. Punctuation that follows a URL directly is therefore
  // part of the match, and the scheme must be in lower case.
  static const RE2 re(fmt::format("https?://[^{}\"'<>\\\\]+", kWhiteSpaceClass));
  return re;
}
const RE2& email_pattern() {
  // Group 1 is the domain, which extract_domain asks for. It needs at least one dot, so
  // "user@localhost" does not match.
  static const RE2 re("[A-Za-z0-9._%+\\-]+@([A-Za-z0-9\\-]+(?:\\.[A-Za-z0-9\\-]+)+)");
  return re;
}
const RE2& domain_pattern() {
  static const RE2 re("(?:https?://)?(?:www\\.)?([A-Za-z0-9\\-]+(?:\\.[A-Za-z0-9\\-]+)+)");
  return re;
}

// The whole first match (group 0) or the first group of the first match.
std::optional<std::string> first_match(const RE2& re, std::string_view text, int group) {
  // Room for the whole match and one group, so `group` must be 0 or 1. The pieces point into
  // `text`, which is why the result is copied out.
  std::array<re2::StringPiece, 2> parts;
  if (!re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED,
                parts.data(), group + 1)) {
    return std::nullopt;
  }
  return std::string(parts[group].data(), parts[group].size());
}

std::optional<std::string> url_path(std::string_view text) {
  auto url = first_match(url_pattern(), text, 0);
  if (!url) return std::nullopt;
  const auto scheme_end = url->find("://");
  if (scheme_end == std::string::npos) return std::nullopt;
  const std::string_view rest = std::string_view(*url).substr(scheme_end + 3);
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::string("/");
  const std::string_view path = rest.substr(slash);
  return std::string(path.substr(0, path.find_first_of("?#")));
}

// ---------------------------------------------------------------------------------------------
// Percent-encoding.

std::string percent_encode(std::string_view text, std::string_view kept) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    // Bytes from 0x80 up are always escaped, so a character outside ASCII yields one escape per
    // UTF-8 byte: U+00E9 becomes "%C3%A9".
    if (alnum || (c < 0x80 && kept.find(static_cast<char>(c)) != std::string_view::npos)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Where the bytes stop being UTF-8, worded as "invalid utf-8 sequence of N bytes from index I"
// or "incomplete utf-8 byte sequence from index I".
std::optional<std::string> utf8_problem(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    if (auto cp = text::decode_utf8_at(bytes, pos)) {
      pos += cp->length;
      continue;
    }
    const auto lead = static_cast<unsigned char>(bytes[pos]);
    // The lead byte tells how long the sequence should be. Bytes that cannot lead one
    // (continuation bytes, 0xC0, 0xC1 and those above 0xF4) count as a faulty sequence of length
    // 1.
    const std::size_t want = lead > 0xF4 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 1;
    std::size_t good = 1;
    while (good < want && pos + good < bytes.size() &&
           (static_cast<unsigned char>(bytes[pos + good]) & 0xC0) == 0x80) {
      ++good;
    }
    // Only a sequence cut off by the end of the text is incomplete. The bytes E2 82 at the end are
    // incomplete, whereas E2 followed by 'A' is an invalid sequence of 1 byte.
    if (want > 1 && pos + good == bytes.size() && good < want) {
      return fmt::format("incomplete utf-8 byte sequence from index {}", pos);
    }
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", want > 1 ? good : 1, pos);
  }
  return std::nullopt;
}

std::expected<std::string, std::string> percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape needs two hex digits after the sign. Anything else, such as "100%" or "%zz", is
    // copied as it stands, and '+' is not turned into a blank.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  // Checked only once all bytes are decoded, because one character may span several escapes, as in
  // "%C3%A9". The index in the message counts decoded bytes: "a%FF" reports index 1.
  if (auto problem = utf8_problem(out)) return std::unexpected(*problem);
  return out;
}

// ---------------------------------------------------------------------------------------------
// The filter table.

bool is_case_filter(std::string_view name) {
  return name == "snake_case" || name == "kebab_case" || name == "camel_case" ||
         name == "pascal_case" || name == "title_case";
}

}  // namespace

// Works in two passes. The first cuts at separators, at lower-to-upper changes and between digits
// and other characters: "user2Name" gives user, 2, Name. The second cuts each piece before the
// last capital of an acronym, which needs a look at the following character.
std::vector<std::string> split_words(std::string_view text) {
  const std::u32string cps = code_points(text);
  std::vector<std::u32string> words;
  std::u32string current;
  for (std::size_t i = 0; i < cps.size(); ++i) {
    const char32_t c = cps[i];
    if (!is_alphanumeric(c)) {
      if (!current.empty()) words.push_back(std::move(current));
      current.clear();
      continue;
    }
    if (i > 0) {
      const char32_t p = cps[i - 1];
      if ((is_lower(p) && is_upper(c)) || (is_numeric(p) != is_numeric(c))) {
        // After a separator `current` is already empty, so the check keeps empty words out of the
        // list. The clear() afterwards matters because a moved-from string has no specified
        // content.
        if (!current.empty()) words.push_back(std::move(current));
        current.clear();
      }
    }
    current += c;
  }
  if (!current.empty()) words.push_back(std::move(current));

  std::vector<std::string> out;
  for (const auto& word : words) {
    std::size_t start = 0;
    if (word.size() >= 3) {
      for (std::size_t i = 1; i + 1 < word.size(); ++i) {
        // In "XMLHttp" this holds at index 3: 'H' and the 'L' before it are capitals and 't' is
        // lower case, so "XML" is stored and the next word starts at 'H'.
        if (is_upper(word[i]) && is_upper(word[i - 1]) && is_lower(word[i + 1])) {
          if (i > start) out.push_back(utf8(std::u32string_view(word).substr(start, i - start)));
          start = i;
        }
      }
    }
    if (start < word.size()) out.push_back(utf8(std::u32string_view(word).substr(start)));
  }
  return out;
}

std::string collapse_whitespace(std::string_view text) {
  std::string out;
  bool in_run = false;
  bool run_has_newline = false;
  for (char32_t c : code_points(text)) {
    if (text::is_unicode_whitespace(c)) {
      in_run = true;
      run_has_newline = run_has_newline || c == U'\n';
      continue;
    }
    // A run is written only when a further character follows it, which drops trailing white space;
    // the test on `out` drops leading white space. "a \n b" gives 'a', one line feed, 'b'.
    if (in_run && !out.empty()) out += run_has_newline ? '\n' : ' ';
    in_run = false;
    run_has_newline = false;
    text::append_utf8(out, c);
  }
  return out;
}

std::string format_grouped_number(double x, std::size_t decimals, std::string_view thousands,
                                  std::string_view point) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  // Formatting the absolute value keeps the sign out of the digit count used for grouping. The
  // sign comes from the unrounded number, so -0.001 with 2 decimals gives "-0.00".
  const std::string plain = fmt::format("{:.{}f}", std::fabs(x), decimals);
  const auto dot = plain.find('.');
  const std::string integer = plain.substr(0, dot);
  std::string out = (x < 0) ? "-" : "";
  for (std::size_t i = 0; i < integer.size(); ++i) {
    // A separator goes in wherever the number of digits left is a multiple of three: 1234567 has 7
    // digits, so they land before indexes 1 and 4, giving 1,234,567.
    if (i > 0 && (integer.size() - i) % 3 == 0) out += thousands;
    out += integer[i];
  }
  if (dot != std::string::npos) {
    out += point;
    out += plain.substr(dot + 1);
  }
  return out;
}

std::expected<std::string, std::string> digest_by_name(std::string_view bytes,
                                                       std::string_view algorithm) {
  const std::string name = text::ascii_lower(text::trim_unicode_whitespace(algorithm));
  const EVP_MD* md = name == "sha1"     ? EVP_sha1()
                     : name == "sha256" ? EVP_sha256()
                     : name == "sha384" ? EVP_sha384()
                     : name == "sha512" ? EVP_sha512()
                                        : nullptr;
  if (!md) {
    return std::unexpected(fmt::format(
        "unsupported hash algorithm '{}' \u2014 use sha1, sha256, sha384 or sha512", name));
  }
  // The buffer has OpenSSL's largest digest size and is cut to the reported length afterwards. The
  // result is raw bytes, not printable text; the hash filter encodes it.
  std::string out(EVP_MAX_MD_SIZE, '\0');
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), reinterpret_cast<unsigned char*>(out.data()), &length,
                 md, nullptr) != 1) {
    return std::unexpected(fmt::format("{} digest failed", name));
  }
  out.resize(length);
  return out;
}

std::optional<std::expected<TemplateValue, std::string>> apply_text_filter(
    const Filter& filter, const TemplateValue& value) {
  using Result = std::expected<TemplateValue, std::string>;
  const std::string& name = filter.name;
  // Missing arguments take the fallback by position, but an argument given as empty text is used
  // as it is.
  auto arg = [&](std::size_t i, std::string_view fallback) -> std::string_view {
    return i < filter.args.size() ? std::string_view(filter.args[i]) : fallback;
  };

  if (name == "number_format") {
    auto x = text_to_number(value);
    if (!x) return Result(std::unexpected(fmt::format("number_format: {}", x.error())));
    const auto count = text::parse_plain_u64(arg(0, "0"));
    if (!count) {
      return Result(std::unexpected(
          fmt::format("number_format: '{}' is not a decimal count", arg(0, "0"))));
    }
    // Checked before formatting, as the count decides how many digits are produced. 65535 itself
    // is accepted.
    if (*count > kMaxDecimals) {
      return Result(std::unexpected(fmt::format(
          "number_format: a decimal count of {} is above the limit of {}", *count, kMaxDecimals)));
    }
    return Result(TemplateValue{format_grouped_number(*x, static_cast<std::size_t>(*count),
                                                      arg(1, ","), arg(2, "."))});
  }

  const std::string text = templates::value_text(value);
  auto text_or_null = [](std::optional<std::string> s) -> Result {
    if (!s) return TemplateValue{};
    return TemplateValue{std::move(*s)};
  };
  if (is_case_filter(name)) {
    const auto words = split_words(text);
    if (name == "snake_case") return Result(TemplateValue{join_words(words, "_", 0)});
    if (name == "kebab_case") return Result(TemplateValue{join_words(words, "-", 0)});
    if (name == "camel_case") return Result(TemplateValue{join_words(words, "", 1)});
    if (name == "pascal_case") return Result(TemplateValue{join_words(words, "", 2)});
    // Only title_case is left here; a name added to is_case_filter without its own branch above
    // would be styled as title case.
    return Result(TemplateValue{join_words(words, " ", 2)});
  }
  if (name == "sentence_case") return Result(TemplateValue{sentence_case(text)});
  if (name == "extract_email") return text_or_null(first_match(email_pattern(), text, 0));
  if (name == "extract_url") return text_or_null(first_match(url_pattern(), text, 0));
  if (name == "extract_url_path") return text_or_null(url_path(text));
  if (name == "extract_domain") {
    if (auto d = first_match(email_pattern(), text, 1)) return text_or_null(std::move(d));
    return text_or_null(first_match(domain_pattern(), text, 1));
  }
  if (name == "encode_uri") {
    // '%' is among the kept characters, so existing escapes pass unchanged: "%20" stays "%20"
    // here, but encode_uri_component turns it into "%2520".
    return Result(TemplateValue{percent_encode(text, "!#$%&'()*+,-./:;=?@[]_~")});
  }
  if (name == "encode_uri_component") return Result(TemplateValue{percent_encode(text, "!'()*-._~")});
  if (name == "decode_uri" || name == "decode_uri_component") {
    auto decoded = percent_decode(text);
    if (!decoded) return Result(std::unexpected(fmt::format("{}: {}", name, decoded.error())));
    return Result(TemplateValue{std::move(*decoded)});
  }
  if (name == "strip_tags") return Result(TemplateValue{strip_tags(text)});
  if (name == "strip_markdown") return Result(TemplateValue{strip_markdown(text)});
  if (name == "hash") {
    auto digest = digest_by_name(text, arg(0, "sha256"));
    if (!digest) return Result(std::unexpected(fmt::format("hash: {}", digest.error())));
    auto encoded = encode_bytes(*digest, arg(1, "hex"));
    if (!encoded) return Result(std::unexpected(fmt::format("hash: {}", encoded.error())));
    return Result(TemplateValue{std::move(*encoded)});
  }
  // Tells the caller that the name belongs to no text filter, which is different from a filter
  // that failed.
  return std::nullopt;
}

}  // namespace corvane::template_sources
