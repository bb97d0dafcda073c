#include "templates/escaping.hpp"

#include <boost/json/value.hpp>

#include "core/json_read.hpp"
#include "core/json_write.hpp"

namespace corvane::templates {

namespace {

// The text between `prefix` and a final ")", when the reference has that form.
std::optional<std::string_view> wrapped(std::string_view r, std::string_view prefix) {
  if (r.size() < prefix.size() + 1 || !r.starts_with(prefix) || !r.ends_with(')')) {
    return std::nullopt;
  }
  return r.substr(prefix.size(), r.size() - prefix.size() - 1);
}

}  // namespace

EscapingSplit split_escaping_mode(std::string_view r) {
  const std::size_t n = r.size();
  if (n >= 2) {
    const char first = r.front();
    if ((first == '"' || first == '`' || first == '\'') && r.back() == first) {
      return {r.substr(1, n - 2), r.substr(0, 1)};
    }
  }
  if (n > 12) {
    if (auto inner = wrapped(r, "single_quote(")) return {*inner, "single_quote"};
    if (auto inner = wrapped(r, "double_quote(")) return {*inner, "double_quote"};
  }
  if (n >= 9) {
    if (auto inner = wrapped(r, "json_esc(")) return {*inner, "json_esc"};
  }
  if (n > 14) {
    if (auto inner = wrapped(r, "json_stringify(")) return {*inner, "json_stringify"};
  }
  return {r, {}};
}

std::string_view wrapping_mode(std::string_view text, std::size_t at, std::size_t length) {
  static constexpr std::string_view modes[] = {"json_stringify", "json_esc", "single_quote",
                                               "double_quote"};
  const std::size_t after = at + length;
  if (at == 0 || after >= text.size() || text[at - 1] != '(' || text[after] != ')') return {};
  const std::string_view before = text.substr(0, at - 1);
  for (auto mode : modes) {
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
  std::string out;
  if (mode.empty()) return std::string(text);
  if (mode == "json_esc") {
    out.reserve(text.size());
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
  return std::nullopt;
}

std::string render_value_with_mode(const boost::json::value& value, std::string_view mode) {
  return apply_escaping_mode(mode, json_value_as_text(value).value_or("null"));
}

}  // namespace corvane::templates
