#pragma once
// The outbound HTTP action: one request (`execute_http_request`) or a run of pages
// (`paginate_http`), each response read into {status, headers, body | base64_bytes}. Runs on the
// Asio runtime; no thread waits on a request. Failures carry their class for the retry rules.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <expected>

#include "config/types/http_request.hpp"
#include "http_client/http_failure.hpp"
#include "http_client/request_build.hpp"

namespace corvane::http_client {

using HttpOutcome = std::expected<boost::json::value, HttpFailure>;

// One request, no retries. `with_credentials` false sends it without the configured credentials.
// The request must outlive the returned awaitable.
boost::asio::awaitable<HttpOutcome> execute_http_request(const config::HttpRequest& request,
                                                         HttpCall call,
                                                         bool with_credentials = true);

// The entry of the HTTP action: a single request without `pagination`, else the page loop with
// the pages merged. Credentials go only to the host of the configured URL.
boost::asio::awaitable<HttpOutcome> paginate_http(config::HttpRequest request, HttpCall call);
// The same for a request the caller keeps until the call ends (the action's own settings): a
// single page is sent from it as it stands, without a copy.
boost::asio::awaitable<HttpOutcome> paginate_http_kept(const config::HttpRequest& request,
                                                       HttpCall call);

// The same without the listeners of a stream.
boost::asio::awaitable<HttpOutcome> send_http_request(config::HttpRequest request, HttpCall call);

}  // namespace corvane::http_client
