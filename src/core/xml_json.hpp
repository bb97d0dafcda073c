#pragma once
// XML as one JSON value: {root: content}. Attributes become "@name" members; an element's text
// sits under "#text" when it also has attributes or children; repeated child names become arrays
// in document order; an element with only text is that text and an empty one is null.

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace corvane::xml {

// How texts (element text and attribute values) become JSON values.
enum class XmlTexts {
  // Texts as written; an element's text counts when it holds more than ASCII white space.
  Raw,
  // Element text trimmed of Unicode white space; attribute values as written.
  Trimmed,
  // Element text and attribute values trimmed of ASCII white space and typed: digits (with an
  // optional "+") are integers, other finite decimals numbers unless they start with a "0" not
  // followed by ".", "true" and "false" booleans, anything else text.
  Typed,
};

// Builds the JSON value from the events of any XML reader. A top-level element that follows an
// earlier one replaces it.
class XmlJsonBuilder {
 public:
  explicit XmlJsonBuilder(XmlTexts texts) : texts_(texts) {}

  void start(std::string name,
             const std::vector<std::pair<std::string_view, std::string_view>>& attributes);
  // Text of the innermost open element, already resolved; text outside every element is dropped.
  void text(std::string_view resolved);
  void end();

  bool has_root() const { return has_root_; }
  boost::json::value take_root() { return std::move(root_); }

 private:
  struct Open {
    std::string name;
    boost::json::object members;
    std::string text;
  };

  XmlTexts texts_;
  std::vector<Open> stack_;
  boost::json::value root_;
  bool has_root_ = false;
};

// The typing of `XmlTexts::Typed` for one text.
boost::json::value typed_xml_text(std::string_view text);

// Reads well-formed XML with expat; its errors read "<reason> at line <l>, column <c>", and a
// document without an element "no root element".
std::expected<boost::json::value, std::string> xml_to_json(std::string_view xml, XmlTexts texts);

}  // namespace corvane::xml
