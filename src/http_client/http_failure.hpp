#pragma once
// The failure of one outbound HTTP operation. The class lets the retry rules tell a connection
// failure or a time-out from every other fault, and a caller that bounds the answer's body tell
// an answer too large for it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace corvane::http_client {

enum class FailureClass : std::uint8_t { Connect = 0, Timeout = 1, Other = 2, BodyTooLarge = 3 };

struct HttpFailure {
  std::string message;
  FailureClass kind = FailureClass::Other;
  // The egress policy refused the endpoint (a Connect failure with the policy's reason).
  bool egress_refused = false;
  // The answer that failed the call, when one came: a page of a paged call whose status the
  // caller does not accept, kept so that the call's data shows it as an unpaged call's would.
  std::optional<boost::json::value> answer;
  bool operator==(const HttpFailure&) const = default;
};

inline HttpFailure other_failure(std::string message) {
  return HttpFailure{std::move(message), FailureClass::Other};
}

// An answer whose body passed `limit` bytes: "answer body larger than <limit> bytes".
inline HttpFailure body_too_large(std::size_t limit) {
  return HttpFailure{"answer body larger than " + std::to_string(limit) + " bytes",
                     FailureClass::BodyTooLarge};
}

}  // namespace corvane::http_client
