/*
 * Builds the layout in one pass, with a map from each name to its member's index.
 */
#include "core/row_layout.hpp"

#include <unordered_map>

namespace corvane::json {

std::vector<RowMember> row_layout(const std::vector<std::string_view>& column_names) {
  std::vector<RowMember> members;
  members.reserve(column_names.size());
  std::unordered_map<std::string_view, std::size_t> position;
  for (std::size_t c = 0; c < column_names.size(); ++c) {
    auto [it, inserted] = position.emplace(column_names[c], members.size());
    if (inserted) {
      members.push_back({c, c});
    } else {
      // Columns a, b, a give {0, 2} and {1, 1}.
      members[it->second].value_column = c;
    }
  }
  return members;
}

}  // namespace corvane::json
