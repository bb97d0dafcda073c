#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "core/json_write.hpp"
#include "core/unicode_text.hpp"
#include "transforms/kinds.hpp"
#include "transforms/math_format.hpp"
#include "transforms/paths.hpp"

namespace corvane::transforms {

namespace json = boost::json;

namespace {

// Text output never writes more digits than this after the point.
constexpr std::uint64_t kMaxTextDecimals = 65535;

std::optional<std::int64_t> read_i64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::size_t i = (text[0] == '+' || text[0] == '-') ? 1 : 0;
  if (i == text.size()) return std::nullopt;
  for (std::size_t k = i; k < text.size(); ++k)
    if (text[k] < '0' || text[k] > '9') return std::nullopt;
  errno = 0;
  std::string s(text);
  long long v = std::strtoll(s.c_str(), nullptr, 10);
  if (errno == ERANGE) return std::nullopt;
  return static_cast<std::int64_t>(v);
}


}  // namespace

std::optional<double> read_float_text(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (text::equals_ascii_nocase(body, "inf") || text::equals_ascii_nocase(body, "infinity"))
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  if (text::equals_ascii_nocase(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  std::size_t i = 0, digits = 0, points = 0;
  while (i < body.size() && ((body[i] >= '0' && body[i] <= '9') || body[i] == '.')) {
    if (body[i] == '.') ++points;
    else ++digits;
    ++i;
  }
  if (digits == 0 || points > 1) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') {
      ++i;
      ++exp_digits;
    }
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  std::string s(text);
  return std::strtod(s.c_str(), nullptr);
}

json::value format_math_float(double x, std::optional<std::int64_t> decimal_places, bool to_text) {
  // A negative count of places is read as none after the point.
  std::optional<std::uint64_t> d;
  if (decimal_places) d = static_cast<std::uint64_t>(std::max<std::int64_t>(*decimal_places, 0));
  if (d && std::isfinite(x)) {
    double p = std::pow(10.0, static_cast<double>(std::min<std::uint64_t>(*d, 17)));
    x = std::round(x * p) / p;  // std::round goes half away from zero
  }
  if (to_text) {
    if (d) {
      if (!std::isfinite(x)) return json::value(::corvane::json::plain_decimal(x));
      // A double has at most 1074 fractional digits; past those the text is zeros.
      auto places = std::min(*d, kMaxTextDecimals);
      auto exact = std::min<std::uint64_t>(places, 1100);
      char buffer[1600];  // 309 integral digits, the point and 1100 fractional digits fit
      int n = std::snprintf(buffer, sizeof buffer, "%.*f", static_cast<int>(exact), x);
      std::string text(buffer, static_cast<std::size_t>(std::clamp(n, 0, 1599)));
      text.append(places - exact, '0');
      return json::value(std::move(text));
    }
    return json::value(::corvane::json::plain_decimal(x));
  }
  if (!std::isfinite(x)) return json::value(nullptr);
  return json::value(x);
}

json::value format_math_result(const math::Value& v, std::optional<config::MathEvalType> eval_type,
                               std::optional<std::int64_t> decimal_places, bool to_text) {
  using config::MathEvalType;
  if (const auto* f = std::get_if<double>(&v)) {
    if (eval_type == MathEvalType::Int) {
      double x = *f;
      if (std::isnan(x)) return json::value(std::int64_t{0});
      if (x >= 9223372036854775807.0) return json::value(std::numeric_limits<std::int64_t>::max());
      if (x <= -9223372036854775808.0) return json::value(std::numeric_limits<std::int64_t>::min());
      return json::value(static_cast<std::int64_t>(std::trunc(x)));
    }
    return format_math_float(*f, decimal_places, to_text);
  }
  if (const auto* i = std::get_if<std::int64_t>(&v)) {
    if (eval_type == MathEvalType::Float)
      return format_math_float(static_cast<double>(*i), decimal_places, to_text);
    if (to_text) {
      std::string text = std::to_string(*i);
      if (decimal_places && *decimal_places > 0) {
        text += '.';
        text.append(std::min(static_cast<std::uint64_t>(*decimal_places), kMaxTextDecimals), '0');
      }
      return json::value(std::move(text));
    }
    return json::value(*i);
  }
  if (const auto* b = std::get_if<bool>(&v)) {
    if (to_text) return json::value(*b ? "true" : "false");
    return json::value(*b);
  }
  if (const auto* t = std::get_if<math::Tuple>(&v)) {
    json::array out;
    for (const auto& item : *t)
      out.push_back(format_math_result(item, eval_type, decimal_places, to_text));
    return out;
  }
  if (const auto* s = std::get_if<std::string>(&v)) {
    if (eval_type == MathEvalType::Int) {
      if (auto n = read_i64(*s)) return json::value(*n);
    } else if (eval_type == MathEvalType::Float) {
      if (auto x = read_float_text(*s)) return format_math_float(*x, decimal_places, to_text);
    } else if (eval_type == MathEvalType::Bool) {
      if (*s == "true") return json::value(true);
      if (*s == "false") return json::value(false);
    }
    return json::value(*s);
  }
  return json::value(nullptr);
}

std::string substitute_references(std::string_view expression, const json::value& snapshot,
                                  std::vector<UnfilledReference>* unfilled) {
  static constexpr std::string_view kMarker = "target.";
  std::string out;
  std::size_t i = 0;
  for (;;) {
    std::size_t at = expression.find(kMarker, i);
    if (at == std::string_view::npos) {
      out.append(expression.substr(i));
      return out;
    }
    out.append(expression.substr(i, at - i));
    std::size_t name_begin = at + kMarker.size();
    std::size_t end = name_begin;
    while (end < expression.size()) {
      char c = expression[end];
      if (c == '+' || c == '-' || c == '*' || c == '/' || c == '(' || c == ')') break;
      auto cp = text::decode_utf8_at(expression, end);
      if (cp && text::is_unicode_whitespace(cp->value)) break;
      end += cp ? cp->length : 1;
    }
    std::string_view name = expression.substr(name_begin, end - name_begin);
    auto value = value_at_simple_path(snapshot, name);
    if (unfilled && (!value || value->is_null())) {
      unfilled->push_back({std::string(expression.substr(at, end - at)), value.has_value()});
    }
    if (!value) {
      out.append(expression.substr(at, end - at));
    } else {
      out += expression_literal(*value);
    }
    i = end;
  }
}

std::string expression_literal(const json::value& v) {
  auto number_literal = [](std::string text) {
    return text.starts_with('-') ? "(" + text + ")" : text;
  };
  switch (v.kind()) {
    case json::kind::string: {
      std::string_view s = v.get_string();
      // A text that is a plain number is that number; anything else stays a text.
      if (auto i = read_i64(s)) return number_literal(std::to_string(*i));
      if (!s.empty() && s.find_first_not_of("+-0123456789.eE") == std::string_view::npos) {
        if (auto x = read_float_text(s); x && std::isfinite(*x))
          return number_literal(::corvane::json::number_text(*x));
      }
      return math::string_literal(s);
    }
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: return number_literal(::corvane::json::to_text(v));
    default: return ::corvane::json::to_text(v);
  }
}

std::string math_failure(std::string_view name, std::string_view expression,
                         const std::vector<UnfilledReference>& unfilled,
                         std::string_view evaluator_message) {
  std::string detail;
  for (const auto& gap : unfilled) {
    if (!detail.empty()) detail += "; ";
    const std::string_view member = std::string_view(gap.reference).substr(7);
    detail += gap.null ? fmt::format("{} is null in the data", gap.reference)
                       : fmt::format("{} is missing: the data has no member '{}'", gap.reference,
                                     member);
  }
  if (detail.empty()) detail = evaluator_message;
  return fmt::format("expression '{}' ({}): {}", name, expression, detail);
}

namespace {

void apply_math(json::object& obj, const config::TransformMath& settings,
                std::vector<std::string>& failures) {
  bool to_text = settings.to_string.value_or(false) ||
                 settings.eval_type == config::MathEvalType::String;
  for (const auto& [name, expression] : settings.expressions) {
    json::value snapshot = obj;
    std::vector<UnfilledReference> unfilled;
    std::string built = substitute_references(expression, snapshot, &unfilled);
    auto result = math::evaluate(built);
    if (!result) {
      failures.push_back(math_failure(name, expression, unfilled, result.error()));
      continue;
    }
    obj[name] = format_math_result(*result, settings.eval_type, settings.decimal_places, to_text);
  }
}

}  // namespace

namespace kinds {

Messages math(json::value& data, const config::TransformMath& settings) {
  auto locations = resolve_locations(settings.target ? *settings.target : "$", data);
  if (!locations) return {locations.error()};
  std::vector<std::string> failures;
  for (auto it = locations->rbegin(); it != locations->rend(); ++it) {
    json::value* v = find_pointer(data, *it);
    if (v == nullptr) {
      failures.emplace_back("Cannot find the value in the JSON structure");
    } else if (v->is_object()) {
      apply_math(v->get_object(), settings, failures);
    } else if (v->is_array()) {
      for (auto& e : v->get_array())
        if (e.is_object()) apply_math(e.get_object(), settings, failures);
    }
  }
  if (failures.empty()) return {};
  std::sort(failures.begin(), failures.end());
  failures.erase(std::unique(failures.begin(), failures.end()), failures.end());
  std::string joined;
  for (std::size_t i = 0; i < failures.size(); ++i) {
    if (i > 0) joined += "; ";
    joined += failures[i];
  }
  return {std::move(joined)};
}

}  // namespace kinds

}  // namespace corvane::transforms
