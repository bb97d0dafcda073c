#pragma once
// Building the parsed YAML value from text: scalars typed by the rules of scalar.hpp, tags of the
// core schema resolved, other tags kept as Tagged values, aliases replaced by copies of their
// anchored nodes, repeated keys refused and merge keys ("<<") applied.

#include <expected>
#include <string_view>

#include "config/yaml/cursor.hpp"
#include "config/yaml/error.hpp"
#include "config/yaml/value.hpp"

namespace corvane::yaml {

// Parses a text holding one YAML document into its value. Limits as for the cursor (nesting 128,
// alias budget 100 times the parser events unless set). Failures are those of read_events, of the
// cursor, the typing failures of tagged scalars ("invalid value: string \"x\", expected an
// integer", decorated with path and position), the duplicate-entry messages (at the mapping's path
// and position) and the merge-key failures, which stand alone:
//   "expected a mapping or list of mappings for merging, but found scalar"
//   "expected a mapping for merging, but found scalar"
//   "expected a mapping for merging, but found sequence"
//   "unexpected tagged value in merge"
//   "encountered recursive merge alias"
//
// Repeated keys: two keys of one mapping collide when both are scalars written with the same text
// (after unquoting) or when they are equal values (so "1" and 0x1, or ~ and null, collide too).
//
// Merge keys: an untagged plain "<<" key (or one tagged !!merge) whose value is a mapping, or a
// sequence of mappings, brings those entries into its own mapping at the place of the "<<" entry.
// Keys written in the mapping itself win over merged ones wherever they stand; among merged
// mappings the earlier one wins. A quoted "<<" is an ordinary key.
std::expected<Value, Error> parse(std::string_view text, Limits limits = {});

// Reads the cursor's next node into a value under the same rules; with merge_keys false "<<" is an
// ordinary key. For readers of the event form that take a whole node as a value.
std::expected<Value, Error> read_value(Cursor& cursor, bool merge_keys = true);

}  // namespace corvane::yaml
