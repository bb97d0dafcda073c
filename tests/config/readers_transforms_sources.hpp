#pragma once
// Reading one configuration text from a source chosen per table row in the tests of the transform
// and assertion readers, on top of the shared source helpers.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "config/reading/path_tracking.hpp"
#include "read_sources.hpp"

namespace corvane::config::test_sources {

// The sources of the shared helpers, and two more: a JSON value read with path tracking (a
// failure then ends with " @<path>"), and YAML text buffered whole, as an untagged choice holds a
// YAML value before it tries its alternatives (keys and scalars keep the kinds YAML gives them).
enum class From { YamlText, YamlTree, JsonValue, JsonText, Content, TrackedJson, YamlContent };

inline const char* name_of(From s) {
  switch (s) {
    case From::YamlText: return source_name(Source::YamlText);
    case From::YamlTree: return source_name(Source::YamlTree);
    case From::JsonValue: return source_name(Source::JsonValue);
    case From::JsonText: return source_name(Source::JsonText);
    case From::Content: return source_name(Source::Content);
    case From::TrackedJson: return "tracked JSON value";
    case From::YamlContent: return "buffered YAML text";
  }
  return "?";
}

inline bool is_yaml(From s) {
  return s == From::YamlText || s == From::YamlTree || s == From::YamlContent;
}

// The value read, or the message.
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
Outcome<T> read_tree(const yaml::Value& tree) {
  T out{};
  YamlValueDeserializer d(tree);
  auto st = read_value(d, out);
  return from_status(std::move(st), std::move(out));
}

// Reads `text` (YAML for the YAML sources, JSON for the others) from one source.
template <class T>
Outcome<T> read_as(From source, std::string_view text) {
  T out{};
  Status st;
  switch (source) {
    case From::YamlText: st = read_from<Source::YamlText>(text, out); break;
    case From::YamlTree: st = read_from<Source::YamlTree>(text, out); break;
    case From::JsonValue: st = read_from<Source::JsonValue>(text, out); break;
    case From::JsonText: st = read_from<Source::JsonText>(text, out); break;
    case From::Content: st = read_from<Source::Content>(text, out); break;
    case From::TrackedJson: {
      boost::json::value json = boost::json::parse(text);
      JsonValueDeserializer d(json);
      st = read_tracked(d, out, [](Deserializer& td, T& o) { return read_value(td, o); });
      break;
    }
    case From::YamlContent: {
      auto doc = yaml::read_events(text);
      if (!doc) return {std::nullopt, doc.error().text()};
      yaml::Cursor cursor(*doc);
      YamlEventsDeserializer d(cursor);
      auto content = buffer_content(d);
      if (!content) return {std::nullopt, content.error().message};
      ContentDeserializer buffered(*content);
      st = read_value(buffered, out);
      break;
    }
  }
  return from_status(std::move(st), std::move(out));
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
  From source;
  std::string text;
  std::string expected;  // "ok" or the whole message with its decoration
};

template <class T>
void expect_cases(const std::vector<SourceCase>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(read_as<T>(c.source, c.text).text(), c.expected)
        << name_of(c.source) << ": " << c.text;
  }
}

}  // namespace corvane::config::test_sources
