#pragma once
// A small non-validating pull reader of XML: tags, attributes, text, CDATA; comments, processing
// instructions and the document type declaration are skipped. It checks that end tags match
// their start tags. References are left in the text for the caller to resolve.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::transform_formats {

struct XmlEvent {
  enum class Kind { Start, Empty, End, Text, CData, Eof };
  Kind kind = Kind::Eof;
  std::string_view name;  // Start, Empty, End
  // Attribute names and values as written, values without their quotes (Start, Empty).
  std::vector<std::pair<std::string_view, std::string_view>> attributes;
  std::string_view text;  // Text (raw), CData (content)
};

struct XmlFault {
  bool attribute = false;  // the fault lies in an attribute of a tag
  std::string message;
};

class XmlReader {
 public:
  explicit XmlReader(std::string_view text) : text_(text) {}
  std::expected<XmlEvent, XmlFault> next();
  std::size_t depth() const { return open_.size(); }

 private:
  std::expected<XmlEvent, XmlFault> read_tag();
  XmlFault fault(std::string message) const;

  std::string_view text_;
  std::size_t pos_ = 0;
  std::vector<std::string_view> open_;
};

// Resolves the five predefined entities and character references; any other reference stays as
// written. Line ends (CR LF, lone CR) become LF.
std::string resolve_xml_text(std::string_view raw);

// Attribute-value normalisation: white-space characters become spaces, references resolved; an
// undeclared entity fails with its description.
std::expected<std::string, std::string> resolve_xml_attribute(std::string_view raw);

}  // namespace corvane::transform_formats
