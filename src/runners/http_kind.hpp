#pragma once
// The dispatch row of the outbound HTTP action: the request through the HTTP client's page loop,
// its duration, the status rule and the failure class that the retry rules read.

#include <boost/asio/awaitable.hpp>

#include "runners/run_context.hpp"

namespace corvane::runners {

boost::asio::awaitable<void> run_http_kind(Attempt& attempt);

}  // namespace corvane::runners
