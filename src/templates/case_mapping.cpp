#include "templates/case_mapping.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace corvane::templates {

namespace {

std::string recase(std::string_view s, bool upper) {
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  if (upper) {
    u.toUpper(icu::Locale::getRoot());
  } else {
    u.toLower(icu::Locale::getRoot());
  }
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

std::string unicode_upper(std::string_view text) { return recase(text, true); }
std::string unicode_lower(std::string_view text) { return recase(text, false); }

}  // namespace corvane::templates
