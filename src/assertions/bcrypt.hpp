#pragma once
// The bcrypt check shared by the `bcrypt_verify` test and the MQTT broker's password file.

#include <expected>
#include <string>
#include <string_view>

namespace corvane::assertions {

// Whether `password` gives `hash`. Only bcrypt hashes ("$2a$", "$2b$", "$2x$", "$2y$", 60
// characters) are taken, anything else is "invalid bcrypt hash"; a password holding a NUL byte
// never matches.
std::expected<bool, std::string> bcrypt_matches(std::string_view password, const std::string& hash);

}  // namespace corvane::assertions
