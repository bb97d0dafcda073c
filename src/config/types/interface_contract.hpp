#pragma once
// One side of an interface as a contract: the payload's shape and an example of it.

#include <optional>

#include <boost/json/value.hpp>

#include "config/model/record.hpp"

namespace corvane::config {

#define INTERFACE_CONTRACT_FIELDS(F)                                                               \
  F(std::optional<boost::json::value>, schema, .omit_when_absent())                                \
  F(std::optional<boost::json::value>, example, .omit_when_absent())
struct InterfaceContract {
  CORVANE_RECORD_FIELDS(INTERFACE_CONTRACT_FIELDS)
  bool operator==(const InterfaceContract&) const = default;
};

}  // namespace corvane::config
