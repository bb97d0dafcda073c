#pragma once
// Reading one configuration document from each source in tests: the outcome of one source ("ok" or
// the message as the user sees it), and one document read from every source, which must agree.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "config/reading/content.hpp"
#include "config/reading/json_text_deserializer.hpp"
#include "config/reading/json_value_deserializer.hpp"
#include "config/reading/yaml_events_deserializer.hpp"
#include "config/reading/yaml_value_deserializer.hpp"
#include "config/yaml/to_json.hpp"
#include "config/yaml/tree.hpp"
#include "core/json_write.hpp"

namespace corvane::config {

// The sources a value is read from. YAML text and the YAML tree take YAML text; the JSON value,
// JSON text and buffered content take JSON text (buffered content is the JSON value read whole
// into a buffer first, as an untagged choice does before it tries its alternatives).
enum class Source : std::uint8_t { YamlText, YamlTree, JsonValue, JsonText, Content };

inline const char* source_name(Source s) {
  switch (s) {
    case Source::YamlText: return "YAML text";
    case Source::YamlTree: return "YAML tree";
    case Source::JsonValue: return "JSON value";
    case Source::JsonText: return "JSON text";
    case Source::Content: return "buffered content";
  }
  return "?";
}

// "ok", or the failure's message.
inline std::string outcome_of(const Status& st) {
  return st ? std::string("ok") : st.error().message;
}

// Reads `text` into `out` from source S. A text that the YAML tree cannot be built from fails with
// the tree's decorated message; JSON that does not parse (for the JSON value and buffered content)
// fails with a message saying so.
template <Source S, class T>
Status read_from(std::string_view text, T& out) {
  if constexpr (S == Source::YamlText) {
    return read_yaml_events(text, out);
  } else if constexpr (S == Source::YamlTree) {
    auto tree = yaml::parse(text);
    if (!tree) return fail(tree.error().text());
    YamlValueDeserializer d(*tree);
    return read_value(d, out);
  } else if constexpr (S == Source::JsonText) {
    return read_json_text(text, out);
  } else {
    // Deep enough for the nesting-limit documents; the value reader has no limit of its own.
    boost::json::parse_options options;
    options.max_depth = 1024;
    boost::system::error_code ec;
    boost::json::value value = boost::json::parse(text, ec, {}, options);
    if (ec) return fail("test document is not JSON: " + ec.message());
    JsonValueDeserializer d(value);
    if constexpr (S == Source::JsonValue) {
      return read_value(d, out);
    } else {
      auto content = buffer_content(d);
      if (!content) return std::unexpected(std::move(content.error()));
      ContentDeserializer buffered(*content);
      return read_value(buffered, out);
    }
  }
}

// "ok", or the message of reading `text` as a T from source S.
template <Source S, class T>
std::string message_from(std::string_view text) {
  T out{};
  return outcome_of(read_from<S>(text, out));
}

// The same with the source chosen at run time.
template <class T>
std::string message_from(Source s, std::string_view text) {
  switch (s) {
    case Source::YamlText: return message_from<Source::YamlText, T>(text);
    case Source::YamlTree: return message_from<Source::YamlTree, T>(text);
    case Source::JsonValue: return message_from<Source::JsonValue, T>(text);
    case Source::JsonText: return message_from<Source::JsonText, T>(text);
    case Source::Content: return message_from<Source::Content, T>(text);
  }
  return "unknown source";
}

// One source each, for tables of readers: "ok" or the message.
template <class T>
std::string from_yaml_text(std::string_view text) {
  return message_from<Source::YamlText, T>(text);
}
template <class T>
std::string from_yaml_tree(std::string_view text) {
  return message_from<Source::YamlTree, T>(text);
}
template <class T>
std::string from_json_value(std::string_view text) {
  return message_from<Source::JsonValue, T>(text);
}
template <class T>
std::string from_json_text(std::string_view text) {
  return message_from<Source::JsonText, T>(text);
}
template <class T>
std::string from_content(std::string_view text) {
  return message_from<Source::Content, T>(text);
}

namespace detail {

template <class T>
std::optional<T> read_all_four(std::string_view yaml_text, std::string_view json_text) {
  T values[4]{};
  const Source sources[4] = {Source::YamlText, Source::YamlTree, Source::JsonValue,
                             Source::JsonText};
  const Status read[4] = {read_from<Source::YamlText>(yaml_text, values[0]),
                          read_from<Source::YamlTree>(yaml_text, values[1]),
                          read_from<Source::JsonValue>(json_text, values[2]),
                          read_from<Source::JsonText>(json_text, values[3])};
  bool all_read = true;
  for (int i = 0; i < 4; ++i) {
    if (read[i]) continue;
    all_read = false;
    ADD_FAILURE() << source_name(sources[i]) << " failed: " << read[i].error().message << "\n"
                  << (i < 2 ? yaml_text : json_text);
  }
  if (!all_read) return std::nullopt;
  for (int i = 1; i < 4; ++i) {
    EXPECT_TRUE(values[i] == values[0]) << source_name(sources[i]) << " reads a value other than "
                                        << source_name(sources[0]) << "\n"
                                        << yaml_text << "\n"
                                        << json_text;
  }
  return std::move(values[0]);
}

}  // namespace detail

// Reads `yaml_text` as YAML text and as a YAML tree, and `json_text` as a JSON value and as JSON
// text. Every source must read its document and all four must give equal values; a source that
// fails or disagrees fails the test, naming the source. Gives the value read (none when a source
// failed).
template <class T>
std::optional<T> read_from_every_source(std::string_view yaml_text, std::string_view json_text) {
  return detail::read_all_four<T>(yaml_text, json_text);
}

// The same, with the JSON documents made from the YAML tree: its JSON value and that value's text.
template <class T>
std::optional<T> read_from_every_source(std::string_view yaml_text) {
  auto tree = yaml::parse(yaml_text);
  if (!tree) {
    ADD_FAILURE() << "YAML tree failed: " << tree.error().text() << "\n" << yaml_text;
    return std::nullopt;
  }
  return detail::read_all_four<T>(yaml_text, json::to_text(yaml::to_json(*tree)));
}

}  // namespace corvane::config
