#pragma once
// Test helpers for the readers of the configuration root and of the interface-level settings, over
// the shared source helpers: one value read from each document form (YAML text node by node, the
// parsed YAML value, a JSON value, JSON text), with the outcome as a short text ("ok", or the
// message without its location) so that case tables can compare the forms side by side.

#include <gtest/gtest.h>

#include <concepts>
#include <regex>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "config/read_sources.hpp"
#include "config/writing/text.hpp"

namespace corvane::config::testing {

// The message without what the source adds around it: a leading "<path>: " (paths hold no blank)
// and a trailing " at line L column C".
inline std::string bare(std::string message) {
  static const std::regex located(R"(^(?:[^\s:]+: )?(.*?)(?: at line \d+ column \d+)?$)");
  std::smatch m;
  if (std::regex_match(message, m, located)) return m[1].str();
  return message;
}

inline std::string outcome(const Status& st) {
  return st ? std::string("ok") : bare(st.error().message);
}

template <class T>
std::string from_yaml_text(std::string_view yaml, T* out = nullptr) {
  T value{};
  auto st = read_from<Source::YamlText>(yaml, value);
  if (st && out) *out = std::move(value);
  return outcome(st);
}

template <class T>
std::string from_yaml_tree(std::string_view yaml, T* out = nullptr) {
  T value{};
  auto st = read_from<Source::YamlTree>(yaml, value);
  if (st && out) *out = std::move(value);
  return outcome(st);
}

template <class T>
std::string from_json_value(const boost::json::value& json, T* out = nullptr) {
  T value{};
  JsonValueDeserializer d(json);
  auto st = read_value(d, value);
  if (st && out) *out = std::move(value);
  return outcome(st);
}

template <class T>
std::string from_json_text(std::string_view json_text, T* out = nullptr) {
  T value{};
  auto st = read_from<Source::JsonText>(json_text, value);
  if (st && out) *out = std::move(value);
  return outcome(st);
}

// The JSON value that `json_text` parses to, read.
template <class T>
std::string from_parsed_json(std::string_view json_text, T* out = nullptr) {
  return from_json_value<T>(boost::json::parse(json_text), out);
}

// The JSON value that the parsed YAML of `yaml` denotes.
inline boost::json::value yaml_as_json(std::string_view yaml) {
  auto tree = yaml::parse(yaml);
  if (!tree) {
    ADD_FAILURE() << "YAML parse: " << tree.error().text() << "\n" << yaml;
    return nullptr;
  }
  return yaml::to_json(*tree);
}

// What one YAML document gives in each form; the two JSON forms read the JSON value that the parsed
// document denotes.
struct Outcomes {
  std::string yaml_text, yaml_tree, json_value, json_text;
  friend bool operator==(const Outcomes&, const Outcomes&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Outcomes& o) {
    return os << "\n  YAML text:  " << o.yaml_text << "\n  YAML tree:  " << o.yaml_tree
              << "\n  JSON value: " << o.json_value << "\n  JSON text:  " << o.json_text;
  }
};

template <class T>
Outcomes in_every_form(std::string_view yaml) {
  const boost::json::value json = yaml_as_json(yaml);
  return {from_yaml_text<T>(yaml), from_yaml_tree<T>(yaml), from_json_value<T>(json),
          from_json_text<T>(boost::json::serialize(json))};
}

// What one JSON text gives as a JSON value and as JSON text.
struct JsonOutcomes {
  std::string json_value, json_text;
  friend bool operator==(const JsonOutcomes&, const JsonOutcomes&) = default;
  friend std::ostream& operator<<(std::ostream& os, const JsonOutcomes& o) {
    return os << "\n  JSON value: " << o.json_value << "\n  JSON text:  " << o.json_text;
  }
};

template <class T>
JsonOutcomes in_json_forms(std::string_view json) {
  return {from_parsed_json<T>(json), from_json_text<T>(json)};
}

inline JsonOutcomes both(std::string text) { return {text, text}; }

// The same outcome in all four forms.
inline Outcomes everywhere(std::string text) { return {text, text, text, text}; }

// Whether two records read from different forms hold the same values. Records that hold shared
// values (the interfaces of a configuration) are compared by their JSON form, whose objects compare
// without regard to member order.
template <class T>
bool same_record(const T& a, const T& b) {
  if constexpr (std::equality_comparable<T>) {
    return a == b;
  } else {
    return to_json_value(a) == to_json_value(b);
  }
}

// Reads one YAML document in all four forms; every form must read it, and all four must agree.
template <class T>
std::optional<T> read_alike(std::string_view yaml) {
  const boost::json::value json = yaml_as_json(yaml);
  T a{}, b{}, c{}, d{};
  const Outcomes got{from_yaml_text<T>(yaml, &a), from_yaml_tree<T>(yaml, &b),
                     from_json_value<T>(json, &c),
                     from_json_text<T>(boost::json::serialize(json), &d)};
  if (got != everywhere("ok")) {
    ADD_FAILURE() << yaml << got;
    return std::nullopt;
  }
  EXPECT_TRUE(same_record(a, b)) << "YAML text and YAML tree differ\n" << yaml;
  EXPECT_TRUE(same_record(a, c)) << "YAML text and JSON value differ\n" << yaml;
  EXPECT_TRUE(same_record(a, d)) << "YAML text and JSON text differ\n" << yaml;
  return a;
}

// A row of a case table: a YAML document and what each form gives.
struct Case {
  const char* yaml;
  Outcomes expected;
};

// A row given as JSON only.
struct JsonCase {
  const char* json;
  JsonOutcomes expected;
};

// YAML text reads any scalar as text where a text is expected; the parsed tree and JSON do not.
inline Outcomes text_reads(const std::string& refusal) { return {"ok", refusal, refusal, refusal}; }

// Outcomes of YAML forms and JSON forms when they differ (a sequence is a record only in JSON).
inline Outcomes yaml_then_json(const std::string& yaml, const std::string& json) {
  return {yaml, yaml, json, json};
}

}  // namespace corvane::config::testing
