#pragma once
// The dispatch row of the outbound HTTP action: the request through the HTTP client's page loop,
// its duration, the status rule and the failure class that the retry rules read.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "http_client/http_failure.hpp"
#include "runners/run_context.hpp"

namespace corvane::http_client {
struct HttpCall;
}

namespace corvane::runners {

boost::asio::awaitable<void> run_http_kind(Attempt& attempt);

// Makes every page of a paged call meet the action's status rule: a page it does not accept
// fails the call with the rule's message, as the answer of an unpaged call would, also under
// CORVANE_LEGACY_OUTCOMES. `action` outlives the call.
void apply_page_rule(http_client::HttpCall& call, const config::Action& action,
                     std::optional<config::StatusExpectation> expect_status);

// A finished call as the action's record keeps it: the response with its `duration_ms`, which
// stays readable also when its status is one the action does not expect (for a paged call, the
// page that failed it), and the error of a call that got no response or such a status (with the
// failure class of one that got none).
struct HttpCallResult {
  std::optional<boost::json::value> data;
  std::optional<std::string> error;
  std::optional<config::TransportFailure> transport_failure;
};

// Settles a call's outcome by the action's status rule. Its caller tells a failure to the
// operator (log_action_failure): the answer of a run whose response block replaces the envelope
// may not show it.
HttpCallResult settle_http_call(std::expected<boost::json::value, http_client::HttpFailure> outcome,
                                std::uint64_t duration_ms, const config::Action& action,
                                const std::optional<config::StatusExpectation>& expect_status);

}  // namespace corvane::runners
