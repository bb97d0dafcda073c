#pragma once
// Where a driver puts the rows it reads: JSON objects, or one JSON text written as the rows come.
// Both give a column name met twice one member, at its first position, with the last value.

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "core/row_layout.hpp"

namespace corvane::databases {

enum class RowsForm { Objects, Text };

class RowSink {
 public:
  explicit RowSink(RowsForm form, std::size_t initial_text = 256);

  // A new result set: its column names, in order.
  void columns(const std::vector<std::string_view>& names);
  // One row of the current result set: one value per column (missing ones are null).
  void row(std::vector<boost::json::value>& cells);

  boost::json::array take_rows() { return std::move(rows_); }
  // "[]" when no row came.
  std::string take_text();

 private:
  RowsForm form_;
  std::vector<std::string> names_;
  std::vector<json::RowMember> layout_;
  boost::json::array rows_;
  std::string text_;
};

}  // namespace corvane::databases
