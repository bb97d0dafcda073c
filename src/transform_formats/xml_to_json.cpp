// XML text to one JSON value, as the parse_xml kind stores it. Our own reader is lenient where
// expat is not (references it does not know stay as written), and the shared builder shapes the
// value.

#include <boost/json/value.hpp>

#include "core/xml_json.hpp"
#include "transform_formats/kinds.hpp"
#include "transform_formats/xml_reader.hpp"

namespace corvane::transform_formats {

namespace {

std::string fault_text(const XmlFault& f) {
  return (f.attribute ? "xml attribute: " : "xml: ") + f.message;
}

// Starts the element of a start or empty tag, its attribute values resolved.
std::expected<void, std::string> start_element(xml::XmlJsonBuilder& builder, const XmlEvent& ev) {
  std::vector<std::string> values;
  values.reserve(ev.attributes.size());
  for (const auto& attribute : ev.attributes) {
    auto value = resolve_xml_attribute(attribute.second);
    if (!value) return std::unexpected("xml attribute: " + value.error());
    values.push_back(std::move(*value));
  }
  std::vector<std::pair<std::string_view, std::string_view>> attributes;
  attributes.reserve(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    attributes.emplace_back(ev.attributes[i].first, values[i]);
  }
  builder.start(std::string(ev.name), attributes);
  return {};
}

}  // namespace

std::expected<boost::json::value, std::string> xml_to_json(std::string_view text) {
  XmlReader reader(text);
  xml::XmlJsonBuilder builder(xml::XmlTexts::Trimmed);
  while (true) {
    auto ev = reader.next();
    if (!ev) return std::unexpected(fault_text(ev.error()));
    switch (ev->kind) {
      case XmlEvent::Kind::Eof:
        if (!builder.has_root()) return std::unexpected(std::string("xml: no root element"));
        return builder.take_root();
      case XmlEvent::Kind::Start:
      case XmlEvent::Kind::Empty: {
        auto started = start_element(builder, *ev);
        if (!started) return std::unexpected(started.error());
        if (ev->kind == XmlEvent::Kind::Empty) builder.end();
        break;
      }
      case XmlEvent::Kind::Text:
        builder.text(resolve_xml_text(ev->text));
        break;
      case XmlEvent::Kind::CData:
        builder.text(ev->text);
        break;
      case XmlEvent::Kind::End:
        builder.end();
        break;
    }
  }
}

}  // namespace corvane::transform_formats
