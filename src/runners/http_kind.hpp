#pragma once
// The dispatch row of the outbound HTTP action: the request through the HTTP client's page loop,
// its duration, the status rule and the failure class that the retry rules read.

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "runners/run_context.hpp"

namespace corvane::runners {

boost::asio::awaitable<void> run_http_kind(Attempt& attempt);

// The operator's event of a failed call ("http error"), written as well as the caller's error:
// the answer of a run whose response block replaces the envelope may not show it.
void log_http_error(std::string_view config, std::string_view interface,
                    std::string_view action_name, std::string_view error);

}  // namespace corvane::runners
