#pragma once
// The assertion block of an interface or an action: its tests, and the messages and status codes
// the block as a whole reports. A missing `tests` is absent; an empty list is kept.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/model/record.hpp"
#include "config/types/test.hpp"

namespace corvane::config {

#define ASSERT_FIELDS(F)                                                                          \
  F(std::optional<std::string>, success_message, .omit_when_absent()                              \
    .doc("Message reported when all tests pass"))                                                 \
  F(std::optional<std::string>, error_message, .omit_when_absent()                                \
    .doc("Message reported when a test fails"))                                                   \
  F(std::optional<std::uint16_t>, http_code_on_error, .omit_when_absent()                         \
    .doc("HTTP status returned when a test fails"))                                               \
  F(std::optional<std::uint16_t>, http_code_on_success,                                           \
    .doc("HTTP status returned when all tests pass"))                                             \
  F(std::optional<std::vector<Test>>, tests, .omit_when_absent().doc("The tests of the block"))
struct Assert {
  CORVANE_RECORD_FIELDS(ASSERT_FIELDS)
  bool operator==(const Assert&) const = default;
};

}  // namespace corvane::config
