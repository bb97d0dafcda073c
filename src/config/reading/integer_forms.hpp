#pragma once
// Integer fields whose YAML text is first read into 64 bits of the field's signedness: there a
// number that does not fit (a negative number for an unsigned field, one beyond the signed range
// for a signed field) is a value of the wrong kind ("invalid type: integer `-1`, expected u32"),
// and only a number that fits but exceeds the field's own width is a wrong value. Every other
// source, and every field not read this way, judges the range alone ("invalid value: ..."). The
// transform settings read their counts, widths and places so (`return_row`, `length` of
// `generate_password`, `digits` and `period` of `totp`, `level` of `compress`, `decimal_places`
// of `math`). A field asks for it with `.reader(read_in_64_bits<T>)`, T being its integer
// type (also for an optional one).
//
// The request travels in the width text the reader hands the source, which every wrapper of a
// source (path tracking, buffering) passes on unchanged.

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>

#include "config/model/value_types.hpp"
#include "config/reading/readers.hpp"

namespace corvane::config {

// The width text a source is handed for this reading, and back.
std::string_view width_in_64_bits(std::string_view width);
bool asks_64_bit_reading(std::string_view width);
std::string_view width_asked(std::string_view width);

Status read_unsigned_in_64_bits(Deserializer& d, std::string_view width, std::uint64_t max,
                                std::uint64_t& out);
Status read_signed_in_64_bits(Deserializer& d, std::string_view width, std::int64_t min,
                              std::int64_t max, std::int64_t& out);

template <class T>
  requires(std::is_same_v<T, Usize> || (std::is_integral_v<T> && !std::is_same_v<T, bool>))
Status read_in_64_bits(Deserializer& d, T& out) {
  if constexpr (std::is_same_v<T, Usize>) {
    return read_unsigned_in_64_bits(d, "usize", std::numeric_limits<std::uint64_t>::max(), out.value);
  } else if constexpr (std::is_signed_v<T>) {
    std::int64_t v = 0;
    auto st = read_signed_in_64_bits(d, integer_width<T>(), std::numeric_limits<T>::min(),
                                     std::numeric_limits<T>::max(), v);
    if (st) out = static_cast<T>(v);
    return st;
  } else {
    std::uint64_t v = 0;
    auto st = read_unsigned_in_64_bits(d, integer_width<T>(), std::numeric_limits<T>::max(), v);
    if (st) out = static_cast<T>(v);
    return st;
  }
}

// An optional field reads as any optional value does, its number the way above.
template <class T>
struct In64Bits {
  T value{};
};

template <class T>
struct ValueReader<In64Bits<T>> {
  static Status read(Deserializer& d, In64Bits<T>& out) { return read_in_64_bits(d, out.value); }
};

template <class T>
Status read_in_64_bits(Deserializer& d, std::optional<T>& out) {
  std::optional<In64Bits<T>> read;
  auto st = read_value(d, read);
  if (!st) return st;
  out = read ? std::optional<T>(std::move(read->value)) : std::nullopt;
  return {};
}

}  // namespace corvane::config
