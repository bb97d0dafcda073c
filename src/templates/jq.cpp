#include "templates/jq.hpp"

#include <boost/json/value.hpp>

namespace corvane::templates {

// The query language is not built in yet: every filter fails, which the reference readers turn
// into null and the assertions report.
std::expected<boost::json::value, std::string> run_jq(std::string_view filter,
                                                      const boost::json::value&) {
  return std::unexpected("jq compile error: jq filters are not available (" +
                         std::string(filter) + ")");
}

}  // namespace corvane::templates
