#pragma once
// A deep copy of a JSON result that is held behind a shared reference.

#include <memory>
#include <optional>

#include <boost/json/fwd.hpp>

namespace corvane {

// Nothing for a null reference; otherwise an independent copy of the value it holds.
std::optional<boost::json::value> shared_value_copy(
    const std::shared_ptr<const boost::json::value>& element);

}  // namespace corvane
