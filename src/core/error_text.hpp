#pragma once
// Adapters that turn the error values of the database layer into the texts reported to users.

#include <concepts>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace corvane {

// The text of an error value: a text as it is, else its message(), else its what().
template <class E>
std::string error_text_of(const E& error) {
  if constexpr (std::convertible_to<const E&, std::string_view>) {
    return std::string(std::string_view(error));
  } else if constexpr (requires { { error.message() } -> std::convertible_to<std::string>; }) {
    return std::string(error.message());
  } else {
    static_assert(requires { { error.what() } -> std::convertible_to<std::string_view>; },
                  "the error type needs a text, message() or what()");
    return std::string(std::string_view(error.what()));
  }
}

// The outcome of converting a MongoDB `collation` option: a success passes through, a failure
// becomes "Failed to parse collation: " followed by the conversion error's text.
template <class T, class E>
std::expected<T, std::string> collation_error_text(std::expected<T, E> outcome) {
  if (!outcome) {
    return std::unexpected("Failed to parse collation: " + error_text_of(outcome.error()));
  }
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*outcome);
  }
}

// The three settings that the SQLite pool applies when it opens a connection.
enum class SqliteSetting { JournalMode, Synchronous, BusyTimeout };

constexpr std::string_view sqlite_setting_label(SqliteSetting setting) {
  switch (setting) {
    case SqliteSetting::JournalMode: return "sqlite sync journal_mode: ";
    case SqliteSetting::Synchronous: return "sqlite sync synchronous: ";
    case SqliteSetting::BusyTimeout: return "sqlite sync busy_timeout: ";
  }
  return "sqlite sync: ";
}

// Nothing stays nothing; an error becomes the setting's label followed by the error's text.
template <class E>
std::optional<std::string> sqlite_setting_error_text(SqliteSetting setting,
                                                     const std::optional<E>& error) {
  if (!error) return std::nullopt;
  return std::string(sqlite_setting_label(setting)) + error_text_of(*error);
}

}  // namespace corvane
