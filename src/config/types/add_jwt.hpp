#pragma once
// Settings of the `add_jwt` transform: an HS256 token with an expiry and claims added to the data.

#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "config/model/record.hpp"

namespace corvane::config {

// `data` is required but may be null: a null there is a value, not an absent key.
#define ADD_JWT_FIELDS(F)                                                                          \
  F(std::string, key, )                                                                            \
  F(std::string, secret, )                                                                         \
  F(std::optional<std::string>, exp, .omit_when_absent())                                          \
  F(boost::json::value, data, )
struct AddJWT {
  CORVANE_RECORD_FIELDS(ADD_JWT_FIELDS)
  bool operator==(const AddJWT&) const = default;
};

}  // namespace corvane::config
