#pragma once
// Settings read straight from the process environment by several subsystems, and the rules that
// read an on/off switch. None of these caches: every call reads the environment again, so a
// caller that needs a stable answer keeps the first.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::env {

// CORVANE__DATABASE_URL trimmed of Unicode white space; nothing when unset, not valid UTF-8 or
// blank.
std::optional<std::string> durable_store_url();

// CORVANE__CLUSTERED is on for "1", "on", "yes" or "true" (trimmed, any ASCII letter case):
// switch_on_word.
bool is_clustered();

// The on/off rules of the environment switches. Each takes the value as the process holds it
// (nothing when the variable is unset); words compare without ASCII letter case unless the rule
// says otherwise. A value that is not valid UTF-8 never spells a word, so it reads as unset would,
// except under switch_not_off where it is on. The variables each rule serves are listed with it.

// The variable's value, unchecked; nothing when it is unset.
std::optional<std::string_view> raw_value(const char* name);

// On for "1" or "true" exactly as written (letter case counts, nothing trimmed).
// CX_MQTT_ALLOW_ANONYMOUS, CX_MQTT_USE_IDLE_EXPIRY.
bool switch_on_exactly(std::optional<std::string_view> value);

// On for "1" or "true", nothing trimmed. CX_FASTPATH (as the fast path reads it),
// CX_FASTPATH_BORROW.
bool switch_on_any_case(std::optional<std::string_view> value);

// On unless the value is "0", "false" or "off" (nothing trimmed); unset is on.
// CX_SQLITE_SYNC, CX_DECODE_BYTES, and CX_FASTPATH as the one-query fast path reads it.
bool switch_not_off(std::optional<std::string_view> value);

// On for "1", "on", "yes" or "true" once Unicode white space is trimmed from both ends.
// CORVANE__CLUSTERED, CORVANE__REQUIRE_DURABLE_STATE, CORVANE__PG_PARAM_TYPE_FALLBACK.
bool switch_on_word(std::optional<std::string_view> value);

// On for "1", "true" or "yes" once ASCII white space is trimmed ("on" is not a word here).
// CORVANE_LEGACY_OUTCOMES.
bool switch_on_true_or_yes(std::optional<std::string_view> value);

// On for "1", "on" or "true" once Unicode white space is trimmed ("yes" is not a word here).
// CX_MQTT_ORG_NAMESPACING.
bool switch_on_true_or_on(std::optional<std::string_view> value);

// A switch that states either way once ASCII white space is trimmed: true for "1" or "true",
// false for "0" or "false", nothing for anything else (blank included). CX_MQTT_ENRICH_WILLS.
std::optional<bool> switch_stated(std::string_view value);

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
