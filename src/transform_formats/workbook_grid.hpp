#pragma once
// The cells of one sheet as a reader finds them, and the rows built from their used range.

#include <cstdint>
#include <expected>
#include <map>
#include <string>

#include <boost/json/fwd.hpp>

namespace corvane::transform_formats {

struct SheetCell {
  enum class Kind { Int, Float, Bool, String, DateSerial, Error };
  Kind kind = Kind::String;
  std::int64_t i = 0;
  double d = 0;
  bool b = false;
  std::string s;  // String and the error's name
};

// The most cells a sheet read stores or returns: repeated cells and sparse references would
// otherwise let a small file ask for more memory than the machine has.
inline constexpr std::uint64_t kMaxSheetCells = 4'194'304;

// Keeps the cells of the first `row_bound` + 1 rows of the used range and the range's extent.
class SheetGrid {
 public:
  explicit SheetGrid(std::uint64_t row_bound) : row_bound_(row_bound) {}

  // Rows and columns count from 0.
  void add(std::uint64_t row, std::uint64_t col, SheetCell cell);
  // Extends the range without storing a value (repeated cells beyond what is kept).
  void touch(std::uint64_t row, std::uint64_t col);
  // Whether a cell of this row would be stored.
  bool keeps(std::uint64_t row) const;

  // True once more than kMaxSheetCells cells were stored; later cells are dropped.
  bool overflowed() const { return overflowed_; }

  // The rows, or a message when they would hold more than kMaxSheetCells cells.
  std::expected<boost::json::value, std::string> rows(bool headers) const;

 private:
  std::uint64_t row_bound_;
  bool any_ = false;
  bool overflowed_ = false;
  std::uint64_t stored_ = 0;
  std::uint64_t min_row_ = 0, max_row_ = 0, min_col_ = 0, max_col_ = 0;
  std::map<std::uint64_t, std::map<std::uint64_t, SheetCell>> cells_;
};

// A1-style reference ("BC12") to 0-based row and column.
bool parse_cell_reference(std::string_view ref, std::uint64_t& row, std::uint64_t& col);

}  // namespace corvane::transform_formats
