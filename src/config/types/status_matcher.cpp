/*
 * Tests HTTP statuses and transport failures against matchers. A numeric matcher is compared
 * directly; a text is folded first, then tried as a fixed word, a class or a decimal code. Lists
 * and optional expectations are reduced to the test of a single matcher.
 */
#include "config/types/status_matcher.hpp"

#include <algorithm>

#include "core/unicode_text.hpp"

namespace corvane::config {
namespace {

// The text as entries are compared: trimmed of Unicode white space, ASCII letters in lower case.
std::string folded(std::string_view text) {
  return text::ascii_lower(text::trim_unicode_whitespace(text));
}

// An unsigned 16-bit decimal: an optional "+", then digits only.
std::optional<std::uint16_t> decimal_u16(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Catches "" and a lone "+", which would otherwise pass the loop without a digit and read as 0.
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so the value is at most 65535 * 10 + 9 = 655359 here and the
    // 32-bit sum cannot wrap, however long the text.
    if (value > 0xFFFF) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

bool name_matches(std::string_view name, std::uint16_t status) {
  const std::string text = folded(name);
  if (text.empty() || text == "+" || text == "-") return false;
  if (text == "any") return true;
  // "4XX" arrives folded as "4xx", giving a low of 400 and a match for 400 to 499. "404" fails the
  // test for "xx" and goes on to the decimal reading.
  if (text.size() == 3 && text[0] >= '1' && text[0] <= '5' && text[1] == 'x' && text[2] == 'x') {
    const int low = (text[0] - '0') * 100;
    return status >= low && status <= low + 99;
  }
  const auto code = decimal_u16(text);
  return code && *code == status;
}

}  // namespace

bool status_matches(const StatusMatcher& matcher, std::uint16_t status) {
  if (const auto* code = std::get_if<std::uint16_t>(&matcher)) return *code == status;
  return name_matches(std::get<std::string>(matcher), status);
}

bool status_matches(const StatusExpectation& expectation, std::uint16_t status) {
  if (const auto* one = std::get_if<StatusMatcher>(&expectation)) {
    return status_matches(*one, status);
  }
  const auto& many = std::get<std::vector<StatusMatcher>>(expectation);
  return std::any_of(many.begin(), many.end(),
                     [status](const StatusMatcher& m) { return status_matches(m, status); });
}

bool status_succeeds(const std::optional<StatusExpectation>& expectation, std::uint16_t status) {
  // A given expectation replaces the default range: when it is just 404, a status of 200 does not
  // succeed.
  if (expectation) return status_matches(*expectation, status);
  return (status >= 200 && status <= 299) || status == 304;
}

bool transport_matches(const StatusMatcher& matcher, TransportFailure failure) {
  const auto* name = std::get_if<std::string>(&matcher);
  if (!name) return false;
  const std::string text = folded(*name);
  if (text == "any" || text == "transport") return true;
  if (text == "timeout") return failure == TransportFailure::Timeout;
  if (text == "connect") return failure == TransportFailure::Connect;
  return false;
}

const SchemaDocs StatusExpectation::schema_docs{
    "http",
    "An `expect_status:` value: a single matcher or a list of them.",
    {}};

const SchemaDocs StatusMatcher::schema_docs{
    "http",
    R"md(One matcher: an exact code (`404`), a class (`2xx`, `4xx`, `5xx`), `any`, or, for
`retry.on` only, a transport class (`timeout`, `connect`).)md",
    {}};

}  // namespace corvane::config
