/*
 * Turns HTTP body text and header lists into JSON values, and reads single values out of them by
 * path. parse_body_as settles blank bodies itself and otherwise hands the text to the reader for
 * the declared format; the CSV path first splits text into records, then pairs them with the
 * header's names. Parse failures come back as text in the expected's error, with no partial
 * result. The functions share no state, so they can be called in any order.
 */
#include "http_client/body_decode.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <memory>

#include "core/infer_json.hpp"
#include "core/json_read.hpp"
#include "core/unicode_text.hpp"
#include "core/xml_json.hpp"

namespace corvane::http_client {

namespace bj = boost::json;

namespace {

// Empty text is not a number, so a path segment of just "+", stripped of its sign, is treated as a
// name.
bool all_digits(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string json_error_text(const json::JsonReadError& e) {
  if (e.line == 0) return e.message;
  return fmt::format("{} at line {} column {}", e.message, e.line, e.column);
}

std::expected<bj::value, std::string> parse_ndjson(std::string_view text) {
  bj::array out;
  std::size_t number = 0;
  std::size_t start = 0;
  // `<=` lets text that ends in a line feed yield one last empty line, which is skipped: "1\n"
  // gives one element, as "1" does.
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    std::string_view line = text.substr(start, last ? std::string_view::npos : end - start);
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    ++number;
    line = text::trim_ascii_whitespace(line);
    if (!line.empty()) {
      auto parsed = json::read_json(line);
      if (!parsed)
        return std::unexpected(fmt::format("ndjson: line {} did not parse: {}", number,
                                           json_error_text(parsed.error())));
      out.push_back(std::move(*parsed));
    }
    if (last) break;
    start = end + 1;
  }
  return bj::value(std::move(out));
}

// ---- CSV ---------------------------------------------------------------------------------

std::expected<std::vector<std::vector<std::string>>, std::string> read_csv(std::string_view t) {
  std::vector<std::vector<std::string>> records;
  std::vector<std::string> record;
  std::string field;
  std::size_t i = 0, line = 1;
  bool field_started = false;
  auto end_field = [&] {
    record.push_back(std::move(field));
    // A moved-from string has unspecified contents, so it is cleared before the next field is
    // built in it.
    field.clear();
    field_started = false;
  };
  auto end_record = [&] {
    end_field();
    records.push_back(std::move(record));
    record.clear();
  };
  while (i < t.size()) {
    const char c = t[i];
    // A quote opens a quoted field only at the field's start; in `a"b` it is an ordinary
    // character.
    if (c == '"' && !field_started && field.empty()) {
      ++i;
      field_started = true;
      for (;;) {
        if (i >= t.size())
          return std::unexpected(
              fmt::format("CSV error: unterminated quoted field on line {}", line));
        if (t[i] == '"') {
          // A doubled quote inside quotes is one literal quote: `"a""b"` reads as `a"b`.
          if (i + 1 < t.size() && t[i + 1] == '"') {
            field.push_back('"');
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        if (t[i] == '\n') ++line;
        field.push_back(t[i++]);
      }
      // Only a separator or the end of input may follow the closing quote, so nothing is appended
      // to a finished quoted field.
      if (i < t.size() && t[i] != ',' && t[i] != '\n' && t[i] != '\r')
        return std::unexpected(
            fmt::format("CSV error: unexpected character after quoted field on line {}", line));
      continue;
    }
    if (c == ',') {
      end_field();
      ++i;
    } else if (c == '\r' || c == '\n') {
      // CRLF is consumed as one line end, so it does not produce an extra blank record; a lone CR
      // or LF ends a record as well.
      if (c == '\r' && i + 1 < t.size() && t[i + 1] == '\n') ++i;
      ++i;
      ++line;
      end_record();
    } else {
      field.push_back(c);
      field_started = true;
      ++i;
    }
  }
  // Input may end without a line end. "a,b\n1," still yields the record "1" and "", while "a\n"
  // leaves nothing pending and adds no record. `field_started` makes a final `""` count as a
  // field.
  if (field_started || !field.empty() || !record.empty()) end_record();
  return records;
}

}  // namespace

std::expected<bj::value, std::string> csv_to_json(std::string_view text) {
  // A byte-order mark marks the encoding; it is no part of the header.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  auto records = read_csv(text);
  if (!records) return std::unexpected(records.error());
  bj::array out;
  if (records->empty()) return bj::value(std::move(out));
  const auto& names = records->front();
  for (std::size_t r = 1; r < records->size(); ++r) {
    const auto& rec = (*records)[r];
    // A blank line between records is no record.
    if (rec.size() == 1 && rec[0].empty()) continue;
    bj::object row;
    // Under the header a,b the record x sets only `a`, and in x,y,z the z is dropped. When a name
    // repeats in the header, the later column overwrites the earlier one.
    for (std::size_t c = 0; c < rec.size() && c < names.size(); ++c)
      row[names[c]] = json::infer_json_value(rec[c]);
    out.push_back(std::move(row));
  }
  return bj::value(std::move(out));
}

std::expected<bj::value, std::string> parse_body_as(std::string_view text,
                                                    config::DataType format) {
  using config::DataType;
  // A blank body is not a parse failure: it becomes null, or an empty string for Text, even if it
  // held spaces.
  if (text::trim_ascii_whitespace(text).empty()) {
    if (format == DataType::Text) return bj::value(bj::string());
    return bj::value(nullptr);
  }
  switch (format) {
    case DataType::Text: return bj::value(bj::string(text));
    case DataType::Json: {
      auto parsed = json::read_json(text);
      if (!parsed) return std::unexpected(json_error_text(parsed.error()));
      return std::move(*parsed);
    }
    case DataType::Ndjson: return parse_ndjson(text);
    case DataType::Csv: return csv_to_json(text);
    case DataType::Xml: return xml::xml_to_json(text, xml::XmlTexts::Typed);
  }
  // Reached only for a value outside the listed formats, which is then kept as text.
  return bj::value(bj::string(text));
}

bool is_visible_header_text(std::string_view value) {
  // The bytes are read as unsigned so that those from 0x80 up fail the upper bound instead of
  // turning negative where char is signed.
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

// Lower-casing the names joins repeats whatever their case: Set-Cookie: a gives "a", a second
// set-cookie: b makes ["a","b"], and a third is appended. A value with other than visible text is
// kept as an empty string, so it still takes its place in the list.
bj::object headers_to_json(const std::vector<std::pair<std::string, std::string>>& list) {
  bj::object out;
  for (const auto& [raw_name, raw_value] : list) {
    std::string name = text::ascii_lower(raw_name);
    bj::string value = is_visible_header_text(raw_value) ? bj::string(raw_value) : bj::string();
    if (auto* existing = out.if_contains(name)) {
      if (existing->is_array()) {
        existing->get_array().push_back(std::move(value));
      } else {
        bj::array pair;
        pair.push_back(std::move(*existing));
        pair.push_back(std::move(value));
        *existing = std::move(pair);
      }
    } else {
      out[name] = std::move(value);
    }
  }
  return out;
}

// Splits the path into segments, then walks them from `value`. `a.b[0]['x.y']` gives a, b, 0 and
// x.y; empty segments vanish, so `a..b` equals `a.b`, and an empty path returns the whole value. A
// member that is null comes back as null, distinct from nullopt for nothing found.
std::optional<bj::value> get_json_path(const bj::value& value, std::string_view path) {
  struct Segment {
    std::string text;
    bool bracketed;
  };
  std::vector<Segment> segments;
  std::size_t i = 0;
  std::string current;
  bool have_current = false;
  while (i < path.size()) {
    const char c = path[i];
    if (c == '.') {
      if (have_current || !current.empty()) segments.push_back({current, false});
      current.clear();
      have_current = false;
      ++i;
    } else if (c == '[') {
      if (have_current || !current.empty()) segments.push_back({current, false});
      current.clear();
      have_current = false;
      ++i;
      std::string inner;
      bool quoted = false;
      while (i < path.size()) {
        // Quotes are dropped from the segment, but between them a "]" belongs to the name.
        if (path[i] == '\'') {
          quoted = !quoted;
          ++i;
        } else if (path[i] == ']' && !quoted) {
          break;
        } else {
          inner.push_back(path[i++]);
        }
      }
      ++i;  // past "]"
      segments.push_back({inner, true});
    } else {
      current.push_back(c);
      have_current = true;
      ++i;
    }
  }
  if (have_current || !current.empty()) segments.push_back({current, false});

  const bj::value* at = &value;
  for (const auto& seg : segments) {
    std::string_view digits = seg.text;
    // std::from_chars accepts no leading plus, so it is removed for the index; a member lookup
    // still uses the full text.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    const bool index_like = all_digits(digits);
    if (index_like && at->is_array()) {
      std::size_t idx = 0;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), idx);
      // An index too large for size_t fails in from_chars and counts as not found, like one past
      // the end.
      if (ec != std::errc() || idx >= at->get_array().size()) return std::nullopt;
      at = &at->get_array()[idx];
      continue;
    }
    // Bracketed digits address arrays alone: on an object `[0]` finds nothing, while `.0` looks up
    // the member "0".
    if (seg.bracketed && index_like) return std::nullopt;
    if (!at->is_object()) return std::nullopt;
    const auto* next = at->get_object().if_contains(seg.text);
    if (!next) return std::nullopt;
    at = next;
  }
  return *at;
}

}  // namespace corvane::http_client
