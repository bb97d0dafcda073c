#pragma once
// The two written forms of the static member list of service discovery (the `static` key of
// `discover`): one text, or a list whose entries are texts or null.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/model/choice.hpp"

namespace corvane::config {

using RawEntries = std::vector<std::optional<std::string>>;

struct Raw : std::variant<std::string, RawEntries> {
  using variant::variant;
  static constexpr std::string_view choice_name = "Raw";
  bool operator==(const Raw&) const = default;
};

// Reads the `static` list through `Raw` and cleans it: a single text is kept as written, a list
// loses its null entries and has each entry trimmed of white space; then entries that are empty,
// "~" or "null" are dropped. Configurations are read again once their markers are resolved, and a
// member whose variable resolved to nothing must drop out rather than fail the reading. Null gives
// none; a cleaned list may be empty.
Status read_static_members(Deserializer& d, std::optional<std::vector<std::string>>& out);

}  // namespace corvane::config
