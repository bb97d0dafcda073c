#pragma once
// Case tables for the connector settings readers: one document read from several sources, with the
// record it gives (as its compact JSON form) or the message it fails with.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <optional>
#include <regex>
#include <span>
#include <string>
#include <string_view>

#include "config/writing/text.hpp"
#include "read_sources.hpp"

namespace corvane::config::connector_tests {

// The sources a row is read from, as bits.
enum SourceSet : unsigned {
  kYamlText = 1,   // YAML text read node by node
  kYamlTree = 2,   // the parsed YAML value tree
  kJsonValue = 4,  // a JSON value tree
  kJsonText = 8,   // JSON text read straight
  kYaml = kYamlText | kYamlTree,
  kJson = kJsonValue | kJsonText,
  kAll = kYaml | kJson,
};

inline Source source_of(unsigned bit) {
  switch (bit) {
    case kYamlText: return Source::YamlText;
    case kYamlTree: return Source::YamlTree;
    case kJsonValue: return Source::JsonValue;
    default: return Source::JsonText;
  }
}

// Reads `doc` from one source as `T`; the full message on failure.
template <class T>
std::expected<T, std::string> read_in(unsigned bit, std::string_view doc) {
  T out{};
  Status st;
  switch (source_of(bit)) {
    case Source::YamlText: st = read_from<Source::YamlText>(doc, out); break;
    case Source::YamlTree: st = read_from<Source::YamlTree>(doc, out); break;
    case Source::JsonValue: st = read_from<Source::JsonValue>(doc, out); break;
    default: st = read_from<Source::JsonText>(doc, out); break;
  }
  if (!st) return std::unexpected(st.error().message);
  return out;
}

// The message without the location a source adds: the YAML path prefix and the trailing
// " at line L column C".
inline std::string bare_message(std::string message) {
  static const std::regex suffix(" at line [0-9]+ column [0-9]+$");
  static const std::regex prefix("^[^ :]+: ");
  message = std::regex_replace(message, suffix, "");
  return std::regex_replace(message, prefix, "", std::regex_constants::format_first_only);
}

// One row: the sources it holds for, the document, and either the record's compact JSON form or
// the message (without its location).
struct Case {
  unsigned sources;
  const char* doc;
  bool reads;
  const char* expected;
};

inline Case ok(unsigned sources, const char* doc, const char* json) {
  return {sources, doc, true, json};
}
inline Case err(unsigned sources, const char* doc, const char* message) {
  return {sources, doc, false, message};
}

// Runs every row, reading each document as `T` (an optional record: null gives none).
template <class T>
void check_cases(std::span<const Case> cases) {
  for (const Case& c : cases) {
    for (unsigned s : {kYamlText, kYamlTree, kJsonValue, kJsonText}) {
      if (!(c.sources & s)) continue;
      SCOPED_TRACE(std::string(source_name(source_of(s))) + ": " + c.doc);
      auto result = read_in<T>(s, c.doc);
      if (c.reads) {
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(to_json_text(*result), c.expected);
      } else {
        ASSERT_FALSE(result) << "read as " << to_json_text(*result);
        EXPECT_EQ(bare_message(result.error()), c.expected) << result.error();
      }
    }
  }
}

template <class T>
void check_cases(std::initializer_list<Case> cases) {
  check_cases<T>(std::span<const Case>(cases.begin(), cases.size()));
}

}  // namespace corvane::config::connector_tests
