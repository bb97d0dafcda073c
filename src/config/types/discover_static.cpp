#include "config/types/discover_static.hpp"

#include "core/unicode_text.hpp"

namespace corvane::config {
namespace {

bool is_blank_member(std::string_view entry) {
  return entry.empty() || entry == "~" || entry == "null";
}

}  // namespace

Status read_static_members(Deserializer& d, std::optional<std::vector<std::string>>& out) {
  std::optional<Raw> raw;
  if (auto st = read_value(d, raw); !st) return st;
  if (!raw) {
    out.reset();
    return {};
  }
  std::vector<std::string> members;
  if (auto* single = std::get_if<std::string>(&*raw)) {
    if (!is_blank_member(*single)) members.push_back(std::move(*single));
  } else {
    for (auto& entry : std::get<RawEntries>(*raw)) {
      if (!entry) continue;
      std::string_view trimmed = text::trim_unicode_whitespace(*entry);
      if (!is_blank_member(trimmed)) members.emplace_back(trimmed);
    }
  }
  out = std::move(members);
  return {};
}

}  // namespace corvane::config
