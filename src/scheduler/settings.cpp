/*
 * Turns environment variables into integers through text::parse_plain_u64, giving the caller's
 * fallback when reading or parsing fails, and turns a caught exception into message text.
 */
#include "scheduler/settings.hpp"

#include <cstdlib>
#include <stdexcept>

#include "core/unicode_text.hpp"

namespace corvane::scheduler {
namespace {

std::optional<std::string_view> variable(const char* name) {
  const char* raw = std::getenv(name);
  // The returned view points into the environment's own storage, so it must be used before that
  // variable is changed.
  if (raw == nullptr || !text::is_valid_utf8(raw)) return std::nullopt;
  return std::string_view(raw);
}

}  // namespace

std::uint64_t u64_setting(const char* name, std::uint64_t fallback) {
  const auto raw = variable(name);
  if (!raw) return fallback;
  return text::parse_plain_u64(*raw).value_or(fallback);
}

std::optional<std::int64_t> parse_signed_decimal(std::string_view text, std::int64_t min,
                                                 std::int64_t max) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // parse_plain_u64 would take a second "+".
  if (text.empty() || text.front() == '+') return std::nullopt;
  const auto magnitude = text::parse_plain_u64(text);
  if (!magnitude) return std::nullopt;
  if (negative) {
    // Adding 1 before negating avoids overflow at the lowest min: for -2^63 the bound is (2^63 -
    // 1) + 1 = 2^63, and for -5 it is 4 + 1 = 5.
    if (*magnitude > static_cast<std::uint64_t>(-(min + 1)) + 1) return std::nullopt;
    // Negated while unsigned, so a magnitude of 2^63 wraps to the lowest int64 without signed
    // overflow.
    return static_cast<std::int64_t>(0 - *magnitude);
  }
  if (*magnitude > static_cast<std::uint64_t>(max)) return std::nullopt;
  return static_cast<std::int64_t>(*magnitude);
}

std::int64_t signed_setting(const char* name, std::int64_t fallback, std::int64_t min,
                            std::int64_t max) {
  const auto raw = variable(name);
  if (!raw) return fallback;
  return parse_signed_decimal(*raw, min, max).value_or(fallback);
}

// The pointer must not be null, since rethrowing a null one is undefined.
std::string panic_text(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown panic";
  }
}

}  // namespace corvane::scheduler
