/*
 * Dereferences before constructing, so the JSON value itself is cloned, not the pointer to it.
 */
#include "core/shared_value.hpp"

#include <boost/json/value.hpp>

namespace corvane {

std::optional<boost::json::value> shared_value_copy(
    const std::shared_ptr<const boost::json::value>& element) {
  if (!element) return std::nullopt;
  return boost::json::value(*element);
}

}  // namespace corvane
