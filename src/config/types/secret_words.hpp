#pragma once
// The word lists of a secret source.

#include "config/model/choice.hpp"

namespace corvane::config {

// Which source serves a secret; only vault has one.
enum class SecretKind { Local, Vault, AwsKms, Command };

// How a secret's text is laid out.
enum class SecretFormat { Raw, Equal, Json };

template <>
inline const WordEnum word_enum<SecretKind>{"SecretKind", {"local", "vault", "aws-kms", "command"}};
template <>
inline const WordEnum word_enum<SecretFormat>{"SecretFormat", {"raw", "equal", "json"}};

}  // namespace corvane::config
