#include "transform_formats/csv.hpp"

#include <cstdint>
#include <vector>

#include <boost/json/value.hpp>

#include "core/infer_json.hpp"
#include "core/json_write.hpp"

namespace corvane::transform_formats {

namespace {

struct CsvRecord {
  std::vector<std::string> fields;
  std::size_t line = 1;
};

// Splits the text into records; a trailing line end does not start a record.
std::vector<CsvRecord> read_records(std::string_view text) {
  std::vector<CsvRecord> records;
  std::size_t i = 0;
  std::size_t line = 1;
  while (i < text.size()) {
    // Blank lines hold no record.
    if (text[i] == '\n' || text[i] == '\r') {
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      ++i;
      ++line;
      continue;
    }
    CsvRecord rec;
    rec.line = line;
    std::string field;
    bool done = false;
    while (!done) {
      field.clear();
      if (i < text.size() && text[i] == '"') {
        ++i;
        while (i < text.size()) {
          if (text[i] == '"') {
            if (i + 1 < text.size() && text[i + 1] == '"') {
              field.push_back('"');
              i += 2;
              continue;
            }
            ++i;
            break;
          }
          if (text[i] == '\n') ++line;
          field.push_back(text[i++]);
        }
        // Characters after the closing quote belong to the field as written.
        while (i < text.size() && text[i] != ',' && text[i] != '\n' && text[i] != '\r') {
          field.push_back(text[i++]);
        }
      } else {
        while (i < text.size() && text[i] != ',' && text[i] != '\n' && text[i] != '\r') {
          field.push_back(text[i++]);
        }
      }
      rec.fields.push_back(field);
      if (i >= text.size()) {
        done = true;
      } else if (text[i] == ',') {
        ++i;
      } else {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        ++i;
        ++line;
        done = true;
      }
    }
    records.push_back(std::move(rec));
  }
  return records;
}

// A field that begins with a byte-order mark is quoted too: at the start of a text the reader takes
// an unquoted one for the encoding's mark and drops it.
bool needs_quotes(std::string_view s) {
  return s.find_first_of(",\"\r\n") != std::string_view::npos || s.starts_with("\xEF\xBB\xBF");
}

void write_field(std::string& out, std::string_view s) {
  if (!needs_quotes(s)) {
    out += s;
    return;
  }
  out.push_back('"');
  for (char c : s) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

}  // namespace

std::expected<boost::json::value, std::string> csv_to_json(std::string_view text) {
  // A byte-order mark (as spreadsheets write one) marks the encoding; it is no part of the header.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  auto records = read_records(text);
  boost::json::array out;
  if (records.empty()) return out;
  const auto& header = records.front().fields;
  for (std::size_t r = 1; r < records.size(); ++r) {
    const auto& rec = records[r];
    if (rec.fields.size() != header.size()) {
      return std::unexpected("CSV error: record " + std::to_string(r) + " (line " +
                             std::to_string(rec.line) + "): found record with " +
                             std::to_string(rec.fields.size()) +
                             " fields, but the previous record has " +
                             std::to_string(header.size()) + " fields");
    }
    boost::json::object row;
    for (std::size_t i = 0; i < header.size(); ++i) {
      row.insert_or_assign(header[i], json::infer_json_value(rec.fields[i]));
    }
    out.push_back(std::move(row));
  }
  return out;
}

std::expected<std::string, std::string> rows_to_csv(const boost::json::value& rows) {
  const auto* arr = rows.if_array();
  if (!arr) return std::unexpected(std::string("to_csv: expected an array of row objects"));
  std::string out;
  if (arr->empty()) return out;
  out.reserve(8192);
  const auto* first = (*arr)[0].if_object();
  if (!first) return std::unexpected(std::string("to_csv: expected an array of row OBJECTS"));
  std::vector<std::string> columns;
  for (const auto& m : *first) columns.emplace_back(m.key());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i) out.push_back(',');
    write_field(out, columns[i]);
  }
  if (columns.size() == 1 && columns[0].empty()) out += "\"\"";
  out.push_back('\n');
  for (const auto& element : *arr) {
    const auto* row = element.if_object();
    if (!row) return std::unexpected(std::string("to_csv: expected an array of row OBJECTS"));
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (i) out.push_back(',');
      auto it = row->find(columns[i]);
      std::string_view field;
      std::string number;
      if (it != row->end() && !it->value().is_null()) {
        if (const auto* s = it->value().if_string()) {
          field = *s;
        } else {
          number = json::to_text(it->value());
          field = number;
        }
      }
      // A record of one empty field (header included) is quoted so that it does not read as a
      // blank line.
      if (field.empty() && columns.size() == 1) {
        out += "\"\"";
        continue;
      }
      write_field(out, field);
    }
    out.push_back('\n');
  }
  return out;
}

}  // namespace corvane::transform_formats
