#pragma once
// E-mail addresses: one mailbox ("Name <user@domain>" or "user@domain") and comma-separated
// lists of them. The parser keeps everything that could end a header line or an SMTP command out:
// no control character survives in a display name, a user or a domain.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::email {

struct Mailbox {
  std::optional<std::string> name;  // the display name, unquoted
  std::string user;                 // the local part as written (a quoted one keeps its quotes)
  std::string domain;

  // user@domain: the envelope form.
  std::string address() const { return user + "@" + domain; }
  friend bool operator==(const Mailbox&, const Mailbox&) = default;
};

// The mailbox, or the reason it is not one: "Missing domain or user", "Unbalanced angle bracket",
// "Invalid email user", "Invalid email domain" or "Invalid input" (with what was wrong).
// Surrounding white space is ignored.
std::expected<Mailbox, std::string> parse_mailbox(std::string_view text);

// The mailboxes of a comma-separated list (commas inside quotes also split; empty pieces are
// skipped), or "invalid address '{piece}': {reason}" for the first piece that is none.
std::expected<std::vector<Mailbox>, std::string> parse_address_list(std::string_view text);

}  // namespace corvane::email
