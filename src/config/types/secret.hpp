/*
 * Declares a secret source as a record whose settings are written once, in a macro that is
 * expanded here for the members and again in the source file for the record's description. The
 * kind and the format come from word lists; the rest are texts and an HTTP request.
 */
#pragma once
// A named secret source of the global block: where a secret's value comes from and how long it
// is kept.

#include <optional>
#include <string>

#include "config/model/record.hpp"
#include "config/types/http_request.hpp"
#include "config/types/secret_words.hpp"

namespace corvane::config {

// `kind` is the only setting that is not optional. No type here ties the others to a kind, so a
// Secret can hold any mix of them.
#define SECRET_FIELDS(F)                                                                           \
  F(SecretKind, kind, )                                                                            \
  F(std::optional<std::string>, ttl, )                                                             \
  F(std::optional<std::string>, region, )                                                          \
  F(std::optional<HttpRequest>, http, )                                                            \
  F(std::optional<std::string>, credential_file, )                                                 \
  F(std::optional<std::string>, config_file, )                                                     \
  F(std::optional<std::string>, data, )                                                            \
  F(std::optional<std::string>, file, )                                                            \
  F(std::optional<SecretFormat>, format, )
struct Secret {
  CORVANE_RECORD_FIELDS(SECRET_FIELDS)
  bool operator==(const Secret&) const = default;
};

}  // namespace corvane::config
