#include "templates/entry_points.hpp"

#include <boost/json/value.hpp>

#include "core/unicode_text.hpp"
#include "templates/escaping.hpp"
#include "templates/reference_text.hpp"
#include "templates/request_values.hpp"

namespace corvane::templates {

namespace {

std::string_view trim(std::string_view s) { return text::trim_unicode_whitespace(s); }

bool is_name_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Only a plain "a|Name::path|" goes to the extractor; pipelines, escaping wrappers, quoted forms
// and nested markers need the engine.
bool takes_typed_way(std::string_view s) {
  if (!is_single_reference(s)) return false;
  const std::string_view t = trim(s);
  if (!t.starts_with("a|") || !t.ends_with('|') || t.size() <= 3) return false;
  const std::string_view inner = t.substr(2, t.size() - 3);
  if (inner.empty() || !is_name_start(inner.front())) return false;
  for (std::string_view bad : {"->", "(", "'", "\"", "`", "a|", "e|", "i|"}) {
    if (inner.find(bad) != std::string_view::npos) return false;
  }
  return true;
}

// A single reference whose last step writes JSON text keeps the text as it came.
bool ends_in_text_step(std::string_view s) {
  std::string_view t = trim(s);
  while (t.ends_with('|')) t.remove_suffix(1);
  if (auto arrow = t.rfind("->"); arrow != std::string_view::npos) t = t.substr(arrow + 2);
  t = trim(t);
  return t == "tojson" || t == "to_string" || t == "json_escape" || t == "json_stringify";
}

}  // namespace

std::expected<void, Messages> interpolate_string_field(std::string& field,
                                                       const InterpolationContext& context) {
  const std::string text = std::move(field);
  field.clear();
  auto out = evaluate_template(text, context);
  if (!out) return std::unexpected(std::move(out.error()));
  field = std::move(*out);
  return {};
}

std::expected<void, Messages> interpolate_json_field(boost::json::value& field,
                                                     const InterpolationContext& context) {
  if (auto* arr = field.if_array()) {
    for (auto& element : *arr) {
      if (auto r = interpolate_json_field(element, context); !r) return r;
    }
    return {};
  }
  if (auto* obj = field.if_object()) {
    for (auto& member : *obj) {
      if (auto r = interpolate_json_field(member.value(), context); !r) return r;
    }
    return {};
  }
  if (!field.is_string()) return {};

  const std::string s(field.get_string());
  if (takes_typed_way(s)) {
    if (auto value = resolve_references(s, context.input.get(), context.results.get())) {
      field = std::move(*value);
      return {};
    }
  }
  field = boost::json::string();
  auto out = evaluate_template(s, context);
  if (!out) return std::unexpected(std::move(out.error()));
  std::string& r = *out;
  if (r == s || !is_single_reference(s) || ends_in_text_step(s)) {
    field = boost::json::string(r);
    return {};
  }
  if (auto value = normalize_json_text(r)) {
    field = std::move(*value);
  } else {
    field = boost::json::string(r);
  }
  return {};
}

std::expected<boost::json::value, std::string> resolve_references(std::string_view text,
                                                                  const InputData* input,
                                                                  const ActionResults* results) {
  auto failure = [&] { return std::unexpected("unable to get value for: " + std::string(text)); };
  if (!text.starts_with("a|")) return failure();
  std::string_view rest = text.substr(2);
  if (rest.ends_with('|')) rest.remove_suffix(1);
  const std::string unescaped = unescape_pipes(rest);
  const auto split = split_escaping_mode(unescaped);
  auto value = extract_request_value(split.inner, input, results);
  if (!value) return failure();
  return std::move(*value);
}

std::expected<std::string, Messages> interpolate_text(std::string_view text,
                                                      const InterpolationContext& context) {
  return evaluate_template(text, context);
}

}  // namespace corvane::templates
