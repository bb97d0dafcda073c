/*
 * Converts an XML document to a JSON value in one pass. Expat calls the handlers, which forward to
 * a builder passed as user data. The builder keeps a stack of open elements: a start pushes, text
 * collects on the top entry, and an end pops it and folds its value into the parent, or into the
 * root once the stack is empty. Starts and ends must therefore come in matching pairs.
 */
#include "core/xml_json.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>

#include <expat.h>
#include <fmt/format.h>

#include "core/unicode_text.hpp"

namespace corvane::xml {

namespace bj = boost::json;

namespace {

bool all_digits(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t)
    if (c < '0' || c > '9') return false;
  return true;
}

// The first child of a name is stored plainly and a repeat turns it into a list: b elements
// holding 1 and then 2 give [1,2] when typed. Element values are never arrays themselves, so an
// array found here is a list of repeats.
void add_child(bj::object& members, const std::string& name, bj::value value) {
  if (auto* existing = members.if_contains(name)) {
    if (!existing->is_array()) {
      bj::array list;
      list.push_back(std::move(*existing));
      *existing = std::move(list);
    }
    existing->get_array().push_back(std::move(value));
  } else {
    members[name] = std::move(value);
  }
}

}  // namespace

bj::value typed_xml_text(std::string_view raw) {
  const auto t = text::trim_ascii_whitespace(raw);
  std::string_view digits = t;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // A minus sign does not pass this test, so "-5" is read further down as a double. Digits too
  // large for 64 bits also fall through to there.
  if (all_digits(digits)) {
    std::uint64_t u = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u);
    if (ec == std::errc() && p == digits.data() + digits.size()) {
      if (u <= static_cast<std::uint64_t>(INT64_MAX))
        return bj::value(static_cast<std::int64_t>(u));
      return bj::value(u);
    }
  }
  // Keeps "00.5" and "0e5" as strings while "0.5" becomes a number. Plain digits such as "0" were
  // already taken above.
  const bool leading_zero = !t.empty() && t.front() == '0' && (t.size() < 2 || t[1] != '.');
  if (!leading_zero && !t.empty()) {
    std::string_view f = t;
    if (f.front() == '+') f.remove_prefix(1);
    bool shape = !f.empty();
    // from_chars would also accept words such as "inf" and "nan"; restricting the characters first
    // leaves them as strings.
    for (char c : f)
      if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E'))
        shape = false;
    double d = 0;
    if (shape) {
      auto [p, ec] = std::from_chars(f.data(), f.data() + f.size(), d);
      if (ec == std::errc() && p == f.data() + f.size() && std::isfinite(d)) return bj::value(d);
    }
  }
  if (t == "true") return bj::value(true);
  if (t == "false") return bj::value(false);
  return bj::value(bj::string(t));
}

void XmlJsonBuilder::start(
    std::string name, const std::vector<std::pair<std::string_view, std::string_view>>& attributes) {
  Open open;
  open.name = std::move(name);
  for (const auto& [key, value] : attributes) {
    open.members.insert_or_assign("@" + std::string(key), texts_ == XmlTexts::Typed
                                                              ? typed_xml_text(value)
                                                              : bj::value(bj::string(value)));
  }
  stack_.push_back(std::move(open));
}

void XmlJsonBuilder::text(std::string_view resolved) {
  if (!stack_.empty()) stack_.back().text.append(resolved);
}

void XmlJsonBuilder::end() {
  Open open = std::move(stack_.back());
  stack_.pop_back();
  // Stays unset for blank text, so indentation between child elements adds no "#text" member.
  std::optional<bj::value> text;
  if (texts_ == XmlTexts::Trimmed) {
    const auto trimmed = text::trim_unicode_whitespace(open.text);
    if (!trimmed.empty()) text = bj::string(trimmed);
  } else if (!text::trim_ascii_whitespace(open.text).empty()) {
    text = texts_ == XmlTexts::Typed ? typed_xml_text(open.text) : bj::value(bj::string(open.text));
  }
  // An element with neither members nor text keeps this default and becomes null.
  bj::value value;
  if (open.members.empty()) {
    if (text) value = std::move(*text);
  } else {
    // XML names cannot begin with "#" or "@", so this key and the attribute keys never collide
    // with a child. Text around children is joined: x, an empty b, then y gives b null and "#text"
    // "xy".
    if (text) open.members.insert_or_assign("#text", std::move(*text));
    value = std::move(open.members);
  }
  if (stack_.empty()) {
    bj::object root;
    root[open.name] = std::move(value);
    root_ = std::move(root);
    has_root_ = true;
  } else {
    add_child(stack_.back().members, open.name, std::move(value));
  }
}

namespace {

void on_start(void* data, const XML_Char* name, const XML_Char** attrs) {
  std::vector<std::pair<std::string_view, std::string_view>> attributes;
  // Expat passes names and values alternately, ended by a null pointer. The views are only needed
  // during the call, since start() copies what it keeps.
  for (std::size_t i = 0; attrs[i]; i += 2) attributes.emplace_back(attrs[i], attrs[i + 1]);
  static_cast<XmlJsonBuilder*>(data)->start(name, attributes);
}

void on_end(void* data, const XML_Char*) { static_cast<XmlJsonBuilder*>(data)->end(); }

// The characters are not null-terminated, so len is needed, and one run of text may arrive in
// several calls, which is why the builder appends.
void on_text(void* data, const XML_Char* s, int len) {
  static_cast<XmlJsonBuilder*>(data)->text(std::string_view(s, static_cast<std::size_t>(len)));
}

}  // namespace

std::expected<bj::value, std::string> xml_to_json(std::string_view xml, XmlTexts texts) {
  std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(XML_ParserCreate("UTF-8"),
                                                                      XML_ParserFree);
  if (!parser) return std::unexpected(std::string("out of memory"));
  XmlJsonBuilder builder(texts);
  XML_SetUserData(parser.get(), &builder);
  XML_SetElementHandler(parser.get(), on_start, on_end);
  XML_SetCharacterDataHandler(parser.get(), on_text);
  // XML_TRUE marks this as the final piece, so a document that breaks off early is reported as an
  // error here.
  if (XML_Parse(parser.get(), xml.data(), static_cast<int>(xml.size()), XML_TRUE) ==
      XML_STATUS_ERROR) {
    return std::unexpected(fmt::format(
        "{} at line {}, column {}", XML_ErrorString(XML_GetErrorCode(parser.get())),
        XML_GetCurrentLineNumber(parser.get()), XML_GetCurrentColumnNumber(parser.get())));
  }
  if (!builder.has_root()) return std::unexpected(std::string("no root element"));
  return builder.take_root();
}

}  // namespace corvane::xml
