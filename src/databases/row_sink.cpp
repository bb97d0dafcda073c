/*
 * Collects a driver's rows either as JSON objects or as one growing JSON text. columns() must come
 * before the rows of each result set, as it fixes the layout row() follows; the matching take
 * function then moves the result out.
 */
#include "databases/row_sink.hpp"

#include <boost/json/object.hpp>

#include "core/json_write.hpp"

namespace corvane::databases {

RowSink::RowSink(RowsForm form, std::size_t initial_text) : form_(form) {
  if (form_ == RowsForm::Text) text_.reserve(initial_text);
}

void RowSink::columns(const std::vector<std::string_view>& names) {
  names_.assign(names.begin(), names.end());
  layout_ = json::row_layout(names);
}

void RowSink::row(std::vector<boost::json::value>& cells) {
  if (form_ == RowsForm::Objects) {
    boost::json::object object;
    object.reserve(layout_.size());
    for (const auto& m : layout_) {
      boost::json::value cell;
      // A short row leaves the cell null. Columns id, name, id with cells 1, x, 2 give id 2, then
      // name x.
      if (m.value_column < cells.size()) cell = std::move(cells[m.value_column]);
      object.emplace(names_[m.name_column], std::move(cell));
    }
    rows_.emplace_back(std::move(object));
    return;
  }
  // Empty text marks the first row, which opens the array; take_text() closes it.
  text_ += text_.empty() ? '[' : ',';
  text_ += '{';
  bool first = true;
  for (const auto& m : layout_) {
    if (!first) text_ += ',';
    first = false;
    json::append_quoted(text_, names_[m.name_column]);
    text_ += ':';
    if (m.value_column < cells.size()) {
      json::append_text(text_, cells[m.value_column]);
    } else {
      text_ += "null";
    }
  }
  text_ += '}';
}

std::string RowSink::take_text() {
  if (text_.empty()) return "[]";
  text_ += ']';
  return std::move(text_);
}

}  // namespace corvane::databases
