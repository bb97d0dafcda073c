/*
 * Takes escaping forms off references, finds escaping functions written around markers, and
 * renders resolved values as text. The mode word links these parts: splitting a reference or
 * looking around a marker yields the word, and the word later selects the escaping. Values become
 * plain text first and are escaped second. No state is kept between calls.
 */
#include "templates/escaping.hpp"

#include <boost/json/value.hpp>

#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "templates/provenance.hpp"

namespace corvane::templates {

namespace {

// The text between `name(` and a final ")", when the reference has that form.
std::optional<std::string_view> wrapped(std::string_view r, std::string_view name) {
  // The smallest match is the name and two brackets, so "json_esc()" gives an empty view. The
  // length test comes first and keeps the index after the name in range.
  if (r.size() < name.size() + 2 || !r.starts_with(name) || r[name.size()] != '(' ||
      !r.ends_with(')')) {
    return std::nullopt;
  }
  return r.substr(name.size() + 1, r.size() - name.size() - 2);
}

}  // namespace

EscapingSplit split_escaping_mode(std::string_view r) {
  // With two bytes as the minimum, a lone quote is not taken for both ends of a pair. Quotes are
  // tried before functions, so the outermost layer is the one removed.
  if (r.size() >= 2) {
    for (auto quote : quote_characters) {
      if (r.front() == quote.front() && r.back() == quote.front()) {
        return {r.substr(1, r.size() - 2), r.substr(0, 1)};
      }
    }
  }
  for (auto name : escaping_functions) {
    if (auto inner = wrapped(r, name)) return {*inner, name};
  }
  return {r, {}};
}

std::string_view wrapping_mode(std::string_view text, std::size_t at, std::size_t length) {
  const std::size_t after = at + length;
  // The bounds are tested before the neighbours are read. In "json_esc(a|X|)" the marker has at 9
  // and length 4, so the brackets are looked for at 8 and 13.
  if (at == 0 || after >= text.size() || text[at - 1] != '(' || text[after] != ')') return {};
  const std::string_view before = text.substr(0, at - 1);
  for (auto mode : escaping_functions) {
    if (before.ends_with(mode)) return mode;
  }
  return {};
}

std::string json_string_literal(std::string_view text) { return json::quoted(text); }

std::string reserialize_json(std::string_view text) {
  if (auto value = json::read_json(text)) return json::to_text(*value);
  return json_string_literal(text);
}

std::string apply_escaping_mode(std::string_view mode, std::string_view text) {
  // Run data escaped is run data still: the marks come off for the escaping and go around all of
  // what it gave, so that a mark never stands inside an escape or a JSON text.
  if (!mode.empty() && holds_data(text)) {
    return as_data(apply_escaping_mode(mode, without_data_marks(text)));
  }
  std::string out;
  if (mode.empty()) return std::string(text);
  if (mode == "json_esc") {
    out.reserve(text.size());
    // One pass over the input means a backslash added here is not escaped again: a"b becomes a\"b.
    for (char c : text) {
      switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: out += c;
      }
    }
    return out;
  }
  if (mode == "json_stringify") return reserialize_json(text);
  if (mode == "double_quote") return json_string_literal(text);
  if (mode == "single_quote") {
    out += '\'';
    for (char c : text) {
      switch (c) {
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default: out += c;
      }
    }
    out += '\'';
    return out;
  }
  out.reserve(text.size() + 2 * mode.size());
  out += mode;
  out += text;
  out += mode;
  return out;
}

std::optional<std::string> json_value_as_text(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null: return std::nullopt;
    case boost::json::kind::bool_: return std::string(value.get_bool() ? "true" : "false");
    case boost::json::kind::int64: return std::to_string(value.get_int64());
    case boost::json::kind::uint64: return std::to_string(value.get_uint64());
    case boost::json::kind::double_: {
      std::string t = json::number_text(value.get_double());
      if (t.find('.') == std::string::npos) t += ".0";
      return t;
    }
    case boost::json::kind::string: return std::string(value.get_string());
    case boost::json::kind::array:
    case boost::json::kind::object: return json::to_text(value);
  }
  // Reached just for a kind outside the cases above; it gives such a value the same answer as
  // null.
  return std::nullopt;
}

std::string render_value_with_mode(const boost::json::value& value, std::string_view mode) {
  // Null becomes the word before any escaping, so the mode "double_quote" turns it into "null"
  // with its quotes.
  std::string text = json_value_as_text(value).value_or("null");
  if (mode.empty()) return text;
  return apply_escaping_mode(mode, text);
}

}  // namespace corvane::templates
