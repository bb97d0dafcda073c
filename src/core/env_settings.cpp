/*
 * Turns environment variables into typed settings, with no state kept between calls. The text and
 * number readers go through read_utf8, which makes invalid UTF-8 look like an unset variable,
 * while raw_value passes the bytes on unchecked for the switch rules to judge. Both return views
 * into the environment's own storage, so a view must be used or copied before that variable is
 * changed.
 */
#include "core/env_settings.hpp"

#include <cstdlib>
#include <initializer_list>
#include <limits>

#include "core/unicode_text.hpp"

namespace corvane::env {
namespace {

// The variable's text, or nothing when it is unset or not valid UTF-8.
std::optional<std::string_view> read_utf8(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return std::nullopt;
  std::string_view text(raw);
  // The local variable does not hide the namespace: a name before :: is looked up only among
  // namespaces and types.
  if (!text::is_valid_utf8(text)) return std::nullopt;
  return text;
}

// Whether the text is one of the words, ASCII letters compared without case.
bool is_word(std::string_view text, std::initializer_list<std::string_view> words) {
  for (const auto word : words)
    if (text::equals_ascii_nocase(text, word)) return true;
  return false;
}

}  // namespace

std::optional<std::string> durable_store_url() {
  const auto raw = read_utf8("CORVANE__DATABASE_URL");
  if (!raw) return std::nullopt;
  const auto trimmed = text::trim_unicode_whitespace(*raw);
  if (trimmed.empty()) return std::nullopt;
  // Copied because the trimmed view still points into the environment.
  return std::string(trimmed);
}

bool is_clustered() { return switch_on_word(raw_value("CORVANE__CLUSTERED")); }

std::optional<std::string_view> raw_value(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return std::nullopt;
  return std::string_view(raw);
}

bool switch_on_exactly(std::optional<std::string_view> value) {
  return value && (*value == "1" || *value == "true");
}

bool switch_on_any_case(std::optional<std::string_view> value) {
  return value && is_word(*value, {"1", "true"});
}

bool switch_not_off(std::optional<std::string_view> value) {
  // Untrimmed, so " off" with a leading blank counts as on, as do "no" and an empty value.
  return !value || !is_word(*value, {"0", "false", "off"});
}

bool switch_on_word(std::optional<std::string_view> value) {
  return value && is_word(text::trim_unicode_whitespace(*value), {"1", "on", "yes", "true"});
}

bool switch_on_true_or_yes(std::optional<std::string_view> value) {
  return value && is_word(text::trim_ascii_whitespace(*value), {"1", "true", "yes"});
}

bool switch_on_true_or_on(std::optional<std::string_view> value) {
  return value && is_word(text::trim_unicode_whitespace(*value), {"1", "on", "true"});
}

std::optional<bool> switch_stated(std::string_view value) {
  const auto word = text::trim_ascii_whitespace(value);
  // "TRUE " gives true, while "on" matches neither list and gives nothing.
  if (is_word(word, {"1", "true"})) return true;
  if (is_word(word, {"0", "false"})) return false;
  return std::nullopt;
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
  // "0" gives 0 here, not the fallback; "12x" gives the fallback.
  return parse_plain_u64(*raw).value_or(fallback);
}

std::uint64_t env_usize(const char* name, std::uint64_t fallback) {
  const auto raw = read_utf8(name);
  if (!raw) return fallback;
  const auto value = parse_plain_u64(*raw);
  // Only the parsed value is tested for zero; a fallback of 0 is returned as it is.
  if (!value || *value == 0) return fallback;
  return *value;
}

}  // namespace corvane::env
