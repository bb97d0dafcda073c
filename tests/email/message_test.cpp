// The message writer: the whole text of a simple message, transfer encodings, encoded words,
// attachment file names and types, the envelope, and the refusals in their order.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "core/base64.hpp"
#include "email/message.hpp"
#include "email/mime.hpp"

namespace corvane::email {
namespace {

// The instant behind the "Thu, 01 Jan 2026 00:00:00 +0000" in the expected headers. With the date
// fixed, whole messages can be compared byte for byte.
const auto kDate = std::chrono::system_clock::time_point(std::chrono::seconds(1767225600));

// The smallest message that builds: sender, one recipient, subject and plain text. Tests change
// their own copy, so a refusal or a new header comes from that change alone. The text uses bare
// line feeds to show their conversion.
MessageParts parts(std::string to = "Bo <bo@x.test>") {
  MessageParts p{*parse_mailbox("Ann <ann@x.test>")};
  p.to = std::move(to);
  p.subject = "Hello";
  p.text = "Hi Bo,\nsee you.\n";
  return p;
}

// Fixes the two things that would differ from run to run, the date and the boundary.
// `headers_around` relies on this very boundary text.
std::expected<EmailMessage, std::string> build(const MessageParts& p) {
  return build_email_message(p, MessageOptions{kDate, "BOUNDARY"});
}

// Leaving out the type gives application/octet-stream, and leaving out the encoding means that
// `content` is read as Base64. Plain strings therefore need "utf8".
config::EmailAttachment attachment(std::string name, std::string content,
                                   std::optional<std::string> type = std::nullopt,
                                   std::optional<std::string> encoding = std::nullopt) {
  config::EmailAttachment a;
  a.filename = std::move(name);
  a.content = std::move(content);
  a.content_type = std::move(type);
  a.encoding = std::move(encoding);
  return a;
}

// The header block of a part (or of the message) whose headers contain `marker`.
std::string headers_around(const std::string& bytes, std::string_view marker) {
  // Takes the first occurrence, so the marker must not appear earlier in a body or another part.
  const auto at = bytes.find(marker);
  if (at == std::string::npos) return "";
  // A header block starts after the last blank line or after the last boundary line before the
  // marker, whichever comes later. With neither, it is the message's own header at offset 0. The
  // boundary is needed because the nearest blank line before an attachment's headers is the one
  // that opened the previous part's content.
  auto start = bytes.rfind("\r\n\r\n", at);
  start = start == std::string::npos ? 0 : start + 4;
  const auto boundary = bytes.rfind("--BOUNDARY\r\n", at);
  // 12 is the length of "--BOUNDARY\r\n": two dashes, eight letters and the line end.
  if (boundary != std::string::npos && boundary + 12 > start) start = boundary + 12;
  // Ends at the blank line after the marker, so the last header comes back without its line end.
  return bytes.substr(start, bytes.find("\r\n\r\n", at) - start);
}

// An independent decoder, so that the encoder is checked against the format and not against
// itself. It expects well-formed input: `std::stoi` throws when no hex digit follows an equals
// sign, which fails the test.
std::string decode_qp(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '=') {
      out += in[i];
    } else if (in.substr(i + 1, 2) == "\r\n") {
      // A soft line break stands for nothing. Two characters are skipped here and the loop's own
      // step takes the third.
      i += 2;
    } else {
      // "=3D" becomes the byte 0x3D, an equals sign. The cast also restores bytes above 0x7F,
      // which make up the UTF-8 letters.
      out += static_cast<char>(std::stoi(std::string(in.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    }
  }
  return out;
}

TEST(Message, SimpleTextMessage) {
  auto m = build(parts());
  ASSERT_TRUE(m) << m.error();
  // Pins the header order as well as the line ends: the line feeds of the text become CRLF, and
  // nothing is added after a text that already ends with one.
  EXPECT_EQ(m->bytes,
            "From: Ann <ann@x.test>\r\n"
            "Subject: Hello\r\n"
            "To: Bo <bo@x.test>\r\n"
            "Date: Thu, 01 Jan 2026 00:00:00 +0000\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Content-Transfer-Encoding: 7bit\r\n"
            "\r\n"
            "Hi Bo,\r\nsee you.\r\n");
  // The envelope carries bare addresses, while the headers keep the display names.
  EXPECT_EQ(m->envelope.from, "ann@x.test");
  EXPECT_EQ(m->envelope.to, std::vector<std::string>{"bo@x.test"});
}

TEST(Message, EnvelopeAndBlindCopies) {
  auto p = parts("a@x.test, b@x.test");
  p.cc = "c@x.test";
  p.bcc = "Hidden <h@x.test>, a@x.test";
  p.reply_to = *parse_mailbox("r@x.test");
  auto m = build(p);
  ASSERT_TRUE(m) << m.error();
  // Recipients come in the order to, cc, bcc, each list in its own order.
  EXPECT_EQ(m->envelope.to,
            (std::vector<std::string>{"a@x.test", "b@x.test", "c@x.test", "h@x.test", "a@x.test"}));
  EXPECT_NE(m->bytes.find("Cc: c@x.test\r\n"), std::string::npos);
  EXPECT_NE(m->bytes.find("Reply-To: r@x.test\r\n"), std::string::npos);
  EXPECT_EQ(m->bytes.find("h@x.test"), std::string::npos);
  EXPECT_EQ(m->bytes.find("Bcc"), std::string::npos);
  // A blank cc gives no field and no error.
  p.cc = "  ";
  p.bcc.reset();
  auto blank = build(p);
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->bytes.find("Cc:"), std::string::npos);
}

TEST(Message, BodyChoiceAndTransferEncodings) {
  struct Case {
    std::optional<std::string> html, text;
    std::string type, encoding;
  };
  const std::string long_line(80, 'a');
  // A body of blanks counts as absent, whichever of the two it is. On line length, 75 characters
  // pass as 7bit in the first of two lines but not in the second, where 74 do, and a single line
  // of 76 does not. The same six non-ASCII bytes go as quoted-printable in the longer German text
  // and as Base64 in the shorter one, so their number alone does not decide.
  const Case cases[] = {
      {"<p>Hi</p>", std::nullopt, "text/html; charset=utf-8", "7bit"},
      {"<p>Hi</p>", "   ", "text/html; charset=utf-8", "7bit"},
      {"   ", "plain", "text/plain; charset=utf-8", "7bit"},
      {std::nullopt, std::string(75, 'a') + "\n" + std::string(74, 'b'), "text/plain", "7bit"},
      {std::nullopt, std::string(76, 'a'), "text/plain", "quoted-printable"},
      {std::nullopt, "a\n" + std::string(75, 'b'), "text/plain", "quoted-printable"},
      {std::nullopt, "Grüße aus Köln, bis bald", "text/plain", "quoted-printable"},
      {std::nullopt, "Grüße aus Köln", "text/plain", "base64"},  // 6 of 16 bytes
      {std::nullopt, "日本語のテキストです", "text/plain", "base64"},
  };
  for (const auto& c : cases) {
    auto p = parts();
    p.html = c.html;
    p.text = c.text;
    auto m = build(p);
    ASSERT_TRUE(m) << m.error();
    // Matched as a prefix, so the shorter "text/plain" entries accept a charset after it. The
    // encoding below is matched up to its line end and must be exact.
    EXPECT_NE(m->bytes.find("Content-Type: " + c.type), std::string::npos) << m->bytes;
    EXPECT_NE(m->bytes.find("Content-Transfer-Encoding: " + c.encoding + "\r\n"), std::string::npos)
        << c.text.value_or("") << "\n" << m->bytes;
  }
}

// Both bodies go as alternatives of each other, the plain text first and the HTML last (the one a
// client prefers when it can show it); with attachments the alternatives are the first part of
// the mixed message.
TEST(Message, BothBodiesAreAlternatives) {
  auto p = parts();
  p.html = "<p>Hi Bo</p>\n";
  auto m = build(p);
  ASSERT_TRUE(m) << m.error();
  // Kept apart because the same block must appear unchanged in both messages below. Each delimiter
  // brings its own line break, so a body that ends with one is followed by an empty line.
  const std::string alternatives =
      "Content-Type: multipart/alternative; boundary=\"alt-BOUNDARY\"\r\n"
      "\r\n"
      "--alt-BOUNDARY\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n"
      "Content-Transfer-Encoding: 7bit\r\n"
      "\r\n"
      "Hi Bo,\r\nsee you.\r\n"
      "\r\n"
      "--alt-BOUNDARY\r\n"
      "Content-Type: text/html; charset=utf-8\r\n"
      "Content-Transfer-Encoding: 7bit\r\n"
      "\r\n"
      "<p>Hi Bo</p>\r\n"
      "\r\n"
      "--alt-BOUNDARY--\r\n";
  // The headers up to MIME-Version are the same with and without attachments; only the content
  // type after them differs.
  const std::string head =
      "From: Ann <ann@x.test>\r\n"
      "Subject: Hello\r\n"
      "To: Bo <bo@x.test>\r\n"
      "Date: Thu, 01 Jan 2026 00:00:00 +0000\r\n"
      "MIME-Version: 1.0\r\n";
  EXPECT_EQ(m->bytes, head + alternatives);

  std::vector<config::EmailAttachment> list{attachment("a.txt", "x", std::nullopt, "utf8")};
  // `attachments` is a plain pointer, so the list has to live until the last build that uses it.
  p.attachments = &list;
  auto mixed = build(p);
  ASSERT_TRUE(mixed) << mixed.error();
  // The alternatives go in as one part of the outer message. The attachment's "x" has no line
  // break of its own, so the single one after it belongs to the closing delimiter.
  EXPECT_EQ(mixed->bytes,
            head +
                "Content-Type: multipart/mixed; boundary=\"BOUNDARY\"\r\n"
                "\r\n"
                "--BOUNDARY\r\n" +
                alternatives +
                "\r\n"
                "--BOUNDARY\r\n"
                "Content-Disposition: attachment; filename=\"a.txt\"\r\n"
                "Content-Type: application/octet-stream\r\n"
                "Content-Transfer-Encoding: 7bit\r\n"
                "\r\n"
                "x\r\n"
                "--BOUNDARY--\r\n");
  // Without a boundary given, the two are random and neither begins the other's line.
  auto drawn = build_email_message(p);
  ASSERT_TRUE(drawn) << drawn.error();
  // 27 is the length of the searched text, which puts `at` on the first character of the boundary.
  const auto at = drawn->bytes.find("multipart/mixed; boundary=\"") + 27;
  const std::string outer = drawn->bytes.substr(at, drawn->bytes.find('"', at) - at);
  EXPECT_EQ(outer.size(), 32u);
  // The inner boundary is the outer one with "alt-" in front, so a line "--alt-..." is not
  // mistaken for an outer delimiter.
  EXPECT_NE(drawn->bytes.find("boundary=\"alt-" + outer + "\""), std::string::npos);
}

TEST(Message, QuotedPrintableKeepsTheTextExact) {
  // Gathers what an encoder can get wrong: non-ASCII letters, a literal equals sign, a tab, blanks
  // before a line end, a run longer than one line and a line that starts with a dot.
  const std::string text = "Grüße = viele\ttabs \n" + std::string(200, 'x') + " end \n.dot line\n";
  // The last argument tells text from raw bytes: with false, line feeds become CRLF; with true, as
  // further down, the content is kept byte for byte.
  const std::string encoded = encode_body(text, TransferEncoding::QuotedPrintable, false);
  std::size_t start = 0;
  while (start < encoded.size()) {
    auto end = encoded.find("\r\n", start);
    if (end == std::string::npos) end = encoded.size();
    // The limit covers the whole encoded line, including the equals sign of a soft break.
    EXPECT_LE(end - start, 76u);
    start = end + 2;
  }
  // The text after its line breaks are converted, which is what a recipient should decode.
  std::string expected;
  for (char c : text) {
    if (c == '\n') expected += '\r';
    expected += c;
  }
  EXPECT_EQ(decode_qp(encoded), expected);
  // Attachments keep their bytes, line breaks included.
  const std::string raw = std::string(100, 'y') + "\nz\r\n";
  EXPECT_EQ(decode_qp(encode_body(raw, TransferEncoding::QuotedPrintable, true)), raw);
}

TEST(Message, EncodedWordsForSubjectsAndNames) {
  auto p = parts("Zoë Ünal <zoe@x.test>");
  // Non-ASCII letters force encoding, and the 60 letters after them make the subject too long for
  // one word, so splitting is tested too.
  p.subject = "Grüße – " + std::string(60, 'z');
  auto m = build(p);
  ASSERT_TRUE(m) << m.error();
  EXPECT_NE(m->bytes.find("Subject: =?utf-8?b?"), std::string::npos);
  EXPECT_NE(m->bytes.find("To: =?utf-8?b?"), std::string::npos);
  // Only the display name is encoded; the address stays readable between its angle brackets.
  EXPECT_NE(m->bytes.find("?= <zoe@x.test>"), std::string::npos);
  // Every header line stays within 78 characters.
  const std::string head = m->bytes.substr(0, m->bytes.find("\r\n\r\n"));
  std::size_t start = 0;
  while (start < head.size()) {
    auto end = head.find("\r\n", start);
    if (end == std::string::npos) end = head.size();
    EXPECT_LE(end - start, 78u) << head.substr(start, end - start);
    start = end + 2;
  }
  // The words decode back to the subject.
  std::string decoded;
  for (const auto& word : encoded_words(p.subject)) {
    // "=?utf-8?b?" takes 10 characters and "?=" another 2, which leaves the Base64 between them.
    // Each word is decoded alone, so each must hold complete Base64. The results are joined
    // without a separator, as a mail reader joins neighbouring words.
    decoded += *base64::decode(word.substr(10, word.size() - 12));
    // With 66 characters, a word still fits after "Subject: ": 9 + 66 = 75, within the 78 checked
    // above.
    EXPECT_LE(word.size(), 66u);
  }
  EXPECT_EQ(decoded, p.subject);
  // An ASCII subject that could pass for an encoded word is encoded too.
  EXPECT_EQ(unstructured_atoms("=?utf-8?q?x?=").front().substr(0, 10), "=?utf-8?b?");
  // Display names with specials are quoted.
  EXPECT_EQ(address_atoms({*parse_mailbox("\"Lee, Ann\" <a@x.test>")}),
            (std::vector<std::string>{"\"Lee, Ann\"", "<a@x.test>"}));
}

TEST(Message, AttachmentsNamesAndTypes) {
  auto p = parts();
  // The list mixes plain strings and Base64 content, with and without a type, and names that are
  // plain, non-ASCII, quoted and too long for one parameter.
  std::vector<config::EmailAttachment> list{
      attachment("notes.txt", "hello\n", "text/plain; charset=us-ascii", "utf8"),
      attachment("photo.jpg", "/9j/4AAQ"),
      attachment("Übersicht 2024.pdf", "JVBERi0=", "application/pdf"),
      attachment("a \"quoted\" name.txt", "x", std::nullopt, "utf8"),
      attachment(std::string(70, 'n') + ".csv", "a,b", "text/csv", "utf8"),
  };
  p.attachments = &list;
  auto m = build(p);
  ASSERT_TRUE(m) << m.error();
  const auto& b = m->bytes;
  EXPECT_NE(b.find("Content-Type: multipart/mixed; boundary=\"BOUNDARY\"\r\n"), std::string::npos);
  EXPECT_TRUE(b.ends_with("--BOUNDARY--\r\n"));
  // A given charset is kept as it is. The "utf8" of the setting tells how to read the content and
  // does not show up in the headers.
  EXPECT_EQ(headers_around(b, "notes.txt"),
            "Content-Disposition: attachment; filename=\"notes.txt\"\r\n"
            "Content-Type: text/plain; charset=us-ascii\r\n"
            "Content-Transfer-Encoding: 7bit");
  EXPECT_EQ(headers_around(b, "photo.jpg"),
            "Content-Disposition: attachment; filename=\"photo.jpg\"\r\n"
            "Content-Type: application/octet-stream\r\n"
            "Content-Transfer-Encoding: base64");
  // The marker leaves out the first letter, because the header holds it percent-encoded: "Ü" is
  // the UTF-8 bytes %C3%9C and the blank is %20. The content came in as Base64 yet leaves as 7bit,
  // unlike the photo, so the transfer encoding follows the decoded bytes and not the setting.
  EXPECT_EQ(headers_around(b, "bersicht"),
            "Content-Disposition: attachment; filename*=utf-8''%C3%9Cbersicht%202024.pdf\r\n"
            "Content-Type: application/pdf\r\n"
            "Content-Transfer-Encoding: 7bit");
  // Quotes inside an ASCII name are escaped with a backslash, and the name stays in the plain
  // `filename` form.
  EXPECT_NE(b.find("filename=\"a \\\"quoted\\\" name.txt\""), std::string::npos);
  // A long name goes in numbered RFC 2231 pieces.
  EXPECT_NE(b.find("filename*0*=utf-8''nnnn"), std::string::npos);
  EXPECT_NE(b.find("filename*1*=nnn"), std::string::npos);
  // The first part is the body.
  EXPECT_LT(b.find("Hi Bo,"), b.find("notes.txt"));
}

TEST(Message, RefusalsInOrder) {
  struct Case {
    const char* why;
    // The list is passed on its own, since the message only points to it and is linked after the
    // change is made.
    std::function<void(MessageParts&, std::vector<config::EmailAttachment>&)> change;
    std::string error;
  };
  // Some cases pin an order or a limit. The bad cc also removes the body, and the address error
  // wins, so addresses are checked first. An attachment does not make up for a blank body. One bad
  // address refuses the whole list, even between two good ones. In the Base64 case the line feed
  // is byte 10 at offset 2. "text/plain" is 10 characters long, so the carriage return after it is
  // reported at 10.
  const Case cases[] = {
      {"empty to", [](auto& p, auto&) { p.to = " , "; }, "email has no valid 'to' recipients"},
      {"bad to", [](auto& p, auto&) { p.to = "a@x.test, nodomain, b@x.test"; },
       "invalid address 'nodomain': Missing domain or user"},
      {"bad cc before body", [](auto& p, auto&) { p.cc = "x"; p.text.reset(); },
       "invalid address 'x': Missing domain or user"},
      {"bad bcc", [](auto& p, auto&) { p.bcc = "Bob <b@x.test"; },
       "invalid address 'Bob <b@x.test': Unbalanced angle bracket"},
      {"subject line break", [](auto& p, auto&) { p.subject = "Hi\r\nBcc: evil@x.test"; },
       "email subject contains a control character (line breaks are not allowed in headers)"},
      {"no body with attachments",
       [](auto& p, auto& a) { p.text = " \n"; a.push_back(attachment("a.txt", "eA==")); },
       "Email requires a non-empty html or text body"},
      {"blank file name", [](auto&, auto& a) { a.push_back(attachment("  ", "eA==")); },
       "email attachment requires a filename"},
      {"bad base64", [](auto&, auto& a) { a.push_back(attachment("a.bin", "eA\n==")); },
       "email attachment 'a.bin': invalid base64 content: Invalid symbol 10, offset 2. (use "
       "`encoding: utf8` to attach a plain string)"},
      {"encoding case", [](auto&, auto& a) { a.push_back(attachment("a.txt", "x", std::nullopt, "UTF8")); },
       "email attachment 'a.txt': unsupported encoding 'UTF8' (expected base64 or utf8)"},
      {"bad type", [](auto&, auto& a) { a.push_back(attachment("a.txt", "x", "text", "utf8")); },
       "email attachment 'a.txt': invalid content_type 'text': missing '/' after the type"},
      {"type with a line break",
       [](auto&, auto& a) { a.push_back(attachment("a.txt", "x", "text/plain\r\nX-Evil: 1", "utf8")); },
       "email attachment 'a.txt': invalid content_type 'text/plain\r\nX-Evil: 1': unexpected character at 10"},
  };
  for (const auto& c : cases) {
    auto p = parts();
    std::vector<config::EmailAttachment> list;
    c.change(p, list);
    // Left unset when a case adds no attachment, so those cases also cover a message without any
    // list.
    if (!list.empty()) p.attachments = &list;
    auto m = build(p);
    // Has to be fatal, because reading `error()` from a successful result is undefined behaviour.
    ASSERT_FALSE(m) << c.why;
    EXPECT_EQ(m.error(), c.error) << c.why;
  }
  // Surrounding blanks of Base64 content are fine; an empty list gives a single part.
  auto p = parts();
  // Blanks at both ends are trimmed before decoding, while the line feed inside the content of the
  // "bad base64" case is refused.
  std::vector<config::EmailAttachment> list{attachment("a.bin", "  eA==\n")};
  p.attachments = &list;
  EXPECT_TRUE(build(p));
  // `p.attachments` still points to the list, so this covers an empty list as distinct from no
  // list at all.
  list.clear();
  auto single = build(p);
  ASSERT_TRUE(single);
  EXPECT_EQ(single->bytes.find("multipart"), std::string::npos);
}

TEST(Message, MediaTypes) {
  // Blanks around semicolons are dropped and a trailing semicolon disappears, but inside quotes
  // both the blank and the semicolon belong to the value. Errors about parameters name the
  // parameter concerned.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"text/csv", "text/csv"},
      {" text/plain ; charset=utf-8 ; format=flowed", "text/plain; charset=utf-8; format=flowed"},
      {"application/x-thing; name=\"a b;c\"", "application/x-thing; name=\"a b;c\""},
      {"text/plain;", "text/plain"},
      {"text/", "error: invalid subtype"},
      {"/plain", "error: invalid type"},
      {"text/plain; charset", "error: missing '=' after parameter 'charset'"},
      {"text/plain; a=\"open", "error: unterminated quoted value of 'a'"},
  };
  for (const auto& [text, expected] : cases) {
    auto media = parse_media_type(text);
    std::string shown;
    if (media) {
      // The atoms are joined by single blanks alone, so the semicolons in the expected texts come
      // from the atoms themselves.
      for (const auto& atom : media->atoms()) shown += (shown.empty() ? "" : " ") + atom;
    } else {
      shown = "error: " + media.error();
    }
    EXPECT_EQ(shown, expected) << text;
  }
}

}  // namespace
}  // namespace corvane::email
