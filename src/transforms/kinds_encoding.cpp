/*
 * Converts text inside JSON data between plain, Base64, percent-encoded and slug form, and reads
 * the claims of a JWT into the data. The text helpers work on bare strings and know nothing of
 * JSON. The encoding transforms find their values by path or root member name and either overwrite
 * them or, with the custom form of the settings, write the result under a key beside them. In the
 * custom form a failure at one location does not stop the rest, but only the first message is
 * returned.
 */
#include <optional>
#include <string>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>

#include "core/base64.hpp"
#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "core/jwt_parts.hpp"
#include "core/unicode_text.hpp"
#include "transforms/kinds.hpp"
#include "transforms/paths.hpp"
#include "transforms/text_codings.hpp"

namespace corvane::transforms {

namespace json = boost::json;

// A string gives its bare characters without quotes; other values give their JSON text.
std::string value_to_text(const json::value& v) {
  if (v.is_string()) return std::string(v.get_string());
  return ::corvane::json::to_text(v);
}

namespace {

// The percent sign passes through, so escapes already present are not escaped again: a%20b c
// becomes a%20b%20c.
bool keep_for_uri(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '(': case ')': case '*':
    case '+': case ',': case '-': case '.': case '/': case ':': case ';': case '=': case '?':
    case '@': case '[': case ']': case '_': case '~':
      return true;
    default:
      return false;
  }
}

// Separators such as / ? & = and the percent sign are escaped here, so a/b becomes a%2Fb and the
// result fits inside one part of a URI.
bool keep_for_component(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '\'': case '(': case ')': case '*': case '-': case '.': case '_': case '~':
      return true;
    default:
      return false;
  }
}

// Works byte by byte, so a UTF-8 character of two bytes gives two escapes: é is C3 A9 and becomes
// %C3%A9.
std::string percent_encode(std::string_view text, bool (*keep)(unsigned char)) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (keep(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_encode_uri(std::string_view text) { return percent_encode(text, keep_for_uri); }

std::string percent_encode_uri_component(std::string_view text) {
  return percent_encode(text, keep_for_component);
}

// Returns nothing for well-formed UTF-8, otherwise a message with the byte index at which the
// first bad sequence starts.
std::optional<std::string> utf8_error(std::string_view bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < n) {
    unsigned char b = at(i);
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t width = 0;
    // Limits for the second byte only, narrowed below for some leads; later bytes use the full 80
    // to BF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      width = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      width = 3;
      // E0 followed by less than A0 would be an overlong form, and ED followed by more than 9F a
      // surrogate.
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      width = 4;
      // F0 followed by less than 90 would be overlong, and F4 followed by more than 8F would
      // exceed U+10FFFF.
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      // Stray continuation bytes, the overlong leads C0 and C1, and bytes from F5 up end here.
      return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    }
    for (std::size_t k = 1; k < width; ++k) {
      if (i + k >= n) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      unsigned char c = at(i + k);
      unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      // k counts the bytes accepted so far, lead included: E2 28 fails at k = 1 and reports 1 byte
      // from the index of E2.
      if (c < l || c > h) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", k, i);
    }
    i += width;
  }
  return std::nullopt;
}

std::expected<std::string, std::string> percent_decode_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape needs two hex digits after the sign; a percent sign without them is copied as it
    // is, so 100% stays 100%.
    if (text[i] == '%' && i + 2 < text.size()) {
      int h = hex_digit(text[i + 1]), l = hex_digit(text[i + 2]);
      if (h >= 0 && l >= 0) {
        out.push_back(static_cast<char>(h * 16 + l));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  // Checked only after the whole text is decoded, because one character may be spread over several
  // escapes, as in %C3%A9.
  if (auto err = utf8_error(out)) return std::unexpected(std::move(*err));
  return out;
}

std::string slugify(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
  icu::UnicodeString source = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(),
                                                                            static_cast<int32_t>(text.size())));
  icu::UnicodeString decomposed;
  // If ICU cannot supply the normaliser or normalise the text, the slug is made from the text as
  // it came.
  if (U_SUCCESS(status)) {
    decomposed = nfkd->normalize(source, status);
    if (U_FAILURE(status)) decomposed = source;
  } else {
    decomposed = source;
  }
  std::string slug;
  bool last_separator = false;
  // Expects lower-case code points. A run of other characters yields one hyphen, and none at the
  // start, so "A & B" gives a-b.
  auto take = [&](UChar32 c) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      slug.push_back(static_cast<char>(c));
      last_separator = false;
    } else if (!slug.empty() && !last_separator) {
      slug.push_back('-');
      last_separator = true;
    }
  };
  for (int32_t i = 0; i < decomposed.length();) {
    UChar32 c = decomposed.char32At(i);
    i += U16_LENGTH(c);
    if (c >= 'A' && c <= 'Z') {
      take(c + ('a' - 'A'));
    } else if (c >= 0xC0) {
      icu::UnicodeString one(c);
      // The root locale keeps the result independent of the process locale, and lowering one code
      // point may give several, hence the loop.
      one.toLower(icu::Locale::getRoot());
      for (int32_t j = 0; j < one.length();) {
        UChar32 d = one.char32At(j);
        j += U16_LENGTH(d);
        take(d);
      }
    } else {
      take(c);
    }
  }
  if (!slug.empty() && slug.back() == '-') slug.pop_back();
  return slug;
}

namespace kinds {

Messages b64_decode(json::value& data, const std::string& path) {
  auto locations = resolve_locations(path, data);
  if (!locations) return {};
  for (const auto& loc : *locations) {
    json::value* v = find_pointer(data, loc);
    if (v == nullptr || !v->is_string()) continue;
    auto bytes = base64::decode(v->get_string());
    // The first string that is not Base64, or is not UTF-8 once decoded, ends the run without a
    // message; strings replaced before it stay decoded.
    if (!bytes) return {};
    if (!text::is_valid_utf8(*bytes)) return {};
    // Decoded text that parses as JSON becomes that value: eyJhIjoxfQ== turns into an object with
    // a = 1, while other text is stored as a string.
    auto parsed = ::corvane::json::read_json(*bytes);
    if (parsed) {
      *v = std::move(*parsed);
    } else {
      *v = json::value(std::move(*bytes));
    }
  }
  return {};
}

namespace {

// Writes a result next to its input: under `key` in the object holding the location (the data
// itself for the root and its members); dropped when that holder is not an object.
void place_sibling(json::value& data, const std::string& location, const std::string& key,
                   json::value result) {
  json::value* holder = &data;
  if (auto split = split_pointer(location)) holder = find_pointer(data, split->parent);
  if (holder != nullptr && holder->is_object()) holder->get_object()[key] = std::move(result);
}

std::string kind_verb(UriKind kind) {
  switch (kind) {
    case UriKind::DecodeUri:
    case UriKind::DecodeUriComponent: return "decode";
    default: return "encode";
  }
}

std::expected<std::string, std::string> convert(std::string_view text, UriKind kind) {
  switch (kind) {
    case UriKind::EncodeUri: return percent_encode_uri(text);
    case UriKind::EncodeUriComponent: return percent_encode_uri_component(text);
    case UriKind::Slug: return slugify(text);
    case UriKind::DecodeUri: {
      auto r = percent_decode_text(text);
      if (!r) return std::unexpected("Failed to decode URI: " + r.error());
      return r;
    }
    case UriKind::DecodeUriComponent: {
      auto r = percent_decode_text(text);
      if (!r) return std::unexpected("Failed to decode URI component: " + r.error());
      return r;
    }
  }
  return std::string(text);
}

}  // namespace

Messages b64_encode(json::value& data, const config::TransformConfig& settings) {
  if (const auto* path = std::get_if<std::string>(&settings)) {
    auto locations = resolve_locations(*path, data);
    if (!locations) return {locations.error()};
    for (const auto& loc : *locations) {
      json::value* v = find_pointer(data, loc);
      if (v == nullptr) continue;
      *v = json::value(base64::encode(value_to_text(*v)));
    }
    return {};
  }
  const auto& custom = std::get<config::CustomTransform>(settings);
  auto locations = resolve_locations(custom.json_path, data);
  if (!locations) return {locations.error()};
  // Matching nothing is a failure in this form, while the in-place form above accepts it.
  if (locations->empty()) return {"No valid location found"};
  Messages collected;
  for (const auto& loc : *locations) {
    const json::value* v = find_pointer(data, loc);
    if (v == nullptr) {
      collected.push_back(fmt::format("Cannot find path '{}' in JSON structure", loc));
      continue;
    }
    // The encoded copy is complete before the holder is changed; the insertion may reallocate its
    // members, so v must not be used afterwards.
    place_sibling(data, loc, custom.key, json::value(base64::encode(value_to_text(*v))));
  }
  if (!collected.empty()) return {collected.front()};
  return {};
}

Messages uri_kind(json::value& data, const config::TransformConfig& settings, UriKind kind) {
  // A plain string names a root member literally here, not a path as in b64_encode.
  if (const auto* name = std::get_if<std::string>(&settings)) {
    if (!data.is_object()) return {"Root JSON value is not an object"};
    auto* member = data.get_object().if_contains(*name);
    if (member == nullptr)
      return {fmt::format("Key '{}' does not exist in the JSON object", *name)};
    if (!member->is_string()) {
      return {fmt::format("Value at key '{}' is not a string, cannot {}", *name, kind_verb(kind))};
    }
    // The view points into the member, so the conversion has to finish before the member is
    // overwritten.
    auto converted = convert(member->get_string(), kind);
    if (!converted) return {converted.error()};
    *member = json::value(std::move(*converted));
    return {};
  }
  const auto& custom = std::get<config::CustomTransform>(settings);
  auto locations = resolve_locations(custom.json_path, data);
  if (!locations) return {locations.error()};
  if (locations->empty()) return {"No valid location found"};
  Messages collected;
  for (const auto& loc : *locations) {
    const json::value* v = find_pointer(data, loc);
    if (v == nullptr) {
      collected.push_back(fmt::format("Cannot find path '{}' in JSON structure", loc));
      continue;
    }
    if (!v->is_string()) {
      collected.push_back(kind == UriKind::Slug ? "Value is not a string, cannot slugify"
                                                : "Value is not a string, cannot " +
                                                      kind_verb(kind));
      continue;
    }
    auto converted = convert(v->get_string(), kind);
    if (!converted) {
      collected.push_back(converted.error());
      continue;
    }
    place_sibling(data, loc, custom.key, json::value(std::move(*converted)));
  }
  if (!collected.empty()) return {collected.front()};
  return {};
}

Messages read_jwt(json::value& data, const config::ReadJWT& settings) {
  // The claims as the token carries them: neither its signature nor its times are looked at, so
  // what this yields is never proof of anything (is_valid_jwt is the check).
  auto parts = jwt::split_token(settings.token);
  if (!parts) return {"the token is not a JWT: a JWT is three parts joined by dots"};
  auto claims = jwt::decode_json_part(parts->claims);
  if (!claims) return {"the token's claims cannot be read: " + claims.error()};
  if (!claims->is_object()) return {"the token's claims are not a JSON object"};
  // Data that is not an object is left unchanged, and no message says so.
  if (data.is_object()) data.get_object()[settings.key] = std::move(*claims);
  return {};
}

}  // namespace kinds

}  // namespace corvane::transforms
