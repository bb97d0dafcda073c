#pragma once
// The action reader tests compare bare messages: the shared source readers of read_sources.hpp with
// the path in front and the position behind taken off.

#include <gtest/gtest.h>

#include <array>
#include <regex>
#include <string>
#include <string_view>

#include "read_sources.hpp"

namespace corvane::config::action_tests {

// The message without what the source adds around it: the path of the failing value in front
// ("http.retry: ") and the position behind (" at line 2 column 5").
inline std::string bare(std::string message) {
  static const std::regex position(" at line \\d+ column \\d+$");
  static const std::regex path("^[A-Za-z0-9_.\\[\\]]+: ");
  message = std::regex_replace(message, position, "");
  return std::regex_replace(message, path, "", std::regex_constants::format_first_only);
}

template <Source S, class T>
std::string bare_from(std::string_view text, T* out) {
  T value{};
  const Status read = read_from<S>(text, value);
  if (out) *out = std::move(value);
  return read ? std::string("ok") : bare(read.error().message);
}

template <class T>
std::string from_events(std::string_view yaml, T* out = nullptr) {
  return bare_from<Source::YamlText>(yaml, out);
}
template <class T>
std::string from_tree(std::string_view yaml, T* out = nullptr) {
  return bare_from<Source::YamlTree>(yaml, out);
}
template <class T>
std::string from_value(std::string_view json, T* out = nullptr) {
  return bare_from<Source::JsonValue>(json, out);
}
template <class T>
std::string from_text(std::string_view json, T* out = nullptr) {
  return bare_from<Source::JsonText>(json, out);
}

// The outcome of the YAML document from both YAML sources and of the JSON document from both JSON
// sources, in that order.
template <class T>
std::array<std::string, 4> everywhere(std::string_view yaml, std::string_view json) {
  return {from_events<T>(yaml), from_tree<T>(yaml), from_value<T>(json), from_text<T>(json)};
}

// Reads the YAML document from both YAML sources and the JSON document from both JSON sources;
// all four must accept it and agree. Gives the value read.
template <class T>
T read_everywhere(std::string_view yaml, std::string_view json) {
  return read_from_every_source<T>(yaml, json).value_or(T{});
}

}  // namespace corvane::config::action_tests
