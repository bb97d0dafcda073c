#include "templates/engine.hpp"

// GCC 12 pairs Asio's coroutine-frame allocator with the sized delete of the frame base and warns
// about a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <array>
#include <unordered_set>

#include "core/log.hpp"
#include "core/unicode_text.hpp"
#include "templates/escaping.hpp"
#include "templates/jq.hpp"
#include "templates/markers.hpp"
#include "templates/reference_text.hpp"
#include "templates/request_values.hpp"

namespace corvane::templates {

namespace {

constexpr std::string_view protected_opener = "a\uE001";
constexpr std::string_view engine_target = "corvane_interpolate::engine";

// A text that is an action's `input: a|...|` line names its input and is never resolved.
bool is_input_line(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto cp = text::decode_utf8_at(text, pos);
    if (!cp || !text::is_unicode_whitespace(cp->value)) break;
    pos += cp->length;
  }
  const std::string_view tail = text.substr(pos);
  return tail.size() >= 9 && tail.starts_with("input: a|");
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    const auto hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

std::string protect(std::string_view value) { return replace_all(value, "a|", protected_opener); }

// A filter applied to protected data may have rebuilt an opener (decoding "a%7C", lower-casing
// "A|"): its text result is protected again.
void protect_value(TemplateValue& value) {
  if (auto* text = std::get_if<std::string>(&value)) {
    if (text->find("a|") != std::string::npos) *text = protect(*text);
  }
}

std::string replace_first(std::string_view text, std::string_view from, std::string_view to) {
  const auto hit = text.find(from);
  if (hit == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, hit));
  out.append(to);
  out.append(text.substr(hit + from.size()));
  return out;
}

std::optional<EscapeWrapper> find_wrapper(std::string_view text, std::string_view marker) {
  static constexpr std::array<std::string_view, 4> modes = {"json_stringify", "json_esc",
                                                            "single_quote", "double_quote"};
  for (auto hit = text.find(marker); hit != std::string_view::npos;
       hit = text.find(marker, hit + 1)) {
    const auto after = hit + marker.size();
    if (hit == 0 || after >= text.size()) continue;
    if (text[hit - 1] != '(' || text[after] != ')') continue;
    const std::string_view before = text.substr(0, hit - 1);
    for (auto mode : modes) {
      if (before.ends_with(mode)) {
        return EscapeWrapper{std::string(mode),
                             std::string(mode) + "(" + std::string(marker) + ")"};
      }
    }
  }
  return std::nullopt;
}

Resolution<std::string> resolve(std::string reference, const InterpolationContext& context) {
  if (context.sources) {
    auto op = context.sources->resolve_variable(std::move(reference), context);
    co_return co_await std::move(op);
  }
  co_return resolve_run_reference(reference, context);
}

std::string_view trim(std::string_view s) { return text::trim_unicode_whitespace(s); }

// Whether a marker content holds a marker that reads request or action data.
bool holds_data_marker(std::string_view reference) {
  for (const auto& content : find_action_markers(reference)) {
    if (is_data_reference(unescape_pipes(content))) return true;
  }
  return false;
}

}  // namespace

bool is_data_reference(std::string_view reference) {
  const std::string_view r = trim(reference);
  // Values read back from the state store were written from run data: they stay data.
  static constexpr std::array<std::string_view, 9> trusted_prefixes = {
      "var::",     "cx_var::",   "env::",   "template::", "secret::",
      "include::", "internal::", "string(", "timestamp:"};
  for (auto prefix : trusted_prefixes) {
    if (r.starts_with(prefix)) return false;
  }
  return r != "uuid" && r != "org_uuid";
}

std::string replace_marker(std::string_view text, std::string_view marker,
                           const std::optional<EscapeWrapper>& wrapper, std::string_view value) {
  if (!wrapper) return replace_all(text, marker, value);
  return replace_all(text, wrapper->call, apply_escaping_mode(wrapper->mode, value));
}

std::string protect_openers(std::string_view text) { return protect(text); }

std::string restore_openers(std::string_view text) {
  // An upper-casing filter turns a held "a" into "A"; "A|" is no marker, so it is given back too.
  if (text.find("\uE001") == std::string_view::npos) return std::string(text);
  return replace_all(replace_all(text, protected_opener, "a|"), "A\uE001", "A|");
}

std::optional<boost::json::value> read_run_value(std::string_view body,
                                                 const InterpolationContext& context) {
  // jq filters of sub-references read the resolution's clock; nothing here suspends.
  const ScopedJqClock clock(context.clock ? &context.clock : nullptr);
  if (!context.input) return extract_request_value(body, nullptr, context.results.get());
  return extract_request_value(body, context.input.get(), context.results.get());
}

std::expected<std::string, Messages> resolve_run_reference(std::string_view reference,
                                                           const InterpolationContext& context) {
  const auto [inner, mode] = split_escaping_mode(reference);
  auto value = read_run_value(inner, context);
  if (!value) return std::unexpected(Messages{});
  return render_value_with_mode(*value, mode);
}

Resolution<std::string> interpolate_template(std::string text, const InterpolationContext& context,
                                             std::uint32_t depth) {
  if (is_input_line(text)) co_return std::move(text);
  if (depth > max_interpolation_depth) {
    co_return std::unexpected(Messages{"Maximum interpolation depth exceeded"});
  }
  std::string current = std::move(text);
  std::int32_t budget = max_interpolation_passes;
  std::unordered_set<std::string> resolved_markers;

  while (true) {
    const auto markers = find_action_markers(current);
    if (markers.empty()) co_return current;
    Messages errors;
    bool changed = false;

    for (const auto& content : markers) {
      const std::string marker = "a|" + content + "|";
      const std::string reference = unescape_pipes(content);
      const auto wrapper = find_wrapper(current, marker);
      const bool is_uuid = reference == "uuid";
      if (!is_uuid && resolved_markers.contains(marker)) continue;

      if (reference.find("->") != std::string::npos) {
        // A pipeline: the base reference, then every step in written order.
        std::vector<std::string_view> pieces;
        std::string_view rest = reference;
        for (auto cut = rest.find("->"); cut != std::string_view::npos; cut = rest.find("->")) {
          pieces.push_back(rest.substr(0, cut));
          rest.remove_prefix(cut + 2);
        }
        pieces.push_back(rest);
        std::vector<Filter> filters;
        bool parsed = true;
        for (std::size_t k = 1; k < pieces.size(); ++k) {
          auto filter = parse_filter(trim(pieces[k]));
          if (!filter) {
            errors.push_back("Failed to parse interpolation: " + filter.error());
            parsed = false;
            break;
          }
          filters.push_back(std::move(*filter));
        }
        if (!parsed) continue;
        const std::string base(trim(pieces[0]));
        const bool tainted = is_data_reference(base);
        TemplateValue value;
        auto base_op = resolve(base, context);
        auto resolved = co_await std::move(base_op);
        if (resolved) value = tainted ? protect(*resolved) : std::move(*resolved);
        bool failed = false;
        for (const auto& filter : filters) {
          std::expected<TemplateValue, Messages> next;
          if (filter.name == "path") {
            auto op = apply_filter(filter, value, context, depth);
            next = co_await std::move(op);
          } else {
            next = apply_plain_filter(filter, value, context);
          }
          if (!next) {
            errors.insert(errors.end(), next.error().begin(), next.error().end());
            failed = true;
            break;
          }
          value = std::move(*next);
          if (tainted) protect_value(value);
        }
        if (failed) continue;
        current = replace_marker(current, marker, wrapper, value_text(value));
        resolved_markers.insert(marker);
        changed = true;
      } else if (reference.find("a|") != std::string::npos) {
        auto op = interpolate_template(reference, context, depth + 1);
        auto inner = co_await std::move(op);
        if (!inner) {
          errors.insert(errors.end(), inner.error().begin(), inner.error().end());
          continue;
        }
        std::string rewritten = "a|" + *inner + "|";
        // A reference spelled by request data may name more data, never a trusted source:
        // otherwise a request could read any variable or secret by sending its name.
        if (holds_data_marker(reference) && !is_data_reference(unescape_pipes(*inner))) {
          rewritten = protect(rewritten);
        }
        current = replace_all(current, marker, rewritten);
        changed = true;
      } else {
        auto op = resolve(reference, context);
        auto v = co_await std::move(op);
        if (v) {
          std::string text_value = is_data_reference(reference) ? protect(*v) : std::move(*v);
          if (is_uuid) {
            current = replace_first(current, marker, text_value);
          } else {
            current = replace_marker(current, marker, wrapper, text_value);
            resolved_markers.insert(marker);
          }
          changed = true;
        } else if (!v.error().empty()) {
          errors.insert(errors.end(), v.error().begin(), v.error().end());
        } else {
          current = replace_all(current, marker, "null");
          resolved_markers.insert(marker);
          changed = true;
          CORVANE_WARN(engine_target,
                       "interpolation directive did not resolve; substituted null (declare a "
                       "fallback with ->default(...) to silence)",
                       {"directive", std::string_view(marker)});
        }
      }
    }

    if (!errors.empty()) co_return std::unexpected(std::move(errors));
    if (!changed) co_return current;
    if (--budget <= 0) {
      co_return std::unexpected(Messages{"Maximum interpolation iterations exceeded"});
    }
  }
}

Resolution<std::string> evaluate_template(std::string text, const InterpolationContext& context) {
  if (is_input_line(text)) co_return std::move(text);
  auto op = interpolate_template(std::move(text), context, 0);
  auto out = co_await std::move(op);
  if (!out) co_return out;
  co_return restore_openers(*out);
}

}  // namespace corvane::templates
