/*
 * Turns text and bytes into the pieces of a MIME message: folded header lines, encoded words,
 * transfer encodings, filename parameters, media types and dates. Header values travel as lists of
 * atoms, strings that must not be broken; the functions that make atoms decide on quoting or
 * encoding, and header_line joins them and folds between them. For content,
 * choose_transfer_encoding inspects the bytes and encode_body applies the choice, so both have to
 * be given the same bytes and attachment flag. No state is kept between calls.
 */
#include "email/mime.hpp"

#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "core/base64.hpp"
#include "core/unicode_text.hpp"

namespace corvane::email {

namespace {

// Counts the characters of a header line without its CRLF; the smaller limit below is for
// quoted-printable lines.
constexpr std::size_t kLineLimit = 78;
constexpr std::size_t kEncodedLineLimit = 76;
// The longest word that is written as it stands; longer ones are encoded so lines can fold.
constexpr std::size_t kLongestWord = 900;
// "=?utf-8?b?" + Base64 + "?=": 48 Base64 characters (36 bytes) keep a word at 60 characters.
constexpr std::size_t kEncodedWordBytes = 36;

bool printable_ascii(unsigned char c) { return c >= 0x20 && c <= 0x7e; }

const char kHex[] = "0123456789ABCDEF";

// Writes two upper-case digits after the sign: the byte 0x3D becomes =3D.
void append_hex(std::string& out, unsigned char c) {
  out += '=';
  out += kHex[c >> 4];
  out += kHex[c & 0x0f];
}

// A run of blanks gives empty words: "a  b" becomes "a", "" and "b". header_line puts one blank
// before each atom, which restores the original spacing.
std::vector<std::string> split_blanks(std::string_view value) {
  std::vector<std::string> words;
  std::size_t start = 0;
  while (true) {
    const auto blank = value.find(' ', start);
    words.emplace_back(value.substr(start, blank == std::string_view::npos ? blank : blank - start));
    if (blank == std::string_view::npos) return words;
    start = blank + 1;
  }
}

// RFC 2045 token characters.
bool is_token_char(unsigned char c) {
  // The range test comes first and keeps out NUL, which strchr would otherwise find at the end of
  // its string.
  return c > 0x20 && c < 0x7f && std::strchr("()<>@,;:\\\"/[]?=", c) == nullptr;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!is_token_char(static_cast<unsigned char>(c))) return false;
  return true;
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// A display name written as words of atext and blanks, or as one quoted string.
bool is_plain_phrase(std::string_view s) {
  // Blanks at the ends or in a row would not survive as a phrase, so such names go into quotes. So
  // do names with a dot, which is not in the set below: Dept. 4 is written as "Dept. 4".
  if (s.empty() || s.front() == ' ' || s.back() == ' ') return false;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == ' ' || (std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr && c != 0);
    if (!ok) return false;
  }
  return s.find("  ") == std::string_view::npos;
}

bool needs_encoding(std::string_view s) {
  for (char c : s)
    if (!printable_ascii(static_cast<unsigned char>(c))) return true;
  // A literal "=?" could be read as the start of an encoded word, so even plain ASCII text holding
  // it is encoded.
  return s.find("=?") != std::string_view::npos;
}

// Brings each kind of line end to CRLF: CR, LF and CRLF all count as one break. "a\rb\nc\r\n"
// becomes "a\r\nb\r\nc\r\n".
void append_seven_bit(std::string& out, std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c == '\r') {
      out += "\r\n";
      if (i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
}

// Quoted-printable of one logical line, with soft breaks that keep encoded lines within 76
// characters. Line breaks inside it (attachments) are encoded like any other byte.
void append_qp_line(std::string& out, std::string_view line) {
  std::size_t column = 0;
  auto put = [&](std::string_view token) {
    // One column stays free for the "=" of a soft break. A token is written whole, so an escape is
    // not torn apart: at column 73 a three-character token would reach 76, which is over 75, and
    // moves to the next line.
    if (column + token.size() > kEncodedLineLimit - 1) {
      out += "=\r\n";
      column = 0;
    }
    out += token;
    column += token.size();
  };
  for (std::size_t i = 0; i < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    const bool last = i + 1 == line.size();
    std::string token;
    // A blank or tab at the end of a line is escaped, because mail transport may strip trailing
    // white space: "a " becomes "a=20".
    if (((c == ' ' || c == '\t') && !last) || (c >= 33 && c <= 126 && c != '=')) {
      token = static_cast<char>(c);
    } else {
      append_hex(token, c);
    }
    put(token);
  }
}

std::string quoted_printable(std::string_view bytes, bool attachment) {
  std::string out;
  // An attachment is treated as one line, so its CR and LF bytes come out as =0D and =0A and are
  // restored exactly. Body text below keeps real line breaks instead.
  if (attachment) {
    append_qp_line(out, bytes);
    return out;
  }
  std::size_t start = 0;
  while (true) {
    auto lf = bytes.find('\n', start);
    std::string_view line =
        bytes.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    // The CR of a CRLF is dropped because the loop writes its own CRLF; a CR elsewhere stays in
    // the line and is escaped.
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    append_qp_line(out, line);
    if (lf == std::string_view::npos) return out;
    out += "\r\n";
    start = lf + 1;
  }
}

std::string base64_lines(std::string_view bytes) {
  const std::string encoded = base64::encode(bytes);
  std::string out;
  out.reserve(encoded.size() + encoded.size() / 76 * 2 + 2);
  // Breaks go between lines and not after the last one. 58 bytes give 80 characters: a line of 76,
  // a CRLF and a line of 4.
  for (std::size_t at = 0; at < encoded.size(); at += 76) {
    if (at > 0) out += "\r\n";
    out.append(encoded, at, 76);
  }
  return out;
}

bool attr_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '.' || c == '_';
}

}  // namespace

// Atoms are written as given, so callers must keep CR and LF out of them. A fold is a CRLF before
// the blank that precedes an atom, and an atom longer than the limit stays whole on its line.
std::string header_line(std::string_view name, const std::vector<std::string>& atoms) {
  std::string out(name);
  out += ':';
  std::size_t column = out.size();
  bool first = true;
  for (const auto& atom : atoms) {
    // The first atom stays on the line of the header's name. After "Content-Disposition:
    // attachment;" the column is 32, so an atom of 45 characters still fits (32 + 1 + 45 = 78) and
    // one of 46 is folded.
    if (!first && column + 1 + atom.size() > kLineLimit) {
      out += "\r\n";
      column = 0;
    }
    out += ' ';
    out += atom;
    column += 1 + atom.size();
    first = false;
  }
  out += "\r\n";
  return out;
}

// Runs at least once, so an empty text gives one word with an empty payload.
std::vector<std::string> encoded_words(std::string_view utf8) {
  std::vector<std::string> words;
  std::size_t at = 0;
  do {
    std::size_t end = at;
    while (end < utf8.size()) {
      auto cp = text::decode_utf8_at(utf8, end);
      const std::size_t length = cp ? cp->length : 1;
      // Ends a word before the character that would pass 36 bytes, so a character is not split
      // between two words: after 35 ASCII bytes a two-byte character would make 37 and starts the
      // next word. The second test makes sure that a word takes at least one character and the
      // loop moves on.
      if (end + length - at > kEncodedWordBytes && end > at) break;
      end += length;
    }
    words.push_back("=?utf-8?b?" + base64::encode(utf8.substr(at, end - at)) + "?=");
    at = end;
  } while (at < utf8.size());
  return words;
}

std::vector<std::string> unstructured_atoms(std::string_view value) {
  auto words = split_blanks(value);
  bool encode = needs_encoding(value);
  for (const auto& w : words) encode = encode || w.size() > kLongestWord;
  if (!encode) return words;
  // The value is encoded as a whole, including words that would not need it, because blanks
  // between adjacent encoded words are dropped when they are decoded.
  return encoded_words(value);
}

std::vector<std::string> address_atoms(const std::vector<Mailbox>& mailboxes) {
  std::vector<std::string> atoms;
  for (std::size_t i = 0; i < mailboxes.size(); ++i) {
    const auto& m = mailboxes[i];
    // An empty display name is treated like none, and the address is written without brackets.
    if (m.name && !m.name->empty()) {
      if (needs_encoding(*m.name)) {
        for (auto& w : encoded_words(*m.name)) atoms.push_back(std::move(w));
      } else if (is_plain_phrase(*m.name)) {
        for (auto& w : split_blanks(*m.name)) atoms.push_back(std::move(w));
      } else {
        atoms.push_back(quoted(*m.name));
      }
      std::string bracketed = "<";
      bracketed += m.address();
      bracketed += '>';
      atoms.push_back(std::move(bracketed));
    } else {
      atoms.push_back(m.address());
    }
    if (i + 1 < mailboxes.size()) atoms.back() += ',';
  }
  return atoms;
}

std::string_view transfer_encoding_name(TransferEncoding e) {
  switch (e) {
    case TransferEncoding::SevenBit: return "7bit";
    case TransferEncoding::QuotedPrintable: return "quoted-printable";
    case TransferEncoding::Base64: return "base64";
  }
  return "base64";
}

TransferEncoding choose_transfer_encoding(std::string_view bytes, bool attachment) {
  bool ascii = true;
  bool short_lines = true;
  std::size_t outside = 0;
  std::size_t line = 0;
  bool first_line = true;
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (c > 127) ascii = false;
    // Line breaks count as outside too, so they add to the share tested at the end.
    if (!printable_ascii(c) && c != '\t') ++outside;
    if (c == '\n') {
      first_line = false;
      line = 0;
      continue;
    }
    ++line;
    // The count leaves out the LF but includes a CR before it. The first line may have 75
    // characters, later ones 74.
    if (line > (first_line ? 75u : 74u)) short_lines = false;
  }
  // The order decides: non-ASCII attachments go to Base64 whatever their share, then short ASCII
  // passes unencoded, and the rest is weighed by how much would need escaping. An empty input ends
  // as SevenBit.
  if (attachment && !ascii) return TransferEncoding::Base64;
  if (ascii && short_lines) return TransferEncoding::SevenBit;
  // More than a third of outside bytes tips the choice: with 4 of 10, 12 > 10 gives Base64; with
  // 3, 9 is not more than 10 and it stays quoted-printable.
  if (outside * 3 > bytes.size()) return TransferEncoding::Base64;
  return TransferEncoding::QuotedPrintable;
}

std::string encode_body(std::string_view bytes, TransferEncoding encoding, bool attachment) {
  std::string out;
  switch (encoding) {
    case TransferEncoding::SevenBit:
      append_seven_bit(out, bytes);
      return out;
    case TransferEncoding::QuotedPrintable:
      return quoted_printable(bytes, attachment);
    case TransferEncoding::Base64:
      return base64_lines(bytes);
  }
  return out;
}

std::vector<std::string> filename_parameter_atoms(std::string_view filename) {
  // " filename=" + the quoted value must fit one folded line.
  constexpr std::size_t kShortQuoted = kLineLimit - 1 - std::strlen("filename=");
  // Three forms are tried from simplest to longest: a quoted string, one percent-encoded
  // parameter, and numbered pieces. The quoted value may have 68 characters (78 - 1 - 9), its
  // quotes and backslashes included.
  bool printable = true;
  for (char c : filename) printable = printable && printable_ascii(static_cast<unsigned char>(c));
  if (printable) {
    std::string value = quoted(filename);
    if (value.size() <= kShortQuoted) return {"filename=" + value};
  }
  std::string encoded;
  for (char ch : filename) {
    const auto c = static_cast<unsigned char>(ch);
    if (attr_char(c)) {
      encoded += ch;
    } else {
      // Works byte by byte, so a UTF-8 character gives several triplets: é becomes %C3%A9. The
      // percent sign is itself encoded, which keeps the result unambiguous.
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 0x0f];
    }
  }
  const std::string charset = "utf-8''";
  // The fixed text takes 11 + 7 characters, so up to 60 encoded ones fit on one line.
  if (std::strlen(" filename*=") + charset.size() + encoded.size() <= kLineLimit) {
    return {"filename*=" + charset + encoded};
  }
  // Numbered pieces, each on its own folded line; a percent triplet is never split.
  constexpr std::size_t kPiece = 56;
  std::vector<std::string> atoms;
  std::size_t at = 0;
  for (int n = 0; at < encoded.size(); ++n) {
    std::size_t end = std::min(encoded.size(), at + kPiece);
    if (end < encoded.size()) {
      // Moves the cut back to before a triplet it would split. If the 56th character is the C of
      // %C3, the percent sign is at end - 2 and the piece ends after 54.
      if (end >= 1 && encoded[end - 1] == '%') end -= 1;
      else if (end >= 2 && encoded[end - 2] == '%') end -= 2;
    }
    // The charset prefix stands in piece 0 alone; the receiver joins the pieces by number before
    // decoding.
    std::string atom = fmt::format("filename*{}*={}{}", n, n == 0 ? charset : "",
                                   std::string_view(encoded).substr(at, end - at));
    at = end;
    if (at < encoded.size()) atom += ';';
    atoms.push_back(std::move(atom));
  }
  return atoms;
}

std::vector<std::string> MediaType::atoms() const {
  std::vector<std::string> out{type + "/" + subtype};
  for (const auto& [name, value] : parameters) {
    out.back() += ';';
    // A value that is not a token, an empty one included, needs quotes to be read back as one
    // value.
    out.push_back(name + "=" + (is_token(value) ? value : quoted(value)));
  }
  return out;
}

// One cursor, i, is shared by the two helpers and the loop. token() returns an empty string
// without moving when no token character is there, which is how missing names and values are
// noticed. Positions in the messages count from 0: "text/plain x" fails at 11.
std::expected<MediaType, std::string> parse_media_type(std::string_view text) {
  std::size_t i = 0;
  auto skip_blanks = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  };
  auto token = [&] {
    const std::size_t start = i;
    while (i < text.size() && is_token_char(static_cast<unsigned char>(text[i]))) ++i;
    return std::string(text.substr(start, i - start));
  };
  MediaType media;
  skip_blanks();
  media.type = token();
  if (media.type.empty()) return std::unexpected("invalid type");
  if (i >= text.size() || text[i] != '/') return std::unexpected("missing '/' after the type");
  ++i;
  media.subtype = token();
  if (media.subtype.empty()) return std::unexpected("invalid subtype");
  skip_blanks();
  while (i < text.size()) {
    if (text[i] != ';') return std::unexpected(fmt::format("unexpected character at {}", i));
    ++i;
    skip_blanks();
    if (i == text.size()) break;  // a trailing ";" adds nothing
    std::string name = token();
    if (name.empty()) return std::unexpected(fmt::format("invalid parameter name at {}", i));
    skip_blanks();
    if (i >= text.size() || text[i] != '=') {
      return std::unexpected(fmt::format("missing '=' after parameter '{}'", name));
    }
    ++i;
    skip_blanks();
    std::string value;
    if (i < text.size() && text[i] == '"') {
      ++i;
      bool closed = false;
      while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '"') {
          closed = true;
          ++i;
          break;
        }
        // Skips the backslash, so the character after it is added as it stands and an escaped
        // quote does not close the value.
        if (c == '\\' && i + 1 < text.size()) {
          ++i;
        }
        const auto v = static_cast<unsigned char>(text[i]);
        // Keeps line breaks out of the value, which atoms() later writes into a header line.
        if (!printable_ascii(v) && v != '\t') {
          return std::unexpected(fmt::format("invalid character in parameter '{}'", name));
        }
        value += static_cast<char>(v);
        ++i;
      }
      if (!closed) return std::unexpected(fmt::format("unterminated quoted value of '{}'", name));
    } else {
      value = token();
      if (value.empty()) return std::unexpected(fmt::format("invalid value of parameter '{}'", name));
    }
    media.parameters.emplace_back(std::move(name), std::move(value));
    skip_blanks();
  }
  return media;
}

// The names come from fixed tables and not from strftime, whose day and month names follow the
// locale. The time is broken down as UTC to match the +0000: 0 gives "Thu, 01 Jan 1970 00:00:00
// +0000".
std::string rfc5322_date(long long unix_seconds) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} +0000", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace corvane::email
