#pragma once
// The event form of one YAML document: the parser's node events in document order, with the links
// that let a reader skip a node or follow an alias without parsing again.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "config/yaml/error.hpp"

namespace corvane::yaml {

enum class EventKind : std::uint8_t {
  Scalar,
  Alias,
  SequenceStart,
  SequenceEnd,
  MappingStart,
  MappingEnd,
};

enum class ScalarStyle : std::uint8_t { Plain, SingleQuoted, DoubleQuoted, Literal, Folded };

// The tags of the YAML core schema as the parser reports them ("!!int" arrives as the full form).
inline constexpr std::string_view tag_null = "tag:yaml.org,2002:null";
inline constexpr std::string_view tag_bool = "tag:yaml.org,2002:bool";
inline constexpr std::string_view tag_int = "tag:yaml.org,2002:int";
inline constexpr std::string_view tag_float = "tag:yaml.org,2002:float";
inline constexpr std::string_view tag_str = "tag:yaml.org,2002:str";
inline constexpr std::string_view tag_seq = "tag:yaml.org,2002:seq";
inline constexpr std::string_view tag_map = "tag:yaml.org,2002:map";
inline constexpr std::string_view tag_merge = "tag:yaml.org,2002:merge";

inline constexpr std::size_t no_index = static_cast<std::size_t>(-1);

struct Event {
  EventKind kind = EventKind::Scalar;
  ScalarStyle style = ScalarStyle::Plain;  // scalars only
  Mark start;
  Mark end;
  // Scalar: its text after unquoting. Alias: the anchor name it refers to.
  std::string value;
  // The node's tag as resolved by the parser ("!foo", "tag:yaml.org,2002:str", "!" for the
  // non-specific tag); empty when the node has none.
  std::string tag;
  // The anchor the node defines; empty when none.
  std::string anchor;
  // Start events: index of the matching end event; scalars and aliases: their own index.
  std::size_t end_index = 0;
  // Aliases: index of the anchored node (the latest definition of the anchor before the alias), or
  // no_index when the anchor is not defined there.
  std::size_t target = no_index;
  // Aliases: the alias sits inside the node it refers to, so following it never ends.
  bool recursive = false;
};

struct Document {
  // Node events only; events[0] is the root node.
  std::vector<Event> events;
  // Every event the parser produced, stream and document markers included: the base of the default
  // alias budget.
  std::size_t parser_events = 0;
};

// Parses a text that must hold exactly one YAML document. Failures:
// - no document at all (empty text, only comments): "EOF while parsing a value";
// - a second document: "deserializing from YAML containing more than one document is not supported"
//   (reported when the second document starts, before anything in it is parsed);
// - a syntax error: the parser's own text with its place, for example "did not find expected key
//   at line 3 column 1, while parsing a block mapping at line 1 column 1";
// - more than `max_depth` mappings and sequences open at once: "recursion limit exceeded" at the
//   node that opens one too many. The parser stops there, before the deep rest costs anything
//   (its look-ahead over open flow collections grows with their number).
std::expected<Document, Error> read_events(std::string_view text, std::size_t max_depth = 128);

}  // namespace corvane::yaml
