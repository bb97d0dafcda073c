#include "templates/engine.hpp"

#include <array>
#include <unordered_set>

#include "core/log.hpp"
#include "core/unicode_text.hpp"
#include "templates/escaping.hpp"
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

std::expected<std::string, Messages> resolve(std::string_view reference,
                                             const InterpolationContext& context) {
  if (context.sources) return context.sources->resolve_variable(reference, context);
  return resolve_run_reference(reference, context);
}

std::string_view trim(std::string_view s) { return text::trim_unicode_whitespace(s); }

}  // namespace

bool is_data_reference(std::string_view reference) {
  const std::string_view r = trim(reference);
  static constexpr std::array<std::string_view, 10> trusted_prefixes = {
      "var::",     "cx_var::",  "env::",    "template::", "secret::",
      "include::", "internal::", "state::", "string(",    "timestamp:"};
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

std::expected<std::string, Messages> resolve_run_reference(std::string_view reference,
                                                           const InterpolationContext& context) {
  const auto [inner, mode] = split_escaping_mode(reference);
  auto value = extract_request_value(inner, context.input.get(), context.results.get());
  if (!value) return std::unexpected(Messages{});
  return render_value_with_mode(*value, mode);
}

std::expected<std::string, Messages> interpolate_template(std::string_view text,
                                                          const InterpolationContext& context,
                                                          std::uint32_t depth) {
  if (is_input_line(text)) return std::string(text);
  if (depth > max_interpolation_depth) {
    return std::unexpected(Messages{"Maximum interpolation depth exceeded"});
  }
  std::string current(text);
  std::int32_t budget = max_interpolation_passes;
  std::unordered_set<std::string> resolved_markers;

  while (true) {
    const auto markers = find_action_markers(current);
    if (markers.empty()) return current;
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
        const std::string_view base = trim(pieces[0]);
        TemplateValue value;
        if (auto v = resolve(base, context)) {
          value = is_data_reference(base) ? protect(*v) : std::move(*v);
        }
        bool failed = false;
        for (const auto& filter : filters) {
          auto next = apply_filter(filter, value, context);
          if (!next) {
            errors.insert(errors.end(), next.error().begin(), next.error().end());
            failed = true;
            break;
          }
          value = std::move(*next);
        }
        if (failed) continue;
        current = replace_marker(current, marker, wrapper, value_text(value));
        resolved_markers.insert(marker);
        changed = true;
      } else if (reference.find("a|") != std::string::npos) {
        auto inner = interpolate_template(reference, context, depth + 1);
        if (!inner) {
          errors.insert(errors.end(), inner.error().begin(), inner.error().end());
          continue;
        }
        current = replace_all(current, marker, "a|" + *inner + "|");
        changed = true;
      } else {
        auto v = resolve(reference, context);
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

    if (!errors.empty()) return std::unexpected(std::move(errors));
    if (!changed) return current;
    if (--budget <= 0) {
      return std::unexpected(Messages{"Maximum interpolation iterations exceeded"});
    }
  }
}

std::expected<std::string, Messages> evaluate_template(std::string_view text,
                                                       const InterpolationContext& context) {
  if (is_input_line(text)) return std::string(text);
  auto out = interpolate_template(text, context, 0);
  if (!out) return out;
  return replace_all(*out, protected_opener, "a|");
}

}  // namespace corvane::templates
