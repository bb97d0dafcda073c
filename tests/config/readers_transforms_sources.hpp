#pragma once
// Reading one configuration text from each source in the tests of the transform and assertion
// readers: the YAML sources take YAML, the JSON sources JSON, and the buffered sources read the
// value that an untagged choice would hold, buffered from YAML text or from a JSON value.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "config/reading/content.hpp"
#include "config/reading/json_text_deserializer.hpp"
#include "config/reading/json_value_deserializer.hpp"
#include "config/reading/path_tracking.hpp"
#include "config/reading/yaml_events_deserializer.hpp"
#include "config/reading/yaml_value_deserializer.hpp"
#include "config/yaml/tree.hpp"

namespace corvane::config::test_sources {

// The buffered sources stand for a value reached through an untagged choice: read whole first,
// every scalar keeping the kind its source gave it.
enum class Source {
  YamlText,
  YamlTree,
  JsonValue,
  JsonText,
  TrackedJson,
  BufferedYaml,
  BufferedJson
};

inline const char* name_of(Source s) {
  switch (s) {
    case Source::YamlText: return "YAML text";
    case Source::YamlTree: return "YAML tree";
    case Source::JsonValue: return "JSON value";
    case Source::JsonText: return "JSON text";
    case Source::TrackedJson: return "tracked JSON value";
    case Source::BufferedYaml: return "buffered YAML text";
    case Source::BufferedJson: return "buffered JSON value";
  }
  return "?";
}

inline bool is_yaml(Source s) {
  return s == Source::YamlText || s == Source::YamlTree || s == Source::BufferedYaml;
}

// The value read, or the message; a tracked read adds " @<path>" to its message.
template <class T>
struct Outcome {
  std::optional<T> value;
  std::string error;
  std::string text() const { return value ? "ok" : error; }
};

template <class T>
Outcome<T> from_status(Status st, T value) {
  if (st) return {std::move(value), {}};
  std::string message = st.error().message;
  if (st.error().path) message += " @" + *st.error().path;
  return {std::nullopt, message};
}

template <class T>
Outcome<T> read_buffered(Deserializer& d) {
  auto content = buffer_content(d);
  if (!content) return {std::nullopt, "buffering: " + content.error().message};
  T out{};
  ContentDeserializer cd(*content);
  auto st = read_value(cd, out);
  return from_status(std::move(st), std::move(out));
}

template <class T>
Outcome<T> read_tree(const yaml::Value& tree) {
  T out{};
  YamlValueDeserializer d(tree);
  auto st = read_value(d, out);
  return from_status(std::move(st), std::move(out));
}

// Reads `text` (YAML for the YAML sources, JSON for the others) from one source.
template <class T>
Outcome<T> read_from(Source source, std::string_view text) {
  T out{};
  switch (source) {
    case Source::YamlText: {
      auto st = read_yaml_events(text, out);
      return from_status(std::move(st), std::move(out));
    }
    case Source::YamlTree: {
      auto tree = yaml::parse(text);
      if (!tree) return {std::nullopt, "parse: " + tree.error().text()};
      return read_tree<T>(*tree);
    }
    case Source::JsonValue: {
      boost::json::value json = boost::json::parse(text);
      JsonValueDeserializer d(json);
      auto st = read_value(d, out);
      return from_status(std::move(st), std::move(out));
    }
    case Source::JsonText: {
      auto st = read_json_text(text, out);
      return from_status(std::move(st), std::move(out));
    }
    case Source::TrackedJson: {
      boost::json::value json = boost::json::parse(text);
      JsonValueDeserializer d(json);
      auto st = read_tracked(d, out, [](Deserializer& td, T& o) { return read_value(td, o); });
      return from_status(std::move(st), std::move(out));
    }
    case Source::BufferedYaml: {
      auto doc = yaml::read_events(text);
      if (!doc) return {std::nullopt, "parse: " + doc.error().text()};
      yaml::Cursor cursor(*doc);
      YamlEventsDeserializer d(cursor);
      return read_buffered<T>(d);
    }
    case Source::BufferedJson: {
      boost::json::value json = boost::json::parse(text);
      JsonValueDeserializer d(json);
      return read_buffered<T>(d);
    }
  }
  return {};
}

// A JSON array of `n` nulls, with `value` in place of the element at `at` when given.
inline std::string nulls(std::size_t n, std::size_t at = SIZE_MAX, std::string_view value = {}) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) out += ",";
    out += i == at ? std::string(value) : "null";
  }
  return out + "]";
}

struct SourceCase {
  Source source;
  std::string text;
  std::string expected;  // "ok" or the whole message with its decoration
};

template <class T>
void expect_cases(const std::vector<SourceCase>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(read_from<T>(c.source, c.text).text(), c.expected)
        << name_of(c.source) << ": " << c.text;
  }
}

}  // namespace corvane::config::test_sources
