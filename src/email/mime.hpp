#pragma once
// The pieces of a MIME message: folded header lines, RFC 2047 encoded words, mailboxes in header
// form, the transfer encodings and their choice, RFC 2231 file names and media types.

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "email/mailbox.hpp"

namespace corvane::email {

// One header line "Name: value" ending in CRLF, folded between atoms to keep lines within 78
// characters where the atoms allow. Joining the atoms with one blank gives the value.
std::string header_line(std::string_view name, const std::vector<std::string>& atoms);

// An unstructured value (a subject): its words, or RFC 2047 encoded words ("=?utf-8?b?...?=")
// when it holds anything outside printable ASCII (or a word too long to fold, or "=?").
std::vector<std::string> unstructured_atoms(std::string_view value);

// Encoded words of a UTF-8 text, each at most 66 characters, split between characters.
std::vector<std::string> encoded_words(std::string_view utf8);

// A list of mailboxes in header form, "Name <user@domain>, ...", as atoms.
std::vector<std::string> address_atoms(const std::vector<Mailbox>& mailboxes);

enum class TransferEncoding { SevenBit, QuotedPrintable, Base64 };
std::string_view transfer_encoding_name(TransferEncoding e);

// Pure ASCII with a first line of at most 75 bytes and later lines of at most 74 (line feeds not
// counted, carriage returns counted) goes as 7bit; otherwise base64 when more than a third of the
// bytes lie outside printable ASCII (tab counts as printable), else quoted-printable. For an
// attachment any byte above 127 means base64.
TransferEncoding choose_transfer_encoding(std::string_view bytes, bool attachment);

// The body in the chosen encoding with CRLF line ends. Text parts keep their line breaks as
// lines; attachments in quoted-printable keep every byte exact (line breaks encoded).
std::string encode_body(std::string_view bytes, TransferEncoding encoding, bool attachment);

// The `filename` parameter of a Content-Disposition: quoted when the name is short printable
// ASCII, else the RFC 2231 extended form (utf-8, percent-encoded, in numbered pieces when long).
std::vector<std::string> filename_parameter_atoms(std::string_view filename);

// A media type with its parameters, read from text and written back in canonical form.
struct MediaType {
  std::string type;
  std::string subtype;
  std::vector<std::pair<std::string, std::string>> parameters;
  // "type/subtype" then "; name=value" for each parameter (quoted where needed), as atoms.
  std::vector<std::string> atoms() const;
};
// The media type, or why the text is none ("missing '/'", "invalid type", ...).
std::expected<MediaType, std::string> parse_media_type(std::string_view text);

// The RFC 5322 date of a Unix time in UTC: "Tue, 03 Feb 2026 10:00:00 +0000".
std::string rfc5322_date(long long unix_seconds);

}  // namespace corvane::email
