#pragma once
// Status matchers: the entries that name HTTP statuses (and, in retry lists, transport failures)
// in `expect_status` and in a retry policy's `on` and `except` lists, and the tests that give an
// entry its meaning at run time.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/model/choice.hpp"

namespace corvane::config {

// An exact status code, or a text pattern kept as written ("2xx", "any", "timeout", "404").
struct StatusMatcher : std::variant<std::uint16_t, std::string> {
  using variant::variant;
  static constexpr std::string_view choice_name = "StatusMatcher";
  static const SchemaDocs schema_docs;
  bool operator==(const StatusMatcher&) const = default;
};

// One matcher, or a list of matchers of which any may match.
struct StatusExpectation : std::variant<StatusMatcher, std::vector<StatusMatcher>> {
  using variant::variant;
  static constexpr std::string_view choice_name = "StatusExpectation";
  static const SchemaDocs schema_docs;
  bool operator==(const StatusExpectation&) const = default;
};

// Whether the matcher names the response status. A text is trimmed of white space and compared
// without regard to ASCII case: "any", a class "1xx" to "5xx", or a decimal code ("+404" and
// "0404" included). A text it cannot interpret matches nothing; the readers accept any text, so
// a misspelt entry shows up here as one that never matches.
bool status_matches(const StatusMatcher& matcher, std::uint16_t status);

// Whether the expectation names the status: its one matcher, or any entry of its list (an empty
// list names none).
bool status_matches(const StatusExpectation& expectation, std::uint16_t status);

// Whether a response status counts as success for an action with this expectation; without one,
// 200 to 299 and 304 do.
bool status_succeeds(const std::optional<StatusExpectation>& expectation, std::uint16_t status);

// How an HTTP request failed before any status arrived.
enum class TransportFailure { Timeout, Connect };

// Whether a retry list entry names the transport failure: "any" and "transport" name both,
// "timeout" and "connect" one each (trimmed, ASCII case ignored); a code never does.
bool transport_matches(const StatusMatcher& matcher, TransportFailure failure);

}  // namespace corvane::config
