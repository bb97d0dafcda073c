#include "core/env_settings.hpp"

#include <cstdlib>
#include <limits>

#include "core/unicode_text.hpp"

namespace corvane::env {
namespace {

// The variable's text, or nothing when it is unset or not valid UTF-8.
std::optional<std::string_view> read_utf8(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return std::nullopt;
  std::string_view text(raw);
  if (!text::is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace

std::optional<std::string> durable_store_url() {
  const auto raw = read_utf8("CORVANE__DATABASE_URL");
  if (!raw) return std::nullopt;
  const auto trimmed = text::trim_unicode_whitespace(*raw);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

bool is_clustered() {
  const auto raw = read_utf8("CORVANE__CLUSTERED");
  if (!raw || raw->empty()) return false;
  std::string word(text::trim_unicode_whitespace(*raw));
  for (char& c : word) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return word == "1" || word == "on" || word == "yes" || word == "true";
}

std::optional<std::uint64_t> parse_plain_u64(std::string_view text) {
  return text::parse_plain_u64(text);
}

std::optional<std::string> text_setting(const char* name) {
  const auto raw = read_utf8(name);
  if (!raw) return std::nullopt;
  return std::string(*raw);
}

std::uint64_t env_u64_or(const char* name, std::uint64_t fallback) {
  const auto raw = read_utf8(name);
  if (!raw) return fallback;
  return parse_plain_u64(*raw).value_or(fallback);
}

std::uint64_t env_usize(const char* name, std::uint64_t fallback) {
  const auto raw = read_utf8(name);
  if (!raw) return fallback;
  const auto value = parse_plain_u64(*raw);
  if (!value || *value == 0) return fallback;
  return *value;
}

}  // namespace corvane::env
