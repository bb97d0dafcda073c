#pragma once
// How a configuration that does not read is told to its author: the reader's message as it
// stands, its key list whole, with what helps after it. A position on every message, the nearest
// known key for an unknown one, and the values written in the file shown unless their key carries
// a secret; values the loader substituted stay redacted.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/reading/error.hpp"

namespace corvane::loading {

// Whether a setting at the path (its keys joined with ".", indexes as "[N]") may hold a secret:
// one of its keys names a password, a token, a key, a credential, a connection string, a header,
// a variable or the environment.
bool carries_secret(std::string_view path);

// The reader's message for a failure at `path`, which quotes the value at `value` if it quotes
// one. `as_written`: the text read is the file's own, so that value is what its author wrote
// (shown, unless `carries_secret`); else the text held substituted values and the value is
// redacted (config::without_value).
std::string shown_read_error(std::string_view message, std::string_view path,
                             const std::optional<config::QuotedValue>& value, bool as_written);

// Of `known`, the key nearest to `key` by edits (letter case aside), when it is near enough to
// be what was meant; empty when none is.
std::string nearest_key(std::string_view key, const std::vector<std::string>& known);

}  // namespace corvane::loading
