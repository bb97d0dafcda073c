#pragma once
// Turning a resolved HTTP request into what goes on the wire: method, URL with passed-through
// query parameters, headers (configured, product, passed-through, credentials), body or form,
// client and time-out. Nothing here touches the network.

#include <boost/json/value.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "telemetry/span_data.hpp"
#include "config/types/http_request.hpp"
#include "core/reach.hpp"
#include "core/owner.hpp"
#include "http_client/chat_stream.hpp"
#include "http_client/client_select.hpp"
#include "http_client/http_failure.hpp"
#include "http_client/multipart.hpp"
#include "templates/run_data.hpp"

namespace corvane::http_client {

namespace detail {
class Transfer;
}
class AnswerHold;

// Lets the caller stop a call while it runs, from the thread the call runs on: the call's
// exchange is attached here while it runs, and `interrupt()` ends it at once with
// operation_aborted (a system_error thrown out of the call), as a cancelled wait would; one
// that comes between two steps of the exchange ends the next.
class CallInterrupt {
 public:
  void interrupt();
  bool interrupted() const { return interrupted_; }

  // The running exchange (none: it ended), attached by the call.
  void attach(detail::Transfer* transfer);

 private:
  detail::Transfer* running_ = nullptr;
  bool interrupted_ = false;
};

// What one HTTP operation needs besides the request itself.
struct HttpCall {
  // The owning action's `timeout`: milliseconds as a non-negative integer, or a duration text.
  std::optional<boost::json::value> action_timeout;
  // The input of the run that executes the action; none for scheduled runs.
  std::shared_ptr<const templates::InputData> run_request;
  // Receive an event stream's text pieces (of a chat completion) and its other events as they
  // arrive.
  TextListener listener;
  EventListener event_listener;
  // Managed run modes never read local files into multipart bodies.
  bool managed_mode = false;
  // The trace context of the attempt that makes the call: the parent of the request's span, and
  // what the request carries on to the service.
  std::optional<telemetry::SpanContext> trace_parent;
  // Bytes of the answer's body read at most; a longer body fails the call with
  // body_too_large. Unset: the node's input bound (core/input_bound.hpp). An event stream is
  // read as it comes: what it assembles is held to the bound, not the bytes that pass.
  std::optional<std::size_t> max_body_bytes;
  // Why a page's answer fails a paged call (the caller's status rule, as it reads an unpaged
  // call's answer); none: the page is data. Unset: the request's `expect_status`, else 2xx and
  // 304 (status_rule.hpp).
  std::function<std::optional<std::string>(const boost::json::value& page)> page_refusal;
  // Where the caller may stop the call (its own time limit); none: it cannot.
  CallInterrupt* interrupt = nullptr;
  // Whose kept-alive connections the call uses and leaves: the run's owner; the engine's own
  // calls are the node's.
  Owner owner = Owner::node();
  // Whose connection it is (core/egress.hpp): a run's unless the node makes the call for itself.
  core::Reach reach = core::Reach::Run;
  // What the call's answers hold of the node's answer bytes (answer_hold.hpp), every page of a
  // paged call into it; a caller that keeps the answer keeps the hold with it. None: the call
  // holds them of `owner`'s share until it returns.
  std::shared_ptr<AnswerHold> answer_hold;
};

struct OutgoingRequest {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  std::optional<Form> form;
  std::chrono::nanoseconds timeout{std::chrono::seconds(45)};
  HttpClient client;
  std::optional<std::pair<std::string, std::string>> digest;  // user, password
  // The path of a Unix domain socket the connection goes to instead of the URL's host.
  std::optional<std::string> unix_socket;
  bool follow_redirects = true;
  // How long an idle pooled connection may be reused; zero: the node's idle time-out.
  std::chrono::seconds max_idle_connection{0};
  // Whose kept-alive connections the request uses and leaves.
  Owner owner = Owner::node();
  // Whose connection it is: a run's goes past the egress policy; the node's own calls say so.
  core::Reach reach = core::Reach::Run;
  // Bytes of a body that is not an event stream taken at most: past them the exchange ends with
  // body_too_large, however fast the peer sends. None: unbounded (the reader bounds it).
  std::optional<std::size_t> max_body_bytes;
};

// The answer body bound of a call (HttpCall::max_body_bytes).
std::size_t answer_body_bound(const HttpCall& call);

inline constexpr std::string_view kPoweredBy = "corvane";
inline constexpr std::string_view kVersionHeader = "3.11.0";
inline constexpr std::string_view kGitVersionHeader = "v3.11.0";

// The request time-out an action's `timeout` gives; 45 seconds when it is absent or unusable.
std::chrono::nanoseconds action_request_timeout(const std::optional<boost::json::value>& timeout);

// Percent-encoding of query texts: corvane::percent_encode (core/byte_encoding.hpp).

// `with_credentials` false leaves out every credential (Authorization and Cookie headers, Basic,
// Bearer and Digest settings), for pages that live on another host than the configured URL.
std::expected<OutgoingRequest, HttpFailure> prepare_request(const config::HttpRequest& request,
                                                            const HttpCall& call,
                                                            bool with_credentials = true);

}  // namespace corvane::http_client
