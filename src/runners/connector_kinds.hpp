#pragma once
// Dispatch rows that hand an action's block whole to a connector and store what comes back.

#include <boost/asio/awaitable.hpp>

#include "runners/run_context.hpp"

namespace corvane::runners {

// Service discovery: the members as the action's data, or the connector's error text.
boost::asio::awaitable<void> run_discover_kind(Attempt& attempt);

}  // namespace corvane::runners
