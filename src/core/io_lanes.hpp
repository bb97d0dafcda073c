#pragma once
// The lanes of a runtime: its I/O contexts, each run by one worker thread. Work that stays on one
// lane is never handed between threads; a listener spreads its connections over the lanes, each
// connection then living on its own. A context made elsewhere (a test's own io_context) is a
// single lane of unknown thread count.

#include <cstddef>
#include <memory>
#include <vector>

namespace boost::asio {
class execution_context;
class io_context;
}  // namespace boost::asio

namespace corvane::core {

// Makes `lanes` the lanes of each of them (every one sees the whole set). `background`, when
// given, is the set's context for slow work (see background_context); work it spreads goes to the
// lanes.
void install_lanes(const std::vector<boost::asio::io_context*>& lanes,
                   boost::asio::io_context* background = nullptr);

// Where work runs that is slow and belongs to no request (reloading a configuration file,
// rebuilding the API documentation): a context with a thread of its own beside the lanes, so
// that what such work computes between its waits never holds up a lane's requests. `context`
// itself (which must then be an io_context) when its set has none.
boost::asio::io_context& background_context(boost::asio::execution_context& context);

// The lane for the next piece of spread work (round robin over the set), or `context` itself
// (which must then be an io_context) when it belongs to no set.
boost::asio::io_context& next_lane(boost::asio::execution_context& context);

// How many threads run the context: 1 for a lane, 0 when unknown.
std::size_t threads_running(boost::asio::execution_context& context);

}  // namespace corvane::core
