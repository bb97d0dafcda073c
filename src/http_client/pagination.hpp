#pragma once
// The page loop's pure steps: where the next page is, and how the pages merge into one result.

#include <boost/json/value.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "config/types/pagination.hpp"

namespace corvane::http_client {

// Pages are counted; past this many the operation fails.
inline constexpr int kMaxPages = 1000;

// The URL without the query parameters that hold "${page}".
std::string strip_page_params(std::string_view url);

// Replaces every occurrence of `from` in `text`.
std::string replace_all(std::string text, std::string_view from, std::string_view to);

// Reads one page result, moves the loop state and the current URL; true when another page is to
// be fetched. Cursors go into URLs percent-encoded, so a cursor cannot add query parameters.
bool advance_pagination(const boost::json::value& page, config::Pagination& settings,
                        std::string& url);

// The collected pages merged into {status, headers, body}: the status and headers of the last
// collected page, or of `last` (the page that ended the loop) when none was collected, so that
// an answer never claims a status no page gave.
boost::json::value combine_pages(const std::vector<boost::json::value>& pages,
                                 const config::Pagination& settings,
                                 const boost::json::value& last);

}  // namespace corvane::http_client
