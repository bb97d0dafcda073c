/*
 * Converts XML text to a JSON value by letting expat call three handlers that build the tree on a
 * stack. on_start pushes a frame, on_text adds to the top frame, and on_end pops it and hands the
 * finished value to the parent, or makes it the root when no parent is left. xml_to_json owns the
 * Builder, which the handlers reach through expat's user data pointer.
 */
#include "assertions/xml_json.hpp"

#include <memory>
#include <vector>

#include <expat.h>
#include <fmt/format.h>

namespace corvane::assertions {

namespace bj = boost::json;

namespace {

struct Frame {
  std::string name;
  bj::object members;
  std::string text;
};

// The stack holds the elements still open, outermost first. The root is set when the outermost one
// closes.
struct Builder {
  std::vector<Frame> stack;
  bj::value root;
  bool has_root = false;
};

// A first child is stored plain, a second of the same name turns the member into [first, second],
// and later ones are appended. Element values are strings, objects or null, so an array found here
// means a repeated name.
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

bool blank(const std::string& s) { return s.find_first_not_of(" \t\r\n") == std::string::npos; }

void on_start(void* data, const XML_Char* name, const XML_Char** attrs) {
  auto* b = static_cast<Builder*>(data);
  Frame f;
  f.name = name;
  // expat gives names and values alternately and ends the list with a null pointer, hence the step
  // of 2.
  for (std::size_t i = 0; attrs[i]; i += 2) f.members["@" + std::string(attrs[i])] = attrs[i + 1];
  b->stack.push_back(std::move(f));
}

void on_end(void* data, const XML_Char*) {
  auto* b = static_cast<Builder*>(data);
  Frame f = std::move(b->stack.back());
  b->stack.pop_back();
  bj::value value;
  if (f.members.empty()) {
    if (!blank(f.text)) value = bj::string(f.text);
  } else {
    // Indentation between children is blank and dropped; other text is kept untrimmed.
    if (!blank(f.text)) f.members["#text"] = f.text;
    value = std::move(f.members);
  }
  if (b->stack.empty()) {
    bj::object root;
    root[f.name] = std::move(value);
    b->root = std::move(root);
    b->has_root = true;
  } else {
    add_child(b->stack.back().members, f.name, std::move(value));
  }
}

void on_text(void* data, const XML_Char* s, int len) {
  auto* b = static_cast<Builder*>(data);
  // expat may split one text over several calls and does not end it with a zero, so each piece is
  // appended by its length.
  if (!b->stack.empty()) b->stack.back().text.append(s, static_cast<std::size_t>(len));
}

}  // namespace

std::expected<bj::value, std::string> xml_to_json(std::string_view xml) {
  std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(XML_ParserCreate("UTF-8"),
                                                                      XML_ParserFree);
  if (!parser) return std::unexpected(std::string("out of memory"));
  Builder builder;
  XML_SetUserData(parser.get(), &builder);
  XML_SetElementHandler(parser.get(), on_start, on_end);
  XML_SetCharacterDataHandler(parser.get(), on_text);
  // XML_TRUE marks this as the last piece of input, which makes an unclosed element an error.
  if (XML_Parse(parser.get(), xml.data(), static_cast<int>(xml.size()), XML_TRUE) ==
      XML_STATUS_ERROR) {
    return std::unexpected(fmt::format(
        "{} at line {}, column {}", XML_ErrorString(XML_GetErrorCode(parser.get())),
        XML_GetCurrentLineNumber(parser.get()), XML_GetCurrentColumnNumber(parser.get())));
  }
  if (!builder.has_root) return std::unexpected(std::string("no root element"));
  return std::move(builder.root);
}

}  // namespace corvane::assertions
