#pragma once
// A named secret source of the global block: where a secret's value comes from and how long it
// is kept.

#include <optional>
#include <string>

#include "config/model/record.hpp"
#include "config/types/http_request.hpp"
#include "config/types/secret_words.hpp"

namespace corvane::config {

#define SECRET_FIELDS(F)                                                                  \
  F(SecretKind, kind, .doc("Which source serves the secret"))                             \
  F(std::optional<std::string>, ttl, .doc("How long a fetched value is reused: a duration text, or \"false\" for the life of the process"))            \
  F(std::optional<std::string>, region, .doc("Stored with the record and written out with it"))            \
  F(std::optional<HttpRequest>, http, .doc("The request that reads a vault secret"))        \
  F(std::optional<std::string>, credential_file, .doc("Stored with the record and written out with it"))  \
  F(std::optional<std::string>, config_file, .doc("Stored with the record and written out with it"))         \
  F(std::optional<std::string>, data, .doc("Stored with the record and written out with it"))             \
  F(std::optional<std::string>, file, .doc("Stored with the record and written out with it"))                    \
  F(std::optional<SecretFormat>, format, .doc("Stored with the record and written out with it"))
struct Secret {
  CORVANE_RECORD_FIELDS(SECRET_FIELDS)
  bool operator==(const Secret&) const = default;
};

}  // namespace corvane::config
