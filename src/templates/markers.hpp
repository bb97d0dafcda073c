#pragma once
// Readers of "a|...|" markers shared by the template engine and the configuration lint: listing
// the marker contents of a text, and naming the action or source one content refers to.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/resolution/required_setting.hpp"

namespace corvane::templates {

// The contents (text between "a|" and the closing "|") of the markers of a text, first first.
// Nested markers stay inside the content that holds them. A marker that does not close within 500
// positions, or is cut by a line feed, is not listed.
std::vector<std::string> find_action_markers(std::string_view text);

// Where those markers stand: byte offsets of the opening "a" and one past the closing "|".
struct MarkerSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
};
std::vector<MarkerSpan> find_action_marker_spans(std::string_view text);

// A marker's content with the name inside the quotes of every key in brackets (`['a|b']`) made
// of underscores, so that a bar or an opener there is read as part of the name; same length.
std::string blank_quoted_keys(std::string_view content);

// Whether a marker's content holds a marker of its own, not counting what stands in quoted keys.
bool holds_inner_marker(std::string_view content);

// Where the first opener of a text stands that no closing bar ends (within 500 positions and
// before a line feed), if one does: the text is partly a marker that never closes.
std::optional<std::size_t> first_unclosed_opener(std::string_view text);

// One past the closing bar of the marker that opens at the very start of a text, if one does.
std::optional<std::size_t> marker_closing_at_start(std::string_view text);

// The root name of one marker content: the action or source named before "::", without pipeline
// steps, one layer of quotes or escaping wrapper, and surrounding blanks. Nothing when the content
// names nothing checkable.
std::optional<std::string> marker_root_name(std::string_view content);

// The failure of a required setting (a database's connection text, a host, a URL, a bucket, an
// upload's bytes and key, a recipient, a path, a verifying key) when one of its markers resolves
// to nothing, or to null (`null`): nothing is opened, sent or written under the marker's own
// text, nor under the "null" that stands for such a marker in other settings. One text for every
// kind of action: "SETTING: the marker MARKER resolves to nothing; " and what is not done.
std::string unresolved_required_marker(const config::RequiredSetting& setting,
                                       std::string_view marker, bool null = false);

// The first marker of a text whose content names a reference ("a|env::DB|": it holds "::"), as
// written. A setting that no run resolves (a database entry, a credential) holds one only when
// the configuration-wide pass left it there because it resolved to nothing.
std::optional<std::string> first_reference_marker(std::string_view text);

}  // namespace corvane::templates
