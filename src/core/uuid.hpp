#pragma once
// UUIDs: random (version 4) and time-ordered (version 7) generation, the four standard text forms
// for reading, and the canonical lower-case hyphenated form for writing.

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace corvane {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  friend auto operator<=>(const Uuid&, const Uuid&) = default;

  // The version nibble (4 for random, 7 for time-ordered, 0 for the nil UUID).
  int version() const { return bytes[6] >> 4; }
  bool is_nil() const { return *this == Uuid{}; }
};

// A random UUID (RFC 9562 version 4) from the system's secure random source.
Uuid new_uuid_v4();

// A time-ordered UUID (RFC 9562 version 7): 48 bits of Unix time in milliseconds, then random
// bits. UUIDs made by one process are strictly increasing, also within one millisecond and when
// the clock steps back.
Uuid new_uuid_v7();

// Reads 32 hexadecimal digits, the hyphenated 8-4-4-4-12 form, that form in braces, or that form
// after "urn:uuid:"; digits of either case. The error names the fault:
//   "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-],
//    found `{c}` at {i}" (i counts bytes from 1),
//   "invalid length: expected length 32 for simple format, found {n}",
//   "invalid group count: expected 5, found {n}",
//   "invalid group length in group {g}: expected {e}, found {n}" (g counts from 0),
//   "non-UTF8 input".
std::expected<Uuid, std::string> parse_uuid(std::string_view text);

// Lower-case hyphenated text: 8-4-4-4-12 hexadecimal digits, 36 characters.
std::string to_string(const Uuid& uuid);

}  // namespace corvane
