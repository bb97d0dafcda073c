/*
 * Builds a complete MIME message and its SMTP envelope from already evaluated texts.
 * build_email_message validates the recipients, subject, body and attachments before it writes a
 * header, then nests the pieces as Part values: a body or an alternative of two, wrapped in a
 * mixed multipart when there are attachments. The outermost Part supplies the last headers and the
 * content. Folding, encoding and header syntax come from the functions of mime.hpp.
 */
#include "email/message.hpp"

#include <fmt/format.h>

#include "core/base64.hpp"
#include "core/unicode_text.hpp"
#include "core/uuid.hpp"
#include "email/mime.hpp"

namespace corvane::email {

namespace {

using Built = std::expected<EmailMessage, std::string>;

bool is_blank(std::string_view s) { return text::trim_unicode_whitespace(s).empty(); }

// Tab counts as a control character here, along with CR, LF and DEL.
bool has_control(std::string_view s) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

std::string part_headers(const std::vector<std::string>& content_type, TransferEncoding encoding) {
  return header_line("Content-Type", content_type) +
         header_line("Content-Transfer-Encoding", {std::string(transfer_encoding_name(encoding))});
}

// A MIME entity in two halves. The headers are finished lines without the blank line that ends
// them, so the same Part can sit inside a multipart or continue the message's own headers.
struct Part {
  std::string headers;
  std::string body;
};

Part body_part(std::string_view bytes, std::string_view media_type) {
  // The encoding is chosen from the bytes and must be the same in the header and in encode_body;
  // otherwise the receiver decodes the content wrongly.
  const auto encoding = choose_transfer_encoding(bytes, false);
  return Part{part_headers({std::string(media_type) + ";", "charset=utf-8"}, encoding),
              encode_body(bytes, encoding, false)};
}

// A multipart entity of `subtype` holding the parts in order.
Part multipart(std::string_view subtype, const std::string& boundary,
               const std::vector<Part>& parts) {
  Part out{header_line("Content-Type",
                       {"multipart/" + std::string(subtype) + ";", "boundary=\"" + boundary + "\""}),
           {}};
  for (const auto& part : parts) {
    out.body += "--" + boundary + "\r\n";
    out.body += part.headers;
    // The blank line separates a part's headers from its content.
    out.body += "\r\n";
    out.body += part.body;
    // This line break belongs to the boundary line that follows, not to the part, so a part's
    // content does not grow by it.
    out.body += "\r\n";
  }
  out.body += "--" + boundary + "--\r\n";
  return out;
}

std::expected<Part, std::string> attachment_part(const config::EmailAttachment& a) {
  if (is_blank(a.filename)) return std::unexpected("email attachment requires a filename");
  std::string bytes;
  // No encoding means base64. The content is decoded to raw bytes first, and the transfer encoding
  // is chosen from those further down, so base64 in the settings does not imply base64 in the
  // message.
  if (!a.encoding || *a.encoding == "base64") {
    auto decoded = base64::decode(text::trim_unicode_whitespace(a.content));
    if (!decoded) {
      return std::unexpected(fmt::format(
          "email attachment '{}': invalid base64 content: {} (use `encoding: utf8` to attach a "
          "plain string)",
          a.filename, decoded.error()));
    }
    bytes = std::move(*decoded);
  } else if (*a.encoding == "utf8") {
    bytes = a.content;
  } else {
    return std::unexpected(fmt::format(
        "email attachment '{}': unsupported encoding '{}' (expected base64 or utf8)", a.filename,
        *a.encoding));
  }
  const std::string type_text = a.content_type.value_or("application/octet-stream");
  auto media = parse_media_type(type_text);
  if (!media) {
    return std::unexpected(fmt::format("email attachment '{}': invalid content_type '{}': {}",
                                       a.filename, type_text, media.error()));
  }
  std::vector<std::string> disposition{"attachment;"};
  for (auto& atom : filename_parameter_atoms(a.filename)) disposition.push_back(std::move(atom));
  const auto encoding = choose_transfer_encoding(bytes, true);
  return Part{header_line("Content-Disposition", disposition) +
                  part_headers(media->atoms(), encoding),
              encode_body(bytes, encoding, true)};
}

// An unset text and a blank one both end as an empty list; for cc and bcc that is no error.
std::expected<std::vector<Mailbox>, std::string> optional_list(
    const std::optional<std::string>& text) {
  if (!text) return std::vector<Mailbox>{};
  return parse_address_list(*text);
}

void append_addresses(std::vector<std::string>& out, const std::vector<Mailbox>& list) {
  for (const auto& m : list) out.push_back(m.address());
}

}  // namespace

Built build_email_message(const MessageParts& parts, const MessageOptions& options) {
  auto to = parse_address_list(parts.to);
  if (!to) return std::unexpected(std::move(to.error()));
  // Needed besides the parse check, because a text such as " , " parses without error into no
  // recipients.
  if (to->empty()) return std::unexpected("email has no valid 'to' recipients");
  auto cc = optional_list(parts.cc);
  if (!cc) return std::unexpected(std::move(cc.error()));
  auto bcc = optional_list(parts.bcc);
  if (!bcc) return std::unexpected(std::move(bcc.error()));
  // A line break in a header value would start a header of the sender's choosing.
  if (has_control(parts.subject)) {
    return std::unexpected(
        "email subject contains a control character (line breaks are not allowed in headers)");
  }

  // A blank body counts as absent: html " " with text "hi" gives a plain text message, not a
  // multipart.
  const bool html = parts.html && !is_blank(*parts.html);
  const bool text = parts.text && !is_blank(*parts.text);
  if (!html && !text) return std::unexpected("Email requires a non-empty html or text body");
  std::vector<Part> attachments;
  if (parts.attachments) {
    for (const auto& a : *parts.attachments) {
      auto part = attachment_part(a);
      if (!part) return std::unexpected(std::move(part.error()));
      attachments.push_back(std::move(*part));
    }
  }

  EmailMessage message;
  message.envelope.from = parts.from.address();
  // Duplicates are kept: an address given in both to and cc appears twice in the envelope.
  append_addresses(message.envelope.to, *to);
  append_addresses(message.envelope.to, *cc);
  append_addresses(message.envelope.to, *bcc);

  std::string& out = message.bytes;
  out += header_line("From", address_atoms({parts.from}));
  out += header_line("Subject", unstructured_atoms(parts.subject));
  out += header_line("To", address_atoms(*to));
  if (!cc->empty()) out += header_line("Cc", address_atoms(*cc));
  // Bcc recipients are in the envelope only.
  if (parts.reply_to) out += header_line("Reply-To", address_atoms({*parts.reply_to}));
  const auto now = options.date.value_or(std::chrono::system_clock::now());
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  out += header_line("Date", {rfc5322_date(seconds)});
  out += header_line("MIME-Version", {"1.0"});
  std::string boundary = options.boundary.value_or("");
  // A boundary is drawn only when some multipart will use it. A UUID without its dashes leaves 32
  // hex digits, which need no escaping inside the quoted parameter.
  if (boundary.empty() && ((html && text) || !attachments.empty())) {
    const auto id = to_string(new_uuid_v4());
    for (char c : id)
      if (c != '-') boundary += c;
  }
  // Both bodies are alternatives of one another, the plain text first and the HTML, which a
  // client that renders it prefers, last (RFC 2046 section 5.1.4).
  Part body;
  if (html && text) {
    // Neither boundary line starts with the other, so no part of one reads as the other's.
    body = multipart("alternative", "alt-" + boundary,
                     {body_part(*parts.text, "text/plain"), body_part(*parts.html, "text/html")});
  } else {
    body = html ? body_part(*parts.html, "text/html") : body_part(*parts.text, "text/plain");
  }
  if (!attachments.empty()) {
    // The body has to be moved into the list before it is replaced: it becomes the first part,
    // ahead of the attachments, and the new outer entity takes its place.
    attachments.insert(attachments.begin(), std::move(body));
    body = multipart("mixed", boundary, attachments);
  }
  // These follow the message headers directly, with no blank line between, since the outermost
  // entity's Content-Type describes the message itself. The blank line after them starts the
  // content.
  out += body.headers;
  out += "\r\n";
  out += body.body;
  return message;
}

}  // namespace corvane::email
