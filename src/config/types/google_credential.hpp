#pragma once
// One named Google service-account credential: an entry of `google_credentials` in the global
// settings.

#include <optional>
#include <ostream>
#include <string>

#include "config/model/record.hpp"

namespace corvane::config {

#define GOOGLE_CREDENTIAL_FIELDS(F)                                                                \
  F(std::optional<std::string>, file, .doc("Path of a credentials file"))                          \
  F(std::optional<std::string>, json, .doc("The content of a credentials file, as JSON text"))     \
  F(std::optional<std::string>, type, .doc("Kind of credential"))                                  \
  F(std::optional<std::string>, client_email, .doc("The account's e-mail identity"))               \
  F(std::optional<std::string>, private_key_id, .doc("Id of the private key"))                     \
  F(std::optional<std::string>, private_key, .doc("The private key"))                              \
  F(std::optional<std::string>, auth_uri, .doc("Authorization endpoint"))                          \
  F(std::optional<std::string>, token_uri, .doc("Token endpoint"))                                 \
  F(std::optional<std::string>, project_id, .doc("The project"))                                   \
  F(std::optional<std::string>, location_id, .doc("A location identifier"))
struct GoogleCredential {
  CORVANE_RECORD_FIELDS(GOOGLE_CREDENTIAL_FIELDS)
  bool operator==(const GoogleCredential&) const = default;
};

// "GoogleCredential { file: ..., json: <redacted>, ... }": the present fields, with `json` (a
// whole key document) and `private_key` redacted.
std::string printable(const GoogleCredential& credential);
std::ostream& operator<<(std::ostream& out, const GoogleCredential& credential);

}  // namespace corvane::config
