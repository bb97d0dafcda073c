#pragma once
// Walking one YAML document node by node without building a tree: the reader state that record
// readers share (position, nesting depth, alias budget, error path) and the helpers they call.
//
// A record reader works like this:
//
//   auto start = cursor.next();                 // the MappingStart; takes one nesting level
//   if (!start) return std::unexpected(start.error());
//   yaml::MappingKeys keys(**start);
//   for (;;) {
//     auto key = cursor.peek();                 // an alias is followed here
//     if (!key) return std::unexpected(key.error());
//     if ((*key)->kind == yaml::EventKind::MappingEnd) break;
//     if (auto dup = keys.add(cursor, **key); !dup) return std::unexpected(dup.error());
//     ...match the key; a bad key fails with cursor.error_at(**key, ...) ...
//     (void)cursor.next();                      // consume the key
//     auto scope = cursor.scoped_key((*key)->value);
//     ...read the value, or cursor.skip() it...
//   }
//   (void)cursor.next();                        // the MappingEnd gives the level back
//
// Every failure is returned as an Error that already carries the path and position it needs.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "config/yaml/error.hpp"
#include "config/yaml/events.hpp"

namespace corvane::yaml {

struct Limits {
  // Mappings and sequences open at once; the one beyond fails with "recursion limit exceeded".
  std::size_t max_depth = 128;
  // How much replaying through aliases one reading may do; 0 means 100 times the document's parser
  // events. Following an alias charges the number of events of the node it replays (one for a
  // scalar), so the events read through aliases stay within the budget however the aliases nest
  // (a small document cannot make a reader walk or build gigabytes). Beyond it the reading fails
  // with "repetition limit exceeded".
  std::size_t alias_budget = 0;
};

class Cursor {
 public:
  // The document must outlive the cursor.
  explicit Cursor(const Document& doc, Limits limits = {});

  // The next node event without moving past it. An alias is followed here: the anchored node's
  // events are replayed as if written in place, charged against the alias budget.
  // Failures: "reference to non existing anchor [name]" (with the alias's position),
  // "repetition limit exceeded", and "EOF while parsing a value" after the root node.
  std::expected<const Event*, Error> peek();

  // Like peek(), and moves past the event. A MappingStart or SequenceStart takes one nesting level
  // ("recursion limit exceeded" with the node's position when none is left); its end event gives
  // it back.
  std::expected<const Event*, Error> next();

  // The next event as written: an alias is returned as the alias (not followed, not counted).
  // nullptr after the root node. Readers use it to see an alias before peek() follows it.
  const Event* peek_raw() const;

  // Moves past the whole next node, under the same rules as reading it (aliases followed and
  // counted, nesting counted).
  std::expected<void, Error> skip();

  // True once the root node has been read.
  bool at_end() const;

  std::size_t depth() const { return depth_; }
  std::size_t aliases_followed() const { return aliases_; }
  // What the aliases followed so far have charged against the budget.
  std::size_t alias_charge() const { return charge_; }
  const Document& document() const { return *doc_; }

  // The error path: readers add a segment before reading a value and remove it afterwards.
  void push_key(std::string_view key) { path_.push_back(PathSegment::of_key(key)); }
  void push_index(std::size_t index) { path_.push_back(PathSegment::of_index(index)); }
  void push_unknown() { path_.push_back(PathSegment::unknown()); }
  void pop() { path_.pop_back(); }
  const std::vector<PathSegment>& path() const { return path_; }
  std::string path_text() const { return yaml::path_text(path_); }

  // Removes the segment it added when it goes out of scope.
  class [[nodiscard]] PathScope {
   public:
    explicit PathScope(Cursor& c) : cursor_(&c) {}
    PathScope(const PathScope&) = delete;
    PathScope& operator=(const PathScope&) = delete;
    ~PathScope() { cursor_->pop(); }

   private:
    Cursor* cursor_;
  };
  PathScope scoped_key(std::string_view key) {
    push_key(key);
    return PathScope(*this);
  }
  PathScope scoped_index(std::size_t index) {
    push_index(index);
    return PathScope(*this);
  }
  PathScope scoped_unknown() {
    push_unknown();
    return PathScope(*this);
  }

  // A failure of a node, decorated as "<path>: <message> at line L column C" with the current path
  // and the node's start (path left out at the root, position at line 1 column 1). For an unknown
  // key pass the key's event while the path is still that of the mapping; for a duplicate entry or
  // a missing field pass the mapping's start event.
  Error error_at(const Event& node, std::string message) const {
    return error_at(node.start, std::move(message));
  }
  Error error_at(const Mark& mark, std::string message) const;

 private:
  struct Frame {
    std::size_t pos;
    std::size_t end;  // one past the last event of the frame
  };

  void drop_finished_frames();

  const Document* doc_;
  std::size_t max_depth_;
  std::size_t alias_budget_;
  std::vector<Frame> frames_;
  std::size_t depth_ = 0;
  std::size_t aliases_ = 0;
  std::size_t charge_ = 0;
  std::vector<PathSegment> path_;
};

// The keys of one mapping, for the repeated-key rule: every scalar key (an alias to a scalar
// included) is remembered by its text, and a text met again fails with the duplicate-entry message
// for what the repeated key reads as ("duplicate entry with key \"name\"", "... with null key",
// "... with key `true`", "... with key 5", "duplicate entry in YAML map"), placed at the mapping's
// position with the mapping's path. A plain and a quoted writing of one text collide. Mapping and
// sequence keys are not remembered.
class MappingKeys {
 public:
  explicit MappingKeys(const Event& mapping_start) : mapping_(mapping_start.start) {}

  // Call with each key event (from peek()) before reading it, while the path is the mapping's.
  std::expected<void, Error> add(const Cursor& cursor, const Event& key);

 private:
  Mark mapping_;
  std::unordered_set<std::string> seen_;
};

}  // namespace corvane::yaml
