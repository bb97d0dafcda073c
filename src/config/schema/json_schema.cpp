#include "config/schema/json_schema.hpp"

namespace corvane::config {

boost::json::value type_schema(std::string_view type) { return boost::json::object{{"type", type}}; }

boost::json::value integer_schema(std::string_view format, bool is_unsigned) {
  boost::json::object o{{"type", "integer"}, {"format", format}};
  if (is_unsigned) o["minimum"] = 0;
  return o;
}

}  // namespace corvane::config
