#pragma once
// Reading one document from the four configuration sources (YAML text node by node, the parsed
// YAML tree, a JSON value, JSON text) for the action reader tests.

#include <gtest/gtest.h>

#include <array>
#include <boost/json.hpp>
#include <regex>
#include <string>
#include <string_view>

#include "config/reading/json_text_deserializer.hpp"
#include "config/reading/json_value_deserializer.hpp"
#include "config/reading/yaml_events_deserializer.hpp"
#include "config/reading/yaml_value_deserializer.hpp"
#include "config/yaml/tree.hpp"

namespace corvane::config::action_tests {

// The message without what the source adds around it: the path of the failing value in front
// ("http.retry: ") and the position behind (" at line 2 column 5").
inline std::string bare(std::string message) {
  static const std::regex position(" at line \\d+ column \\d+$");
  static const std::regex path("^[A-Za-z0-9_.\\[\\]]+: ");
  message = std::regex_replace(message, position, "");
  return std::regex_replace(message, path, "", std::regex_constants::format_first_only);
}

inline std::string outcome(const Status& st) {
  return st ? std::string("ok") : bare(st.error().message);
}

template <class T>
std::string from_events(std::string_view yaml, T* out = nullptr) {
  T value{};
  auto message = outcome(read_yaml_events(yaml, value));
  if (out) *out = std::move(value);
  return message;
}

template <class T>
std::string from_tree(std::string_view yaml, T* out = nullptr) {
  auto tree = yaml::parse(yaml);
  if (!tree) return bare(tree.error().text());
  T value{};
  YamlValueDeserializer d(*tree);
  auto message = outcome(read_value(d, value));
  if (out) *out = std::move(value);
  return message;
}

template <class T>
std::string from_value(std::string_view json, T* out = nullptr) {
  boost::json::value parsed = boost::json::parse(json);
  T value{};
  JsonValueDeserializer d(parsed);
  auto message = outcome(read_value(d, value));
  if (out) *out = std::move(value);
  return message;
}

template <class T>
std::string from_text(std::string_view json, T* out = nullptr) {
  T value{};
  auto message = outcome(read_json_text(json, value));
  if (out) *out = std::move(value);
  return message;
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
  T events{}, tree{}, value{}, text{};
  EXPECT_EQ(from_events(yaml, &events), "ok") << yaml;
  EXPECT_EQ(from_tree(yaml, &tree), "ok") << yaml;
  EXPECT_EQ(from_value(json, &value), "ok") << json;
  EXPECT_EQ(from_text(json, &text), "ok") << json;
  EXPECT_TRUE(events == tree) << yaml;
  EXPECT_TRUE(events == value) << json;
  EXPECT_TRUE(events == text) << json;
  return events;
}

}  // namespace corvane::config::action_tests
