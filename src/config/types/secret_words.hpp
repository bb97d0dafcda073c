#pragma once
// The word lists of a secret source.

#include "config/model/choice.hpp"

namespace corvane::config {

// Which source serves a secret; only vault has one.
enum class SecretKind { Local, Vault, AwsKms, Command };

// How a secret's text is laid out.
enum class SecretFormat { Raw, Equal, Json };

extern const SchemaDocs secret_kind_schema;
template <>
inline const WordEnum word_enum<SecretKind>{"SecretKind", {"local", "vault", "aws-kms", "command"},
    &secret_kind_schema};
extern const SchemaDocs secret_format_schema;
template <>
inline const WordEnum word_enum<SecretFormat>{"SecretFormat", {"raw", "equal", "json"},
    &secret_format_schema};

}  // namespace corvane::config
