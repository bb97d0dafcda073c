#pragma once
// The cells of one sheet as a reader finds them, and the rows built from their used range.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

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

// The bytes a workbook read keeps in memory (cells, shared strings, styles, parts read whole, the
// XML parser's buffers), counted as they are kept against one bound.
class KeptBytes {
 public:
  explicit KeptBytes(std::uint64_t bound) : bound_(bound) {}
  // Counts `n` more bytes; false, with nothing counted, when they would pass the bound.
  bool take(std::uint64_t n) {
    if (n > bound_ - used_) {
      over_ = true;
      return false;
    }
    used_ += n;
    return true;
  }
  void give_back(std::uint64_t n) { used_ -= std::min(n, used_); }
  // Appends to a kept text. A buffer that grows (doubling, as std::string does) needs room for the
  // new buffer beside the old one until the old one is freed.
  bool append(std::string& to, std::string_view more) {
    const std::size_t needed = to.size() + more.size();
    const std::size_t before = to.capacity();
    if (needed > before) {
      if (!take(std::max<std::uint64_t>(needed, 2 * before))) return false;
      give_back(before);
    }
    to.append(more);
    return true;
  }
  // True once something did not fit.
  bool over() const { return over_; }
  // "the cells and strings read take more than <bound>", naming the setting it comes from.
  std::string refusal() const;

 private:
  std::uint64_t bound_;
  std::uint64_t used_ = 0;
  bool over_ = false;
};

// When a workbook read ends before its bounds do: once `stop` is requested (its run has ended, or
// its reader gives way), or once `seconds` have passed since it began (0: no time bound).
class ReadWatch {
 public:
  explicit ReadWatch(std::stop_token stop = {}, unsigned seconds = 0)
      : stop_(std::move(stop)),
        seconds_(seconds),
        deadline_(std::chrono::steady_clock::now() + std::chrono::seconds(seconds)) {}
  // Why the read ends now ("the server is shutting down", or the time bound's refusal), or
  // nothing. Reads the clock: for the loops' every part of a part, record or row.
  std::optional<std::string> ended() const;

 private:
  std::stop_token stop_;
  unsigned seconds_;
  std::chrono::steady_clock::time_point deadline_;
};

// The most cells a sheet read stores or returns: repeated cells and sparse references would
// otherwise let a small file ask for more memory than the machine has.
inline constexpr std::uint64_t kMaxSheetCells = 4'194'304;

// Keeps the cells of the first `row_bound` + 1 rows of the used range and the range's extent; the
// cells it stores count against `kept`. Its rows are built while `watch` lets the read go on.
class SheetGrid {
 public:
  SheetGrid(std::uint64_t row_bound, KeptBytes& kept, const ReadWatch& watch)
      : row_bound_(row_bound), kept_(kept), watch_(watch) {}

  // Rows and columns count from 0.
  void add(std::uint64_t row, std::uint64_t col, SheetCell cell);
  // Extends the range without storing a value (repeated cells beyond what is kept).
  void touch(std::uint64_t row, std::uint64_t col);
  // Whether a cell of this row would be stored.
  bool keeps(std::uint64_t row) const;

  // True once more than kMaxSheetCells cells were stored, or they took all of `kept`; later cells
  // are dropped.
  bool overflowed() const { return overflowed_; }

  // The rows, or a message when they would hold more than kMaxSheetCells cells, the cells did
  // not fit in `kept` or the watch ended the read.
  std::expected<boost::json::value, std::string> rows(bool headers) const;

 private:
  std::uint64_t row_bound_;
  KeptBytes& kept_;
  const ReadWatch& watch_;
  bool any_ = false;
  bool overflowed_ = false;
  std::uint64_t stored_ = 0;
  std::uint64_t min_row_ = 0, max_row_ = 0, min_col_ = 0, max_col_ = 0;
  std::map<std::uint64_t, std::map<std::uint64_t, SheetCell>> cells_;
};

// A1-style reference ("BC12") to 0-based row and column.
bool parse_cell_reference(std::string_view ref, std::uint64_t& row, std::uint64_t& col);

}  // namespace corvane::transform_formats
