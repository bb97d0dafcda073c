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

#define ASSERT_FIELDS(F)                                                                           \
  F(std::optional<std::string>, success_message, .omit_when_absent())                              \
  F(std::optional<std::string>, error_message, .omit_when_absent())                                \
  F(std::optional<std::uint16_t>, http_code_on_error, .omit_when_absent())                         \
  F(std::optional<std::uint16_t>, http_code_on_success, )                                          \
  F(std::optional<std::vector<Test>>, tests, .omit_when_absent())
struct Assert {
  CORVANE_RECORD_FIELDS(ASSERT_FIELDS)
  bool operator==(const Assert&) const = default;
};

}  // namespace corvane::config
