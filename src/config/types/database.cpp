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

namespace {

constexpr std::pair<std::string_view, std::string_view> kDatabaseFieldDocs[] = {
    // Only `synchronous` is described here; docs/databases.md describes the other keys.
    {"synchronous", R"md(SQLite only: the value of `PRAGMA synchronous`, one of `OFF`, `NORMAL`, `FULL`, `EXTRA`.

Unset, `NORMAL` with WAL journaling is used: durable against application and process
crashes, and about ten times faster than `FULL` on writes. `FULL` or `EXTRA` give the
most durability, `OFF` the most speed with no durability against crashes. Other
drivers ignore it.)md"},
};

}  // namespace

CORVANE_RECORD_INFO(Database, DATABASE_FIELDS, .docs(kDatabaseFieldDocs))

}  // namespace corvane::config
