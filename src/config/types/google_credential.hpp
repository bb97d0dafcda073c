#pragma once
// One named Google service-account credential: an entry of `google_credentials` in the global
// settings.

#include <optional>
#include <ostream>
#include <string>

#include "config/model/record.hpp"

namespace corvane::config {

#define GOOGLE_CREDENTIAL_FIELDS(F)                                                                \
  F(std::optional<std::string>, file, )                                                            \
  F(std::optional<std::string>, json, )                                                            \
  F(std::optional<std::string>, type, )                                                            \
  F(std::optional<std::string>, client_email, )                                                    \
  F(std::optional<std::string>, private_key_id, )                                                  \
  F(std::optional<std::string>, private_key, )                                                     \
  F(std::optional<std::string>, auth_uri, )                                                        \
  F(std::optional<std::string>, token_uri, )                                                       \
  F(std::optional<std::string>, project_id, )                                                      \
  F(std::optional<std::string>, location_id, )
struct GoogleCredential {
  CORVANE_RECORD_FIELDS(GOOGLE_CREDENTIAL_FIELDS)
  bool operator==(const GoogleCredential&) const = default;
};

// "GoogleCredential { file: ..., json: <redacted>, ... }": the present fields, with `json` (a
// whole key document) and `private_key` redacted.
std::string printable(const GoogleCredential& credential);
std::ostream& operator<<(std::ostream& out, const GoogleCredential& credential);

}  // namespace corvane::config
