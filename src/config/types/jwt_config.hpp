#pragma once
// Options of the `is_valid_jwt` check: an HS256 secret alone, or structured verification settings.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "config/model/choice.hpp"
#include "config/model/record.hpp"

namespace corvane::config {

#define JWT_VERIFY_CONFIG_FIELDS(F)                                                                \
  F(std::optional<std::string>, secret, .omit_when_absent())                                       \
  F(std::optional<std::string>, public_key, .omit_when_absent())                                   \
  F(std::optional<std::string>, jwks_url, .omit_when_absent())                                     \
  F(std::optional<std::string>, alg, .omit_when_absent())                                          \
  F(std::optional<std::string>, iss, .omit_when_absent())                                          \
  F(std::optional<std::string>, aud, .omit_when_absent())
struct JwtVerifyConfig {
  CORVANE_RECORD_FIELDS(JWT_VERIFY_CONFIG_FIELDS)
  bool operator==(const JwtVerifyConfig&) const = default;
};

// Secret (a text), then Config.
struct JwtConfig : std::variant<std::string, JwtVerifyConfig> {
  using variant::variant;
  static constexpr std::string_view choice_name = "JwtConfig";
  static const SchemaDocs schema_docs;
  bool operator==(const JwtConfig&) const = default;
};

}  // namespace corvane::config
