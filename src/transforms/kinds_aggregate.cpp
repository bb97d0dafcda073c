/*
 * Reduces arrays of rows to summaries and drops array elements that fail conditions. Aggregation
 * copies the rows out of the data, optionally splits them into groups, and has each group
 * summarised field by field before the result replaces the data or goes under a key of it.
 * Filtering is a coroutine: it reads one value per condition from an element, awaits the verdict
 * of the condition service in the context, and rebuilds each array in place from the elements that
 * passed.
 */
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "core/json_write.hpp"
#include "transforms/jsonpath.hpp"
#include "transforms/kinds.hpp"
#include "transforms/math_format.hpp"
#include "transforms/paths.hpp"

namespace corvane::transforms {

namespace json = boost::json;

namespace {

enum class Reduction { Sum, Avg, Min, Max };

// An empty result leaves the field out of the summary, while a JSON null means the result was not
// finite. Rows without the field, and values that are neither numbers nor numeric text, are
// skipped, so a sum over nothing is 0 but an average or extreme over nothing is absent.
std::optional<json::value> reduce_field(const json::array& rows, const std::string& name,
                                        Reduction reduction) {
  std::vector<double> numbers;
  for (const auto& row : rows) {
    if (!row.is_object()) continue;
    const auto* v = row.get_object().if_contains(name);
    if (v == nullptr) continue;
    if (v->is_number()) {
      numbers.push_back(v->to_number<double>());
    } else if (v->is_string()) {
      if (auto x = read_float_text(v->get_string())) numbers.push_back(*x);
    }
  }
  double result = 0;
  switch (reduction) {
    case Reduction::Sum:
      for (double x : numbers) result += x;
      break;
    case Reduction::Avg:
      if (numbers.empty()) return std::nullopt;
      for (double x : numbers) result += x;
      result /= static_cast<double>(numbers.size());
      break;
    case Reduction::Min:
    case Reduction::Max: {
      std::optional<double> best;
      for (double x : numbers) {
        // Comparisons with NaN are false, so a NaN taken as the first best could not be displaced
        // by later numbers.
        if (std::isnan(x)) continue;
        if (!best || (reduction == Reduction::Min ? x < *best : x > *best)) best = x;
      }
      if (!best) return std::nullopt;
      result = *best;
      break;
    }
  }
  if (!std::isfinite(result)) return json::value(nullptr);
  // Whole results are stored as integers: 1.5 + 2.5 gives 4, not 4.0. The bound stays below 2^53,
  // where doubles still hold integers exactly, and keeps the cast within int64 range.
  if (std::trunc(result) == result && std::fabs(result) < 9e15)
    return json::value(static_cast<std::int64_t>(result));
  return json::value(result);
}

json::object summarise_rows(const json::array& rows, const config::TransformAggregate& s) {
  json::object out;
  bool any_reduction = s.sum || s.avg || s.min || s.max;
  // Without an explicit setting, the count appears only when no reduction is asked for.
  if (s.count.value_or(!any_reduction))
    out.emplace("count", static_cast<std::int64_t>(rows.size()));
  auto reduce = [&](const std::optional<std::vector<std::string>>& names, const char* label,
                    Reduction r) {
    if (!names) return;
    json::object part;
    for (const auto& n : *names)
      if (auto v = reduce_field(rows, n, r)) part[n] = std::move(*v);
    if (!part.empty()) out.emplace(label, std::move(part));
  };
  reduce(s.sum, "sum", Reduction::Sum);
  reduce(s.avg, "avg", Reduction::Avg);
  reduce(s.min, "min", Reduction::Min);
  reduce(s.max, "max", Reduction::Max);
  return out;
}

// A string is used bare, so the text 7 and the number 7 share a group; an absent field and a row
// that is not an object both count as null.
std::string group_part(const json::value& row, const std::string& name) {
  if (!row.is_object()) return "null";
  const auto* v = row.get_object().if_contains(name);
  if (v == nullptr) return "null";
  if (v->is_string()) return std::string(v->get_string());
  return ::corvane::json::to_text(*v);
}

std::optional<json::value> condition_value(const json::value& element, const std::string& path) {
  if (is_jsonpath_form(path)) {
    auto query = jsonpath::parse(path);
    if (!query) return std::nullopt;
    auto nodes = jsonpath::evaluate(*query, element);
    // A query must match exactly one node; none or several count as no value.
    if (nodes.size() != 1) return std::nullopt;
    return *nodes[0].value;
  }
  std::string_view rest = path;
  if (!rest.empty() && rest[0] == '$') rest.remove_prefix(1);
  return value_at_simple_path(element, rest);
}

}  // namespace

namespace kinds {

Messages aggregate(json::value& data, const config::TransformAggregate& settings) {
  json::array rows;
  if (!settings.over) {
    if (!data.is_array()) return {"aggregate: data is not an array (set `over`)"};
    rows = data.get_array();
  } else {
    auto locations = resolve_locations(*settings.over, data);
    if (!locations) return {locations.error()};
    const json::value* found = locations->empty() ? nullptr : find_pointer(data, locations->front());
    if (found == nullptr || !found->is_array())
      return {fmt::format("aggregate: no array at '{}'", *settings.over)};
    rows = found->get_array();
  }
  json::value result;
  if (!settings.group_by || settings.group_by->empty()) {
    result = summarise_rows(rows, settings);
  } else {
    std::map<std::string, json::array> groups;
    for (const auto& row : rows) {
      std::string key;
      for (std::size_t i = 0; i < settings.group_by->size(); ++i) {
        // Grouping by region and year puts a row with eu and 2024 under eu|2024.
        if (i > 0) key += '|';
        key += group_part(row, (*settings.group_by)[i]);
      }
      groups[key].push_back(row);
    }
    json::object summaries;
    for (const auto& [key, group_rows] : groups)
      summaries.emplace(key, summarise_rows(group_rows, settings));
    json::object wrapper;
    wrapper.emplace("groups", std::move(summaries));
    result = std::move(wrapper);
  }
  if (!settings.key) {
    data = std::move(result);
  } else if (data.is_object()) {
    data.get_object()[*settings.key] = std::move(result);
  } else {
    json::object holder;
    holder.emplace(*settings.key, std::move(result));
    data = std::move(holder);
  }
  return {};
}

boost::asio::awaitable<Messages> filter(json::value& data,
                                        const config::TransformFilterSearch& settings,
                                        const TransformContext& context) {
  auto locations = resolve_locations(settings.target ? *settings.target : "$", data);
  if (!locations) co_return Messages{};
  const FilterCondition* check = nullptr;
  if (context.services && context.services->filter_condition)
    check = &context.services->filter_condition;
  // Working from the back handles an array nested in another matched array first when the list
  // names the outer one earlier; filtering the outer one first would shift indexes and make the
  // inner pointer name another element.
  for (auto it = locations->rbegin(); it != locations->rend(); ++it) {
    json::value* target = find_pointer(data, *it);
    if (target == nullptr || !target->is_array()) continue;
    auto& arr = target->get_array();
    std::vector<bool> keep(arr.size(), false);
    for (std::size_t i = 0; i < arr.size(); ++i) {
      std::size_t passed = 0;
      for (const auto& [path, test] : settings.conditions) {
        auto value = condition_value(arr[i], path);
        // A missing value or an absent service leaves the condition unpassed, so the element is
        // dropped; with no conditions 0 equals 0 and all elements stay.
        if (!value || check == nullptr) continue;
        // A named awaitable: GCC 12 mishandles temporaries built inside a co_await expression.
        auto op = (*check)(test, path, *value, arr[i], context);
        auto verdict = co_await std::move(op);
        if (verdict && *verdict) ++passed;
      }
      keep[i] = passed == settings.conditions.size();
    }
    json::array kept;
    for (std::size_t i = 0; i < arr.size(); ++i)
      if (keep[i]) kept.push_back(std::move(arr[i]));
    arr = std::move(kept);
  }
  co_return Messages{};
}

}  // namespace kinds

}  // namespace corvane::transforms
