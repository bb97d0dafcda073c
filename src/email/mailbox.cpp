/*
 * Parses and validates e-mail addresses by hand, without changing their spelling.
 * parse_address_list cuts a text at commas and gives the pieces to parse_mailbox, which separates
 * a display name from the bracketed address; parse_address then splits user from domain and runs
 * the validators. Errors are short texts that the list parser wraps with the offending piece. The
 * functions keep no state and return owned strings, so the input may go away afterwards.
 */
#include "email/mailbox.hpp"

#include <cstring>

#include <boost/asio/ip/address.hpp>

#include "core/unicode_text.hpp"

namespace corvane::email {

namespace {

using Parsed = std::expected<Mailbox, std::string>;

// Works on single bytes: bytes from 0x80 up pass here, which is why the callers check the UTF-8
// separately.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// RFC 5322 atext, plus any byte of a UTF-8 sequence (internationalised addresses).
bool is_atext(unsigned char c) {
  if (c >= 0x80) return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // strchr also finds the terminating NUL of its string, so without the second test a zero byte
  // would count as a valid character.
  return std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr && c != '\0';
}

// Dots may only stand between other characters: "a.b" passes, while ".a", "a." and "a..b" fail.
bool valid_dot_atom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  char previous = '\0';
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (ch == '.') {
      if (previous == '.') return false;
    } else if (!is_atext(c)) {
      return false;
    }
    previous = ch;
  }
  return true;
}

// "..." with backslash escapes; no control character, no bare quote or backslash.
bool valid_quoted_string(std::string_view s) {
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
  for (std::size_t i = 1; i + 1 < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (is_control(c)) return false;
    if (c == '"') return false;
    if (c == '\\') {
      // A backslash needs a character to escape before the closing quote. In the five characters
      // "ab\" the backslash is at 3, and 3 + 2 >= 5 rejects it, because it would escape the
      // closing quote itself.
      if (i + 2 >= s.size() || is_control(static_cast<unsigned char>(s[i + 1]))) return false;
      ++i;
    }
  }
  return true;
}

bool valid_user(std::string_view s) {
  if (!text::is_valid_utf8(s)) return false;
  return valid_dot_atom(s) || valid_quoted_string(s);
}

bool valid_label(std::string_view label) {
  // DNS limits a label to 63 octets and valid_domain holds the whole name to 253. Both count
  // bytes, so a label in UTF-8 reaches the limit with fewer characters.
  if (label.empty() || label.size() > 63) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  for (char ch : label) {
    const auto c = static_cast<unsigned char>(ch);
    const bool ok = c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool valid_domain(std::string_view s) {
  if (!text::is_valid_utf8(s)) return false;
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') {
    std::string_view literal = s.substr(1, s.size() - 2);
    if (literal.starts_with("IPv6:")) {
      literal.remove_prefix(5);
      boost::system::error_code ec;
      boost::asio::ip::make_address_v6(std::string(literal), ec);
      return !ec;
    }
    boost::system::error_code ec;
    boost::asio::ip::make_address_v4(std::string(literal), ec);
    return !ec;
  }
  if (s.empty() || s.size() > 253) return false;
  std::size_t start = 0;
  while (true) {
    const auto dot = s.find('.', start);
    // An empty label fails, so "a..b" and a name with a trailing dot such as "example.org." are
    // both rejected.
    if (!valid_label(s.substr(start, dot == std::string_view::npos ? dot : dot - start))) {
      return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// A display name as written before the angle bracket: a quoted string loses its quotes and
// escapes; any other text is taken as it stands.
std::expected<std::optional<std::string>, std::string> display_name(std::string_view raw) {
  raw = text::trim_ascii_whitespace(raw);
  for (char ch : raw) {
    if (is_control(static_cast<unsigned char>(ch))) {
      return std::unexpected("Invalid input: control character in the display name");
    }
  }
  if (!text::is_valid_utf8(raw)) return std::unexpected("Invalid input: display name is not UTF-8");
  if (raw.empty()) return std::optional<std::string>();
  if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
    std::string name;
    for (std::size_t i = 1; i + 1 < raw.size(); ++i) {
      // Steps over the backslash so that the next character is taken literally, even a quote:
      // "a\"b" becomes a"b. The bound keeps the closing quote from being taken as the escaped
      // character.
      if (raw[i] == '\\' && i + 2 < raw.size()) ++i;
      else if (raw[i] == '"') return std::unexpected("Invalid input: stray quote in the display name");
      name += raw[i];
    }
    return std::optional<std::string>(std::move(name));
  }
  if (raw.find('"') != std::string_view::npos) {
    return std::unexpected("Invalid input: unbalanced quote in the display name");
  }
  return std::optional<std::string>(std::string(raw));
}

Parsed parse_address(std::string_view address, std::optional<std::string> name) {
  // Splits at the last @, since a quoted user may contain one: "a@b"@example.org has the user
  // "a@b", quotes included.
  const auto at = address.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == address.size()) {
    return std::unexpected("Missing domain or user");
  }
  std::string_view user = address.substr(0, at);
  std::string_view domain = address.substr(at + 1);
  if (!valid_user(user)) return std::unexpected("Invalid email user");
  if (!valid_domain(domain)) return std::unexpected("Invalid email domain");
  return Mailbox{std::move(name), std::string(user), std::string(domain)};
}

}  // namespace

Parsed parse_mailbox(std::string_view text) {
  std::string_view s = text::trim_ascii_whitespace(text);
  if (s.empty()) return std::unexpected("Missing domain or user");
  if (!s.ends_with('>')) {
    if (s.find_first_of("<>") != std::string_view::npos) {
      return std::unexpected("Unbalanced angle bracket");
    }
    return parse_address(s, std::nullopt);
  }
  const auto open = s.rfind('<');
  if (open == std::string_view::npos) return std::unexpected("Unbalanced angle bracket");
  std::string_view address = s.substr(open + 1, s.size() - open - 2);
  std::string_view before = s.substr(0, open);
  // A bracket in the name is allowed only inside its quotes.
  const bool quoted = text::trim_ascii_whitespace(before).starts_with('"');
  // A second closing bracket ends up inside the address part: "<a@b>>" leaves "a@b>" and is
  // rejected here.
  if (address.find('>') != std::string_view::npos ||
      (!quoted && before.find_first_of("<>") != std::string_view::npos)) {
    return std::unexpected("Unbalanced angle bracket");
  }
  auto name = display_name(before);
  if (!name) return std::unexpected(std::move(name.error()));
  return parse_address(text::trim_ascii_whitespace(address), std::move(*name));
}

std::expected<std::vector<Mailbox>, std::string> parse_address_list(std::string_view text) {
  std::vector<Mailbox> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view piece = text::trim_unicode_whitespace(text.substr(start, comma - start));
    // After the last piece comma equals the text's size, so start moves one past it and ends the
    // loop.
    start = comma + 1;
    if (piece.empty()) continue;
    auto mailbox = parse_mailbox(piece);
    if (!mailbox) {
      return std::unexpected("invalid address '" + std::string(piece) + "': " + mailbox.error());
    }
    out.push_back(std::move(*mailbox));
  }
  return out;
}

}  // namespace corvane::email
