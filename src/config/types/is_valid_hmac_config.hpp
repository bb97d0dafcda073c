/*
 * Declares the options of an HMAC signature check as one field list, from which the struct takes
 * its members and the record info its keys.
 */
#pragma once
// Options of the `is_valid_hmac` check: the value is the HMAC signature of a body.

#include <optional>
#include <string>

#include "config/model/record.hpp"

namespace corvane::config {

// `secret` and `body` are plain strings, with no state for "not set"; the other three are optional
// and left out of the written form when absent. The empty third argument after `body` still needs
// its comma, because F takes three.
#define IS_VALID_HMAC_CONFIG_FIELDS(F)                                                             \
  F(std::string, secret, .key_setting("is_valid_hmac.secret"))                                     \
  F(std::string, body, )                                                                           \
  F(std::optional<std::string>, algorithm, .omit_when_absent())                                    \
  F(std::optional<std::string>, prefix, .omit_when_absent())                                       \
  F(std::optional<std::string>, encoding, .omit_when_absent())
struct IsValidHmacConfig {
  CORVANE_RECORD_FIELDS(IS_VALID_HMAC_CONFIG_FIELDS)
  bool operator==(const IsValidHmacConfig&) const = default;
};

}  // namespace corvane::config
