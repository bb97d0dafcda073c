#include <string>
#include <unordered_set>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "core/json_write.hpp"
#include "jq/jq.hpp"
#include "transforms/jsonpath.hpp"
#include "transforms/kinds.hpp"
#include "transforms/paths.hpp"

namespace corvane::transforms::kinds {

namespace json = boost::json;

Messages return_row(json::value& data, std::uint64_t index) {
  if (!data.is_array()) return {"return_row: data type is not an array"};
  if (index >= data.get_array().size())
    return {fmt::format("return_row: index {} does not exist", index)};
  json::value row = data.get_array()[index];
  data = std::move(row);
  return {};
}

Messages extract_value(json::value& data, const std::string& path) {
  auto found = value_at_simple_path(data, path);
  if (!found) return {"extract error: unable to find " + path};
  data = std::move(*found);
  return {};
}

Messages extract_array(json::value& data, const config::TransformExtractArray& settings) {
  json::value base;
  if (settings.from) {
    auto found = value_at_simple_path(data, *settings.from);
    if (!found) return {"Failed to find array at path: " + *settings.from};
    base = std::move(*found);
  } else {
    base = data;
  }
  if (!base.is_array()) return {"Data at 'from' path is not an array"};
  json::array results;
  if (settings.paths) {
    for (const auto& element : base.get_array()) {
      for (const auto& p : *settings.paths) {
        if (auto v = value_at_simple_path(element, p)) results.push_back(std::move(*v));
      }
    }
  }
  if (settings.flatten.value_or(false)) {
    json::array flat;
    for (auto& r : results) {
      if (r.is_array()) {
        for (auto& e : r.get_array()) flat.push_back(std::move(e));
      } else {
        flat.push_back(std::move(r));
      }
    }
    results = std::move(flat);
  }
  if (settings.dedupe.value_or(false)) {
    std::unordered_set<std::string> seen;
    json::array kept;
    for (auto& r : results)
      if (seen.insert(::corvane::json::to_text(r)).second) kept.push_back(std::move(r));
    results = std::move(kept);
  }
  data = std::move(results);
  return {};
}

Messages extract_with_json_path(json::value& data, const std::string& path) {
  json::array result;
  if (path.empty()) {
    result.push_back(data);
  } else if (is_jsonpath_form(path)) {
    auto query = jsonpath::parse(path);
    if (!query) {
      return {"extract error: unable to find Error parsing JSON path: " + query.error()};
    }
    for (const auto& node : jsonpath::evaluate(*query, data)) result.push_back(*node.value);
  } else {
    std::string_view rest = path;
    if (rest.front() == '$') rest.remove_prefix(1);
    if (auto v = value_at_simple_path(data, rest)) result.push_back(std::move(*v));
  }
  data = std::move(result);
  return {};
}

Messages extract_with_jq(json::value& data, const std::string& filter,
                         const TransformContext& context) {
  std::expected<json::value, std::string> out;
  if (context.services && context.services->jq) {
    out = context.services->jq(filter, data);
  } else {
    out = jq::run_jq(filter, data);
  }
  if (!out) return {std::move(out.error())};
  data = std::move(*out);
  return {};
}

}  // namespace corvane::transforms::kinds
