#pragma once
// The one entry for jq filters: a filter text over one JSON value gives one JSON value (the only
// output, or an array of all outputs) or an error text.

#include <expected>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

namespace corvane::templates {

std::expected<boost::json::value, std::string> run_jq(std::string_view filter,
                                                      const boost::json::value& input);

}  // namespace corvane::templates
