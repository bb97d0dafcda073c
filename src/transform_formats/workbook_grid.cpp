/*
 * Collects a sheet's cells into a sparse grid and turns it into JSON rows. Cells go in through
 * SheetGrid::add, which widens the used rectangle, charges each stored cell against a cell count
 * and a byte budget, and keeps just the leading rows. Going over either limit doesn't fail there:
 * it sets a flag that rows() reports later, so rows() belongs after the last add. ReadWatch is
 * polled while rows are built.
 */
#include "transform_formats/workbook_grid.hpp"

#include <cmath>
#include <string_view>

#include <boost/json/value.hpp>

#include "core/cpu_pool.hpp"
#include "core/json_write.hpp"
#include "transform_formats/decode_bounds.hpp"

namespace corvane::transform_formats {

namespace {

// What a stored cell takes: a map node holding a SheetCell (104 bytes, in a 112-byte block) with
// room for the allocator's rounding, and its text past the short-string buffer.
constexpr std::uint64_t kCellBytes = 128;
// A row's own map node in the map of rows.
constexpr std::uint64_t kRowBytes = 96;
constexpr std::size_t kShortText = 15;

// A missing cell and a non-finite number both become null, since JSON has no infinity or NaN. A
// date serial is returned as its decimal text, not as a calendar date.
boost::json::value cell_value(const SheetCell* c) {
  if (!c) return nullptr;
  switch (c->kind) {
    case SheetCell::Kind::Int:
      return c->i;
    case SheetCell::Kind::Float:
      if (!std::isfinite(c->d)) return nullptr;
      return c->d;
    case SheetCell::Kind::Bool:
      return c->b;
    case SheetCell::Kind::String:
      return boost::json::string(c->s);
    case SheetCell::Kind::DateSerial:
      return boost::json::string(json::plain_decimal(c->d));
    case SheetCell::Kind::Error:
      return boost::json::string("#ERROR: " + c->s);
  }
  return nullptr;
}

}  // namespace

// A stop request is reported ahead of a passed deadline, and zero seconds means no deadline.
std::optional<std::string> ReadWatch::ended() const {
  if (stop_.stop_requested()) return std::string(core::kCpuPoolShuttingDown);
  if (seconds_ > 0 && std::chrono::steady_clock::now() >= deadline_) {
    return reading_time_refusal(seconds_);
  }
  return std::nullopt;
}

std::string KeptBytes::refusal() const {
  return "the cells and strings read take more than " + describe_bound(bound_, kKeptMultiple);
}

void SheetGrid::touch(std::uint64_t row, std::uint64_t col) {
  if (!any_) {
    min_row_ = max_row_ = row;
    min_col_ = max_col_ = col;
    any_ = true;
    return;
  }
  min_row_ = std::min(min_row_, row);
  max_row_ = std::max(max_row_, row);
  min_col_ = std::min(min_col_, col);
  max_col_ = std::max(max_col_, col);
}

// One row more than the bound is kept, leaving room for a header row: with a first row of 4 and a
// bound of 10, rows 4 to 14 stay. The `row < min_row_` test comes first so that the unsigned
// subtraction can't wrap.
bool SheetGrid::keeps(std::uint64_t row) const {
  return !any_ || row < min_row_ || row - min_row_ <= row_bound_;
}

void SheetGrid::add(std::uint64_t row, std::uint64_t col, SheetCell cell) {
  const bool keep = keeps(row);
  // Cells that aren't stored still widen the rectangle, so the width covers columns used only in
  // rows past the bound.
  touch(row, col);
  if (!keep || overflowed_) return;
  if (++stored_ > kMaxSheetCells) {
    overflowed_ = true;
    return;
  }
  // A 20-character text that opens a new row costs 128 + 21 + 96 = 245 bytes.
  const std::uint64_t cost = kCellBytes + (cell.s.size() > kShortText ? cell.s.size() + 1 : 0) +
                             (cells_.contains(row) ? 0 : kRowBytes);
  if (!kept_.take(cost)) {
    overflowed_ = true;
    return;
  }
  cells_[row][col] = std::move(cell);
  // A lower first row shortens what is kept.
  while (!cells_.empty() && cells_.rbegin()->first - min_row_ > row_bound_) {
    // With a bound of 2 and rows 5 to 7 held, a cell in row 4 drops row 7.
    cells_.erase(std::prev(cells_.end()));
  }
}

std::expected<boost::json::value, std::string> SheetGrid::rows(bool headers) const {
  boost::json::array out;
  // Tested before `overflowed_`, which a refused byte charge also sets and whose message speaks of
  // the cell count.
  if (kept_.over()) return std::unexpected(kept_.refusal());
  if (!any_) return out;
  const std::uint64_t width = max_col_ - min_col_ + 1;
  const std::uint64_t height = std::min<std::uint64_t>(max_row_ - min_row_ + 1, row_bound_ + 1);
  // Dividing avoids the overflow that width * height could reach. Gaps count too, as they are
  // written out as nulls.
  if (overflowed_ || width > kMaxSheetCells / height) {
    return std::unexpected("the sheet's rows would hold more than " +
                           std::to_string(kMaxSheetCells) + " cells");
  }
  auto cell_at = [&](std::uint64_t r, std::uint64_t c) -> const SheetCell* {
    auto row = cells_.find(r);
    if (row == cells_.end()) return nullptr;
    auto it = row->second.find(c);
    return it == row->second.end() ? nullptr : &it->second;
  };
  std::uint64_t r = min_row_;
  std::vector<std::string> names;
  if (headers) {
    for (std::uint64_t c = 0; c < width; ++c) {
      const SheetCell* cell = cell_at(r, min_col_ + c);
      if (!cell) {
        names.push_back("column_" + std::to_string(c + 1));
        continue;
      }
      boost::json::value v = cell_value(cell);
      const auto* s = v.if_string();
      bool blank = s && s->find_first_not_of(" \t\r\n") == boost::json::string::npos;
      names.push_back(s && !blank ? std::string(*s) : json::to_text(v));
    }
    ++r;
  }
  std::uint64_t taken = 0;
  for (; r <= max_row_ && taken < row_bound_; ++r, ++taken) {
    if (auto ended = watch_.ended()) return std::unexpected(std::move(*ended));
    if (headers) {
      boost::json::object row;
      for (std::uint64_t c = 0; c < width; ++c) {
        // When two columns share a header name, the rightmost one's value wins.
        row.insert_or_assign(names[c], cell_value(cell_at(r, min_col_ + c)));
      }
      out.push_back(std::move(row));
    } else {
      boost::json::array row;
      for (std::uint64_t c = 0; c < width; ++c) row.push_back(cell_value(cell_at(r, min_col_ + c)));
      out.push_back(std::move(row));
    }
  }
  return out;
}

// Turns "AB12" into zero-based row 11 and column 27 (1 * 26 + 2 - 1). Takes one to four capital
// letters, then one to nine digits, which can't overflow 64 bits; on false, `row` and `col` are
// left untouched.
bool parse_cell_reference(std::string_view ref, std::uint64_t& row, std::uint64_t& col) {
  std::size_t i = 0;
  std::uint64_t c = 0;
  while (i < ref.size() && ref[i] >= 'A' && ref[i] <= 'Z' && i < 4) {
    c = c * 26 + static_cast<std::uint64_t>(ref[i] - 'A' + 1);
    ++i;
  }
  if (i == 0 || i == ref.size()) return false;
  std::uint64_t r = 0;
  for (std::size_t k = i; k < ref.size(); ++k) {
    if (ref[k] < '0' || ref[k] > '9' || k - i > 8) return false;
    r = r * 10 + static_cast<std::uint64_t>(ref[k] - '0');
  }
  if (r == 0) return false;
  row = r - 1;
  col = c - 1;
  return true;
}

}  // namespace corvane::transform_formats
