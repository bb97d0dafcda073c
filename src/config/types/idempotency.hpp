#pragma once
// The idempotency key an outbound request sends, the same on every attempt of one execution.

#include <optional>
#include <string>

#include "config/model/record.hpp"

namespace corvane::config {

#define IDEMPOTENCY_FIELDS(F)                                                                      \
  F(std::optional<std::string>, key, .omit_when_absent())                                          \
  F(std::optional<std::string>, header, .omit_when_absent()                                        \
    .resolution(Resolution::Excluded))
struct Idempotency {
  CORVANE_RECORD_FIELDS(IDEMPOTENCY_FIELDS)
  bool operator==(const Idempotency&) const = default;
};

}  // namespace corvane::config
