#pragma once
// Levels and named fields of log events. A field holds a view of what the call site recorded; the
// text of a value is only produced when a line is written, so building fields is cheap and they are
// meant to live for the single statement that raises the event (see log.hpp).

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/json/fwd.hpp>
#include <fmt/core.h>

namespace corvane::log {

// Event levels; a larger value is more verbose.
enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// The most verbose level a filter lets through; Off lets nothing through.
enum class LevelFilter : std::uint8_t {
  Off = 0,
  Error = 1,
  Warn = 2,
  Info = 3,
  Debug = 4,
  Trace = 5,
};

constexpr bool allows(LevelFilter filter, Level level) noexcept {
  return static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(filter);
}

// "TRACE", "DEBUG", "INFO", "WARN" or "ERROR".
std::string_view level_name(Level level) noexcept;

__extension__ using Int128 = __int128;
__extension__ using UInt128 = unsigned __int128;

// A byte string; written as the list of its byte values, "[104, 105]".
struct Bytes {
  std::span<const std::uint8_t> data;
};

namespace detail {

template <class T>
concept ByteRange = std::ranges::contiguous_range<T> &&
                    (std::same_as<std::ranges::range_value_t<T>, std::uint8_t> ||
                     std::same_as<std::ranges::range_value_t<T>, std::byte>);

template <class T>
concept HasMessage = requires(const T& v) {
  { v.message() } -> std::convertible_to<std::string>;
};

std::string json_value_text(const boost::json::value& v);

}  // namespace detail

// One recorded value. Text and byte strings are held as views; error messages and the text forms
// of other values are owned.
class FieldValue {
 public:
  using Storage = std::variant<std::string_view, std::string, std::int64_t, std::uint64_t, Int128,
                               UInt128, bool, double, Bytes>;

  // Accepted, in this order of preference:
  //  - bool; char (as a one-character text); signed and unsigned integers; Int128 and UInt128;
  //    floating-point numbers (non-finite ones are written as null);
  //  - text: anything convertible to std::string_view (an rvalue std::string is moved in);
  //  - Bytes, or a contiguous range of std::uint8_t or std::byte;
  //  - error values: std::error_code, std::error_condition, std::exception and anything with a
  //    message() member; written as that message;
  //  - boost::json::value, written as its compact JSON text;
  //  - anything else convertible to std::string or formattable by fmt, written as that text.
  template <class T>
    requires(!std::same_as<std::remove_cvref_t<T>, FieldValue>)
  FieldValue(T&& v)  // NOLINT(google-explicit-constructor): fields are written as {"name", value}
      : v_(convert(std::forward<T>(v))) {}

  const Storage& storage() const noexcept { return v_; }

  // The text a directive's field matcher compares against: text unquoted, numbers and booleans as
  // written in a line, byte strings in their list form.
  std::string plain_text() const;

 private:
  template <class T>
  static Storage convert(T&& v) {
    using U = std::remove_cvref_t<T>;
    if constexpr (std::same_as<U, bool>) {
      return Storage(std::in_place_type<bool>, v);
    } else if constexpr (std::same_as<U, char>) {
      return Storage(std::in_place_type<std::string>, 1, v);
    } else if constexpr (std::same_as<U, Int128> || std::same_as<U, UInt128>) {
      return Storage(std::in_place_type<U>, v);
    } else if constexpr (std::signed_integral<U>) {
      return Storage(std::in_place_type<std::int64_t>, v);
    } else if constexpr (std::unsigned_integral<U>) {
      return Storage(std::in_place_type<std::uint64_t>, v);
    } else if constexpr (std::floating_point<U>) {
      return Storage(std::in_place_type<double>, static_cast<double>(v));
    } else if constexpr (std::same_as<U, std::string> && std::is_rvalue_reference_v<T&&>) {
      return Storage(std::in_place_type<std::string>, std::move(v));
    } else if constexpr (std::convertible_to<const U&, std::string_view>) {
      return Storage(std::in_place_type<std::string_view>, std::string_view(v));
    } else if constexpr (std::same_as<U, Bytes>) {
      return Storage(std::in_place_type<Bytes>, v);
    } else if constexpr (detail::ByteRange<const U&>) {
      const auto* p = reinterpret_cast<const std::uint8_t*>(std::ranges::data(v));
      return Storage(std::in_place_type<Bytes>,
                     Bytes{std::span<const std::uint8_t>(p, std::ranges::size(v))});
    } else if constexpr (std::derived_from<U, std::exception>) {
      return Storage(std::in_place_type<std::string>, v.what());
    } else if constexpr (detail::HasMessage<U>) {
      return Storage(std::in_place_type<std::string>, std::string(v.message()));
    } else if constexpr (std::same_as<U, boost::json::value>) {
      return Storage(std::in_place_type<std::string>, detail::json_value_text(v));
    } else if constexpr (std::convertible_to<const U&, std::string>) {
      return Storage(std::in_place_type<std::string>, std::string(v));
    } else if constexpr (fmt::is_formattable<U>::value) {
      return Storage(std::in_place_type<std::string>, fmt::format("{}", v));
    } else {
      static_assert(fmt::is_formattable<U>::value,
                    "log field value has no text form: give it a fmt formatter or pass a text");
    }
  }

  Storage v_;
};

// A named value of an event.
struct Field {
  template <class T>
  Field(std::string_view field_name, T&& v) : name(field_name), value(std::forward<T>(v)) {}

  std::string_view name;
  FieldValue value;
};

}  // namespace corvane::log
