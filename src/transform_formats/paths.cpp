/*
 * Tells the two path forms apart, resolves a simple path to at most one location, and writes
 * results into JSON values in place.
 */
#include "transform_formats/paths.hpp"

#include "core/json_write.hpp"

namespace corvane::transform_formats {

bool is_json_path_query(std::string_view path) {
  if (path.empty() || path.front() != '$') return false;
  // The leading '$' alone does not make a query: "$.a.b" stays a simple path, while "$.a[*]" and
  // "$..b" are queries.
  return path.find("..") != std::string_view::npos ||
         path.find_first_of("()*,:?@") != std::string_view::npos;
}

std::expected<std::vector<std::string>, std::string> resolve_simple_locations(
    std::string_view path, const boost::json::value& data) {
  if (is_json_path_query(path)) {
    return std::unexpected(std::string("Error parsing JSON path: JSONPath queries need the "
                                       "transform executor's resolver"));
  }
  auto location = json::simple_path_location(path, data);
  // No match gives an empty list, not an error, so a caller can tell a missing path from a refused
  // query.
  if (!location) return std::vector<std::string>{};
  return std::vector<std::string>{std::move(*location)};
}

bool set_member(boost::json::value& target, std::string_view key, boost::json::value v) {
  auto* obj = target.if_object();
  if (!obj) return false;
  obj->insert_or_assign(key, std::move(v));
  return true;
}

void store_under_key(boost::json::value& root, std::string_view key, boost::json::value v) {
  if (auto* obj = root.if_object()) {
    obj->insert_or_assign(key, std::move(v));
  } else {
    root = std::move(v);
  }
}

std::string value_text(const boost::json::value& v) {
  if (const auto* s = v.if_string()) return std::string(*s);
  return json::to_text(v);
}

}  // namespace corvane::transform_formats
