#pragma once
// Reading errors of the YAML layer: the message, the path of the node that failed and its place in
// the text, and the decorated text that users see.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::yaml {

// A place in the text. Line and column count from 1 (columns in characters); offset is the byte
// offset from the start of the text.
struct Mark {
  std::size_t line = 1;
  std::size_t column = 1;
  std::size_t offset = 0;
  bool operator==(const Mark&) const = default;
};

// One step of an error path: a mapping key (its text), a sequence index from 0, or a key that is
// not text (a mapping or sequence in key position).
struct PathSegment {
  enum class Kind { Key, Index, Unknown };
  Kind kind = Kind::Unknown;
  std::string key;
  std::size_t index = 0;

  static PathSegment of_key(std::string_view k) { return {Kind::Key, std::string(k), 0}; }
  static PathSegment of_index(std::size_t i) { return {Kind::Index, {}, i}; }
  static PathSegment unknown() { return {Kind::Unknown, {}, 0}; }
  bool operator==(const PathSegment&) const = default;
};

// The path written from the root: keys joined by ".", indexes as "[i]" right after the previous
// segment, "?" for an unknown segment, "." alone for the root.
// Example: interfaces.getUser.actions[2].retry
std::string path_text(std::span<const PathSegment> path);

struct Error {
  // How text() decorates the message.
  enum class Form {
    // A failure of a node: "<path>: <message> at line L column C"; the path is left out at the
    // document root and the position when the node starts at line 1 column 1.
    Node,
    // A document-level failure that names its place: "<message> at line L column C" (position left
    // out at line 1 column 1).
    Positioned,
    // The message alone (document-level messages, syntax errors that already name their place).
    Plain,
  };

  std::string message;
  // The path of the failing node. Kept for every form so that callers can show it beside the text.
  std::vector<PathSegment> path;
  std::optional<Mark> mark;
  Form form = Form::Plain;
  // The text holds no document at all (empty, or comments only).
  bool no_document = false;

  std::string path_text() const { return yaml::path_text(path); }
  // The decorated text.
  std::string text() const;
  // Where `message` starts in text(): after the path the Node form puts before it.
  std::size_t message_at() const;

  static Error plain(std::string message) {
    return {std::move(message), {}, std::nullopt, Form::Plain};
  }
};

// A text written between double quotes with backslash escapes: \" \\ \n \r \t \0, other control
// characters and invisible formatting characters as \u{hex}. Used for keys and texts in messages.
std::string debug_quoted(std::string_view text);

}  // namespace corvane::yaml
