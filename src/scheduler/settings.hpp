#pragma once
// The scheduler's numeric settings from the environment, and the message of an abnormal end.
// Numbers are plain decimal digits after at most one sign; anything else (unset, not UTF-8,
// empty, a lone sign, other characters, out of range) gives the setting's default.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::scheduler {

// An optional "+" and digits, as an unsigned 64-bit number.
std::uint64_t u64_setting(const char* name, std::uint64_t fallback);

// An optional "+" or "-" and digits, within [min, max].
std::optional<std::int64_t> parse_signed_decimal(std::string_view text, std::int64_t min,
                                                 std::int64_t max);
std::int64_t signed_setting(const char* name, std::int64_t fallback, std::int64_t min,
                            std::int64_t max);

// What a caught exception says: its what() for a standard exception, else "unknown panic".
std::string panic_text(std::exception_ptr failure);

}  // namespace corvane::scheduler
