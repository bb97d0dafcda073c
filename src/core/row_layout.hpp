#pragma once
// The members of a result row written as a JSON object: one member per column name, at the
// position of the first column of that name and with the value of the last. Computed once per
// result and then applied to every row.

#include <cstddef>
#include <string_view>
#include <vector>

namespace corvane::json {

struct RowMember {
  std::size_t name_column;   // the first column of the name: where the key is read
  std::size_t value_column;  // the last column of the name: where the value is read
};

// Names compare byte for byte.
std::vector<RowMember> row_layout(const std::vector<std::string_view>& column_names);

}  // namespace corvane::json
