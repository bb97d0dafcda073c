/*
 * Resolves configuration values in place: text fields, JSON values walked recursively, and whole
 * texts. A JSON string that is one plain reference is first looked up directly, which keeps the
 * JSON type of what it names. When that lookup gives nothing, or the text is richer, the template
 * engine evaluates it and the result may be read back as JSON. Evaluation runs in coroutines that
 * pass Messages on as their errors, while the direct lookup returns at once with a string error.
 */
#include "templates/entry_points.hpp"

#include <boost/json/value.hpp>

#include "config/resolution/marked_slots.hpp"
#include "core/unicode_text.hpp"
#include "templates/escaping.hpp"
#include "jq/jq.hpp"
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
  // Three bytes are the frame alone, as in "a||". The 13 bytes of "a|Name::path|" leave the 10
  // bytes "Name::path" as the inner text.
  if (!t.starts_with("a|") || !t.ends_with('|') || t.size() <= 3) return false;
  const std::string_view inner = t.substr(2, t.size() - 3);
  if (inner.empty() || !is_name_start(inner.front())) return false;
  // A hit anywhere in the inner text refuses the direct way, even when it is no real marker:
  // "Data|x" holds "a|". The cost is small, since the engine then takes the text.
  for (std::string_view bad : {"->", "(", "'", "\"", "`", "a|", "e|", "i|"}) {
    if (inner.find(bad) != std::string_view::npos) return false;
  }
  return true;
}

// A single reference whose last step writes JSON text keeps the text as it came.
bool ends_in_text_step(std::string_view s) {
  std::string_view t = trim(s);
  while (t.ends_with('|')) t.remove_suffix(1);
  // The last arrow decides: "a|X::y->tojson|" leaves "tojson" and counts, while
  // "a|X::y->tojson->upper|" leaves "upper" and does not.
  if (auto arrow = t.rfind("->"); arrow != std::string_view::npos) t = t.substr(arrow + 2);
  t = trim(t);
  return t == "tojson" || t == "to_string" || t == "json_escape" || t == "json_stringify";
}

}  // namespace

Resolution<void> interpolate_string_field(std::string& field, const InterpolationContext& context) {
  // The text leaves the field before the first suspension, so a failed evaluation finds the field
  // already empty.
  std::string text = std::move(field);
  field.clear();
  auto op = evaluate_template(std::move(text), context);
  auto out = co_await std::move(op);
  if (!out) co_return std::unexpected(std::move(out.error()));
  field = std::move(*out);
  co_return std::expected<void, Messages>{};
}

Resolution<void> interpolate_json_field(boost::json::value& field,
                                        const InterpolationContext& context) {
  if (field.is_array()) {
    boost::json::array& arr = field.get_array();
    for (std::size_t k = 0; k < arr.size(); ++k) {
      if (!config::value_has_marker(arr[k])) continue;
      // The operation works on the element by reference across the await, so the array must not be
      // resized or replaced meanwhile.
      auto op = interpolate_json_field(arr[k], context);
      auto r = co_await std::move(op);
      // The first failure ends the walk. Elements before it keep their resolved values, and those
      // after it keep their markers.
      if (!r) co_return r;
    }
    co_return std::expected<void, Messages>{};
  }
  if (field.is_object()) {
    boost::json::object& obj = field.get_object();
    for (auto it = obj.begin(); it != obj.end(); ++it) {
      if (!config::value_has_marker(it->value())) continue;
      auto op = interpolate_json_field(it->value(), context);
      auto r = co_await std::move(op);
      if (!r) co_return r;
    }
    co_return std::expected<void, Messages>{};
  }
  if (!field.is_string() || !config::text_has_marker(field.get_string())) {
    co_return std::expected<void, Messages>{};
  }

  // One marker with white space around it (the line feed a folded or literal YAML scalar ends
  // with) is that marker, and is resolved as such.
  std::string s(field.get_string());
  if (is_single_reference(s)) s = std::string(trim(s));
  if (takes_typed_way(s)) {
    // An error here is dropped on purpose of the flow below: the same text goes on to the engine,
    // whose error is the one reported.
    auto typed = resolve_references(s, context);
    if (typed) {
      field = std::move(*typed);
      co_return std::expected<void, Messages>{};
    }
  }
  // The field is emptied before the await, as in interpolate_string_field; s still holds the text
  // for the checks that follow.
  field = boost::json::string();
  auto op = evaluate_template(s, context);
  auto out = co_await std::move(op);
  if (!out) co_return std::unexpected(std::move(out.error()));
  std::string& r = *out;
  // The result stays a string when evaluation changed nothing, when the text was more than one
  // reference, or when its last step wrote JSON text that a new reading would turn back into a
  // value.
  if (r == s || !is_single_reference(s) || ends_in_text_step(s)) {
    field = boost::json::string(r);
    co_return std::expected<void, Messages>{};
  }
  auto normalized = normalize_json_text(r);
  if (normalized) {
    field = std::move(*normalized);
  } else {
    field = boost::json::string(r);
  }
  co_return std::expected<void, Messages>{};
}

std::expected<boost::json::value, std::string> resolve_references(std::string_view text,
                                                                  const InputData* input,
                                                                  const ActionResults* results) {
  auto failure = [&] { return std::unexpected("unable to get value for: " + std::string(text)); };
  if (!text.starts_with("a|")) return failure();
  std::string_view rest = text.substr(2);
  if (rest.ends_with('|')) rest.remove_suffix(1);
  const std::string unescaped = unescape_pipes(rest);
  // Both parts may view into unescaped, which therefore has to live until the extraction is done.
  // The mode word is not used, so the value comes back without escaping.
  const auto split = split_escaping_mode(unescaped);
  auto value = extract_request_value(split.inner, input, results);
  if (!value) return failure();
  return std::move(*value);
}

std::expected<boost::json::value, std::string> resolve_references(
    std::string_view text, const InterpolationContext& context) {
  // The clock object stays in scope until the lookup has returned; a context without a clock hands
  // it a null pointer.
  const jq::ScopedJqClock clock(context.clock ? &context.clock : nullptr);
  if (!context.input) return resolve_references(text, nullptr, context.results.get());
  return resolve_references(text, context.input.get(), context.results.get());
}

// The text is taken by value, so the coroutine owns it and the caller's string may go away. The
// context is held by reference and must stay.
Resolution<std::string> interpolate_text(std::string text, const InterpolationContext& context) {
  auto op = evaluate_template(std::move(text), context);
  co_return co_await std::move(op);
}

}  // namespace corvane::templates
