#pragma once
// The custom response an action sets when it succeeds or fails.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "config/model/record.hpp"

namespace corvane::config {

// Header values keep their JSON shape; they are not turned into text while reading.
#define ACTION_RESPONSE_FIELDS(F)                                                                  \
  F(std::optional<std::uint16_t>, http_code, .omit_when_absent())                                  \
  F(std::optional<NameMap<boost::json::value>>, headers, .omit_when_absent())                      \
  F(std::optional<std::string>, body, .omit_when_absent())
struct ActionResponse {
  CORVANE_RECORD_FIELDS(ACTION_RESPONSE_FIELDS)
  bool operator==(const ActionResponse&) const = default;
};

}  // namespace corvane::config
