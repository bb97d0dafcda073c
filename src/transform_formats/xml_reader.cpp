/*
 * Turns XML text into a stream of events and resolves the references inside text and attribute
 * values. next() moves one cursor over the text, skips what yields no event and hands each tag to
 * read_tag(), which keeps the stack of open element names and matches end tags against it. Names,
 * texts and attribute values are views into the input, so the input must outlive the reader and
 * its events. The two resolve functions at the end keep no state; a caller applies them to the raw
 * views, and they differ in how they treat a reference they cannot resolve.
 */
#include "transform_formats/xml_reader.hpp"

#include <charconv>
#include <optional>

#include "core/unicode_text.hpp"

namespace corvane::transform_formats {

namespace {

// Just the four white-space characters of XML; std::isspace would also accept vertical tab and
// form feed and depends on the locale.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// '<' ends a name too, so "<a<b>" gives the name "a" and then a fault at the second '<', not an
// element called "a<b".
bool is_name_end(char c) { return is_space(c) || c == '/' || c == '>' || c == '=' || c == '<'; }

// Leaves out surrogates, U+FFFE, U+FFFF and the control characters other than tab, LF and CR, so
// "&#0;" and "&#xD800;" do not resolve.
bool valid_xml_char(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// The character of a reference body ("amp", "#65", "#x41"), when it names one.
std::optional<std::string> reference_value(std::string_view body) {
  if (body == "lt") return "<";
  if (body == "gt") return ">";
  if (body == "amp") return "&";
  if (body == "apos") return "'";
  if (body == "quot") return "\"";
  if (body.size() >= 2 && body[0] == '#') {
    std::uint32_t cp = 0;
    std::string_view digits = body.substr(1);
    int base = 10;
    // Only a lower-case x selects base 16: "#x41" and "#65" both give "A", while "#X41" is read in
    // base 10 and fails at the X.
    if (!digits.empty() && digits[0] == 'x') {
      digits.remove_prefix(1);
      base = 16;
    }
    if (digits.empty()) return std::nullopt;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, base);
    // The number must use up the whole body and fit 32 bits: "#65a" stops at the a, and a longer
    // number sets ec.
    if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
    if (!valid_xml_char(cp)) return std::nullopt;
    std::string out;
    text::append_utf8(out, cp);
    return out;
  }
  return std::nullopt;
}

}  // namespace

// Counts line and column from the start of the text up to pos_, so callers first move pos_ to the
// place to be reported. Columns count bytes, not characters. The rescan costs time only when a
// read fails.
XmlFault XmlReader::fault(std::string message) const {
  std::size_t line = 1;
  std::size_t col = 1;
  for (std::size_t i = 0; i < pos_ && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
  }
  return XmlFault{false, message + " at line " + std::to_string(line) + " column " +
                             std::to_string(col)};
}

std::expected<XmlEvent, XmlFault> XmlReader::next() {
  while (pos_ < text_.size()) {
    if (text_[pos_] != '<') {
      std::size_t end = text_.find('<', pos_);
      // Text after the last tag runs to the end of the input. A comment splits text: "a<!--x-->b"
      // arrives as two Text events, "a" and "b".
      if (end == std::string_view::npos) end = text_.size();
      XmlEvent ev;
      ev.kind = XmlEvent::Kind::Text;
      ev.text = text_.substr(pos_, end - pos_);
      pos_ = end;
      return ev;
    }
    std::string_view rest = text_.substr(pos_);
    // Comments and CDATA sections must be tested before the general "<!" case below, which shares
    // their first two characters.
    if (rest.starts_with("<!--")) {
      std::size_t end = text_.find("-->", pos_ + 4);
      if (end == std::string_view::npos) return std::unexpected(fault("unclosed comment"));
      pos_ = end + 3;
      continue;
    }
    if (rest.starts_with("<![CDATA[")) {
      std::size_t end = text_.find("]]>", pos_ + 9);
      if (end == std::string_view::npos) return std::unexpected(fault("unclosed CDATA section"));
      XmlEvent ev;
      ev.kind = XmlEvent::Kind::CData;
      // 9 is the length of "<![CDATA[". For "<![CDATA[a<b]]>" at position 0, end is 12, the
      // content is the 3 characters "a<b", and reading goes on at 15.
      ev.text = text_.substr(pos_ + 9, end - pos_ - 9);
      pos_ = end + 3;
      return ev;
    }
    if (rest.starts_with("<?")) {
      std::size_t end = text_.find("?>", pos_ + 2);
      if (end == std::string_view::npos) {
        return std::unexpected(fault("unclosed processing instruction"));
      }
      pos_ = end + 2;
      continue;
    }
    if (rest.starts_with("<!")) {
      // A document type declaration, with an optional internal subset in brackets.
      std::size_t i = pos_ + 2;
      // A '>' ends the declaration only outside quotes and brackets. In <!DOCTYPE a [<!ENTITY b
      // "]>">]> the quoted "]>" is passed over, the next '>' is still inside the bracket, and the
      // last one ends it.
      int brackets = 0;
      char quote = 0;
      for (; i < text_.size(); ++i) {
        char c = text_[i];
        if (quote) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '[') {
          ++brackets;
        } else if (c == ']') {
          --brackets;
        } else if (c == '>' && brackets <= 0) {
          break;
        }
      }
      if (i >= text_.size()) return std::unexpected(fault("unclosed declaration"));
      pos_ = i + 1;
      continue;
    }
    return read_tag();
  }
  // The default event has the kind Eof; depth() then tells whether elements are still open.
  return XmlEvent{};
}

// Expects pos_ on the '<'. The scan runs on the local i, and pos_ moves past the tag on success or
// to the spot a fault should name.
std::expected<XmlEvent, XmlFault> XmlReader::read_tag() {
  const std::size_t start = pos_;
  std::size_t i = pos_ + 1;
  const bool closing = i < text_.size() && text_[i] == '/';
  if (closing) ++i;
  std::size_t name_start = i;
  while (i < text_.size() && !is_name_end(text_[i])) ++i;
  std::string_view name = text_.substr(name_start, i - name_start);
  if (name.empty()) {
    pos_ = start;
    return std::unexpected(fault("a tag without a name"));
  }
  XmlEvent ev;
  ev.name = name;
  if (closing) {
    while (i < text_.size() && is_space(text_[i])) ++i;
    if (i >= text_.size() || text_[i] != '>') {
      pos_ = i;
      return std::unexpected(fault("unclosed end tag </" + std::string(name) + ">"));
    }
    pos_ = i + 1;
    if (open_.empty()) return std::unexpected(XmlFault{false, "unbalanced closing tag"});
    if (open_.back() != name) {
      pos_ = start;
      return std::unexpected(fault("expected </" + std::string(open_.back()) + ">, found </" +
                                   std::string(name) + ">"));
    }
    // Popped only after the names matched, so the stack holds exactly the elements still open.
    open_.pop_back();
    ev.kind = XmlEvent::Kind::End;
    return ev;
  }
  while (true) {
    while (i < text_.size() && is_space(text_[i])) ++i;
    if (i >= text_.size()) {
      pos_ = i;
      return std::unexpected(fault("unclosed tag <" + std::string(name) + ">"));
    }
    if (text_[i] == '>') {
      pos_ = i + 1;
      ev.kind = XmlEvent::Kind::Start;
      open_.push_back(name);
      return ev;
    }
    if (text_[i] == '/') {
      if (i + 1 < text_.size() && text_[i + 1] == '>') {
        pos_ = i + 2;
        // An empty tag is not pushed and no End event follows it, so the caller has to close the
        // element itself.
        ev.kind = XmlEvent::Kind::Empty;
        return ev;
      }
      pos_ = i;
      return std::unexpected(fault("unexpected \"/\" in tag <" + std::string(name) + ">"));
    }
    std::size_t an = i;
    while (i < text_.size() && !is_name_end(text_[i])) ++i;
    std::string_view attr = text_.substr(an, i - an);
    pos_ = i;
    // White space, '/' and '>' were handled above, so an empty name here means a stray '=' or '<'.
    if (attr.empty()) {
      auto f = fault("unexpected character in tag <" + std::string(name) + ">");
      f.attribute = true;
      return std::unexpected(f);
    }
    while (i < text_.size() && is_space(text_[i])) ++i;
    if (i >= text_.size() || text_[i] != '=') {
      pos_ = i;
      auto f = fault("attribute " + std::string(attr) + " has no value");
      f.attribute = true;
      return std::unexpected(f);
    }
    ++i;
    while (i < text_.size() && is_space(text_[i])) ++i;
    if (i >= text_.size() || (text_[i] != '"' && text_[i] != '\'')) {
      pos_ = i;
      auto f = fault("the value of attribute " + std::string(attr) + " is not quoted");
      f.attribute = true;
      return std::unexpected(f);
    }
    char q = text_[i];
    // Only the same quote character closes the value, so "it's" may stand in double quotes.
    std::size_t vend = text_.find(q, i + 1);
    if (vend == std::string_view::npos) {
      pos_ = i;
      auto f = fault("the value of attribute " + std::string(attr) + " is not closed");
      f.attribute = true;
      return std::unexpected(f);
    }
    for (const auto& a : ev.attributes) {
      if (a.first == attr) {
        pos_ = an;
        auto f = fault("duplicate attribute " + std::string(attr));
        f.attribute = true;
        return std::unexpected(f);
      }
    }
    ev.attributes.emplace_back(attr, text_.substr(i + 1, vend - i - 1));
    i = vend + 1;
    // Without this check a="1"b="2" would pass as two attributes.
    if (i < text_.size() && !is_space(text_[i]) && text_[i] != '>' && text_[i] != '/') {
      pos_ = i;
      auto f = fault("attributes of <" + std::string(name) + "> must be separated by white space");
      f.attribute = true;
      return std::unexpected(f);
    }
  }
}

std::string resolve_xml_text(std::string_view raw) {
  std::string out;
  // A resolved reference is never longer than its written form, so this one reservation is enough.
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '\r') {
      out.push_back('\n');
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
      continue;
    }
    if (c == '&') {
      std::size_t semi = raw.find(';', i + 1);
      if (semi != std::string_view::npos) {
        // An unresolved reference falls through and only its '&' is copied; scanning goes on right
        // behind it. In "&foo &lt;" the first body is "foo &lt", which names nothing, yet the
        // later "&lt;" still becomes "<".
        if (auto v = reference_value(raw.substr(i + 1, semi - i - 1))) {
          out += *v;
          // Jumping to the semicolon keeps the result from being read again: "&amp;lt;" gives
          // "&lt;", not "<".
          i = semi;
          continue;
        }
      }
    }
    out.push_back(c);
  }
  return out;
}

std::expected<std::string, std::string> resolve_xml_attribute(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '\r') {
      // CR LF becomes one space, not two. Only literal line ends are replaced; a line feed written
      // as "&#10;" comes from reference_value and stays.
      out.push_back(' ');
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
      continue;
    }
    if (c == '\n' || c == '\t') {
      out.push_back(' ');
      continue;
    }
    if (c == '&') {
      std::size_t semi = raw.find(';', i + 1);
      if (semi == std::string_view::npos) return std::unexpected(std::string("unterminated reference"));
      std::string_view body = raw.substr(i + 1, semi - i - 1);
      auto v = reference_value(body);
      // Stricter than resolve_xml_text: a numeric reference to a character XML does not allow,
      // such as "&#0;", fails here as well.
      if (!v) return std::unexpected("unrecognized entity '" + std::string(body) + "'");
      out += *v;
      i = semi;
      continue;
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace corvane::transform_formats
