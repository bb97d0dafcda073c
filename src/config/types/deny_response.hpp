#pragma once
// The answer a network policy gives to a request it denies.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "config/model/record.hpp"

namespace corvane::config {

// Empty fields stay empty here: the denial falls back to 403 and {"error":"forbidden"} itself.
#define DENY_RESPONSE_FIELDS(F)                                                                    \
  F(std::optional<std::uint16_t>, status, .omit_when_absent())                                     \
  F(std::optional<boost::json::value>, body, .omit_when_absent())                                  \
  F(std::optional<NameMap<std::string>>, headers, .omit_when_absent())
struct DenyResponse {
  CORVANE_RECORD_FIELDS(DENY_RESPONSE_FIELDS)
  bool operator==(const DenyResponse&) const = default;
};

}  // namespace corvane::config
