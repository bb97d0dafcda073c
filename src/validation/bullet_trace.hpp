#pragma once
// Trace windows across nodes: "/trace" opens the window of one configuration on this node and on
// every other node at once, "/internal/trace/start" opens it on request of another node, and
// "/traces" gathers the captured run records of this node and of every worker peer. The console's
// token travels to the peers unchanged and is never logged.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "records/managed_requests.hpp"
#include "records/interface_result.hpp"
#include "validation/access.hpp"

namespace corvane::validation {

// The outcome of opening a window on one node.
struct NodeTraceResult {
  std::string worker;
  bool success = false;
  std::optional<std::string> error;
  std::optional<std::string> message;
};

// Asks the node at `node` (host and port) to open the window, within 3 seconds; every failure is
// reported inside the result.
boost::asio::awaitable<NodeTraceResult> start_remote_trace(http_server::HeaderList headers,
                                                           std::string node,
                                                           records::BulletTrigger trigger);

boost::asio::awaitable<http_server::HttpResponse> handle_trace(ConsoleRequest request,
                                                               ConsoleAccess access);
boost::asio::awaitable<http_server::HttpResponse> handle_internal_trace_start(ConsoleRequest request,
                                                                              ConsoleAccess access);
boost::asio::awaitable<http_server::HttpResponse> handle_traces(ConsoleRequest request,
                                                                ConsoleAccess access);

// The records of a node's messages, in order; unreadable ones are skipped with a warning.
std::vector<records::InterfaceResult> read_trace_messages(
    const std::vector<std::vector<std::uint8_t>>& messages);

}  // namespace corvane::validation
