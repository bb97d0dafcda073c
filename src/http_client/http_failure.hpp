#pragma once
// The failure of one outbound HTTP operation before a result exists. The class lets the retry
// rules tell a connection failure or a time-out from every other fault, and a caller that bounds
// the answer's body tell an answer too large for it.

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::http_client {

enum class FailureClass : std::uint8_t { Connect = 0, Timeout = 1, Other = 2, BodyTooLarge = 3 };

struct HttpFailure {
  std::string message;
  FailureClass kind = FailureClass::Other;
  // The egress policy refused the endpoint (a Connect failure with the policy's reason).
  bool egress_refused = false;
  bool operator==(const HttpFailure&) const = default;
};

inline HttpFailure other_failure(std::string message) {
  return HttpFailure{std::move(message), FailureClass::Other};
}

}  // namespace corvane::http_client
