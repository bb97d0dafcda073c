#pragma once
// The dispatch row of state operations: the action's arguments resolved against the run, then the
// operation on the store of the run's organization, through the backend its routing chooses.

#include <boost/asio/awaitable.hpp>

#include "runners/run_context.hpp"

namespace corvane::runners {

boost::asio::awaitable<void> run_state_kind(Attempt& attempt);

}  // namespace corvane::runners
