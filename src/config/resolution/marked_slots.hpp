#pragma once
// Finding the values of a configuration that hold template markers. A marker is one of the letters
// a, e or i directly followed by "|". Value resolution walks a record's fields in declaration
// order and hands every text or JSON value that holds a marker to the template engine; values
// without a marker are passed over without copying anything.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/json/fwd.hpp>

#include "config/model/value_types.hpp"
#include "config/resolution/required_setting.hpp"

namespace corvane::config {

// Whether a text holds a marker: some "|" at byte 1 or later right after 'a', 'e' or 'i'.
bool text_has_marker(std::string_view text);
// Whether a JSON value holds a marker in one of its strings, to any depth (member names excluded).
bool value_has_marker(const boost::json::value& value);

// Work that must follow the resolution of the slots before it, such as rebuilding what was derived
// at load time from a text that has just been resolved. Runs only when those slots succeeded.
struct AfterResolution {
  void (*run)(void* record);
  void* record;
};

// A text of a required setting (required_setting.hpp), named as a configuration writes it: a
// marker in it that resolves to nothing or to null fails the resolution instead of standing as
// "null".
struct RequiredText {
  std::string* text;
  RequiredSetting setting;
};

// A confidential value (a variable, a secret, the environment, a hosted variable...) that went into
// a resolved text, beside the marker that read it as the configuration wrote it: what a message
// shows in the value's place.
struct HiddenValue {
  std::string value;
  std::string marker;
  bool operator==(const HiddenValue&) const = default;
};

// From this place on, the confidential values the places resolve to are noted into `into` (none:
// no longer noted), for a record whose messages quote its resolved values; and the places are a
// check's settings (`check`), where the request body's `raw_body` reads its bytes as they came.
struct NoteHidden {
  std::vector<HiddenValue>* into;
  bool check = false;
};

// What one marker of a text read, on its own; `confidential` when a confidential value went into
// it, which a message then names by the marker.
struct MarkerValue {
  std::string value;
  bool confidential = false;
  bool operator==(const MarkerValue&) const = default;
};

// Each marker of `text` (expression_marker_spans) resolved on its own into `values`, in order, the
// text left as written: for an expression, which binds what its markers read as literals so that
// no value becomes a part of the expression.
struct EachMarker {
  const std::string* text;
  std::optional<std::vector<MarkerValue>>* values;
};

// A place whose value the template engine replaces, work after the places before it, or how the
// places after it are resolved.
using MarkedSlot = std::variant<std::string*, boost::json::value*, AfterResolution, RequiredText,
                                NoteHidden, EachMarker>;

// A required text's place, when it holds a marker.
inline void collect_required(std::string& text, RequiredSetting setting,
                             std::vector<MarkedSlot>& out) {
  if (text_has_marker(text)) out.emplace_back(RequiredText{&text, setting});
}
inline void collect_required(std::optional<std::string>& text, RequiredSetting setting,
                             std::vector<MarkedSlot>& out) {
  if (text) collect_required(*text, setting, out);
}

template <class T>
struct MarkWalker {
  // Kinds that hold no text (numbers, flags, words) have nothing to resolve.
  static void collect(T&, std::vector<MarkedSlot>&) {}
};

template <class T>
void collect_marked(T& value, std::vector<MarkedSlot>& out) {
  MarkWalker<T>::collect(value, out);
}

template <>
struct MarkWalker<std::string> {
  static void collect(std::string& v, std::vector<MarkedSlot>& out) {
    if (text_has_marker(v)) out.emplace_back(&v);
  }
};

template <>
struct MarkWalker<boost::json::value> {
  static void collect(boost::json::value& v, std::vector<MarkedSlot>& out) {
    if (value_has_marker(v)) out.emplace_back(&v);
  }
};

template <class T>
struct MarkWalker<std::optional<T>> {
  static void collect(std::optional<T>& v, std::vector<MarkedSlot>& out) {
    if (v) collect_marked(*v, out);
  }
};

template <class T>
struct MarkWalker<HeapOptional<T>> {
  static void collect(HeapOptional<T>& v, std::vector<MarkedSlot>& out) {
    if (v) collect_marked(*v, out);
  }
};

template <class T>
struct MarkWalker<std::vector<T>> {
  static void collect(std::vector<T>& v, std::vector<MarkedSlot>& out) {
    for (auto& e : v) collect_marked(e, out);
  }
};

template <class T>
struct MarkWalker<std::unordered_map<std::string, T>> {
  static void collect(std::unordered_map<std::string, T>& v, std::vector<MarkedSlot>& out) {
    for (auto& [name, e] : v) collect_marked(e, out);
  }
};

template <class T>
struct MarkWalker<Box<T>> {
  static void collect(Box<T>& v, std::vector<MarkedSlot>& out) { collect_marked(*v, out); }
};

}  // namespace corvane::config
