#pragma once
// Settings read straight from the process environment by several subsystems. None of these caches:
// every call reads the environment again, so a caller that needs a stable answer keeps the first.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::env {

// CORVANE__DATABASE_URL trimmed of Unicode white space; nothing when unset, not valid UTF-8 or
// blank.
std::optional<std::string> durable_store_url();

// CORVANE__CLUSTERED is on for "1", "on", "yes" or "true" (trimmed, any ASCII letter case).
bool is_clustered();

// The unsigned count in the variable `name`: an optional "+" and ASCII digits, nothing else, not
// above the 64-bit maximum and not zero. Anything else (unset, not UTF-8, blanks, a sign, zero)
// gives `fallback`.
std::uint64_t env_usize(const char* name, std::uint64_t fallback);

// The number rule of env_usize applied to a text: nothing when the text is not a plain unsigned
// decimal that fits 64 bits.
std::optional<std::uint64_t> parse_plain_u64(std::string_view text);

// The variable's value, or nothing when it is unset or not valid UTF-8 (an empty value is a value).
std::optional<std::string> text_setting(const char* name);

// An unsigned setting read at every call by parse_plain_u64, so 0 is a value; unset, not UTF-8
// or not a plain decimal that fits 64 bits gives `fallback`.
std::uint64_t env_u64_or(const char* name, std::uint64_t fallback);

}  // namespace corvane::env
