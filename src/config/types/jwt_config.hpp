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
  F(std::optional<std::string>, secret,                                                            \
    .omit_when_absent().key_setting("is_valid_jwt.secret"))                                        \
  F(std::optional<std::string>, public_key,                                                        \
    .omit_when_absent().key_setting("is_valid_jwt.public_key"))                                    \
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

// The bare secret is the key the check verifies with: a marker in it that resolves to nothing or
// to null fails the check by the setting's name (`is_valid_jwt`).
template <>
struct MarkWalker<JwtConfig> {
  static void collect(JwtConfig& v, std::vector<MarkedSlot>& out) {
    if (auto* secret = std::get_if<std::string>(&v)) {
      collect_required(*secret, RequiredSetting{"is_valid_jwt", RequiredKind::Key}, out);
    } else {
      collect_marked(std::get<JwtVerifyConfig>(v), out);
    }
  }
};

}  // namespace corvane::config
