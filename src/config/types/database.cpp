#include "config/types/database.hpp"

#include "core/unicode_text.hpp"

namespace corvane::config {

Status read_trimmed_string(Deserializer& d, std::optional<std::string>& out) {
  if (auto st = read_value(d, out); !st) return st;
  if (out) {
    const std::string_view trimmed = text::trim_unicode_whitespace(*out);
    if (trimmed.size() != out->size()) *out = std::string(trimmed);
  }
  return {};
}

CORVANE_RECORD_INFO(Database, DATABASE_FIELDS)

}  // namespace corvane::config
