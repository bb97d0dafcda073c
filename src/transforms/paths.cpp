/*
 * Turns a path into JSON Pointers by one of two routes: a query is parsed and evaluated against
 * the data, while a simple path yields one location at most.
 */
#include "transforms/paths.hpp"

#include <boost/json.hpp>

#include "transforms/jsonpath.hpp"

namespace corvane::transforms {

namespace json = boost::json;

std::expected<Locations, std::string> resolve_locations(std::string_view path,
                                                        const json::value& data) {
  if (is_jsonpath_form(path)) {
    auto query = jsonpath::parse(path);
    if (!query) return std::unexpected("Error parsing JSON path: " + query.error());
    Locations out;
    for (auto& node : jsonpath::evaluate(*query, data)) out.push_back(std::move(node.pointer));
    return out;
  }
  auto location = corvane::json::simple_path_location(path, data);
  // A simple path that matches nothing is an empty success, not an error.
  if (!location) return Locations{};
  return Locations{std::move(*location)};
}

}  // namespace corvane::transforms
