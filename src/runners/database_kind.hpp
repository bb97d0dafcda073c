#pragma once
// The dispatch row of the database action: the statement or document operation through the
// database connectors, its duration histogram and the "db error" event. Run-time markers of the
// action's `query` are resolved here, against the run, as the values of bound parameters.

#include <boost/asio/awaitable.hpp>

#include "databases/statement.hpp"
#include "runners/run_context.hpp"

namespace corvane::runners {

boost::asio::awaitable<void> run_database_kind(Attempt& attempt);

// The resolver of a statement's lifted markers against the run: a literal's text through the
// text resolution, a marker the way a JSON setting of an action resolves. The run outlives it.
databases::MarkerResolver run_marker_resolver(const RunContext& run);

}  // namespace corvane::runners
