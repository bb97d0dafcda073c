#pragma once
// One e-mail message ready for SMTP: its bytes (headers and body, CRLF line ends) and its
// envelope. Built from evaluated texts; every failure is the text the e-mail action reports.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/types/email_attachment.hpp"
#include "email/mailbox.hpp"

namespace corvane::email {

struct Envelope {
  std::string from;             // the sender's address
  std::vector<std::string> to;  // every address of to, then cc, then bcc
};

struct EmailMessage {
  Envelope envelope;
  std::string bytes;
};

struct MessageParts {
  Mailbox from;
  std::string to;
  std::optional<std::string> cc;
  std::optional<std::string> bcc;
  std::optional<Mailbox> reply_to;
  std::string subject;
  std::optional<std::string> html;
  std::optional<std::string> text;
  const std::vector<config::EmailAttachment>* attachments = nullptr;
};

// What a test fixes; the defaults are the current time and a random boundary.
struct MessageOptions {
  std::optional<std::chrono::system_clock::time_point> date;
  std::optional<std::string> boundary;
};

// The message, or the first failure in this order: recipients (to, cc, bcc), the subject (no
// control character), the body, the attachments in list order. The body is the non-blank one of
// `html` and `text`, or both as a multipart/alternative (plain text first); with attachments it
// is the first part of a multipart/mixed.
std::expected<EmailMessage, std::string> build_email_message(const MessageParts& parts,
                                                             const MessageOptions& options = {});

}  // namespace corvane::email
