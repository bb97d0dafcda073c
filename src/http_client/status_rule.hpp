#pragma once
// The status rule of an HTTP answer: which statuses count as success for a request (its
// `expect_status`, unset: 200 to 299 and 304) and the words of an answer outside them. The action
// runner and the page loop read an answer by the same rule, so a page fails a paged call exactly
// as the one answer fails an unpaged call.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/json/fwd.hpp>

#include "config/types/status_matcher.hpp"

namespace corvane::http_client {

struct StatusRefusal {
  std::uint16_t status = 0;
  // "http status 500 (expected 2xx or 304)", or "... (outside expect_status)" when declared.
  std::string message;
};

// The refusal of an answer {status, ...} whose status the expectation does not accept; none for
// an accepted status and for an answer without a non-negative integer status.
std::optional<StatusRefusal> status_refusal(const std::optional<config::StatusExpectation>& expect,
                                            const boost::json::value& answer);

}  // namespace corvane::http_client
