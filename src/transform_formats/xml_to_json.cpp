// XML text to one JSON value, as the parse_xml kind stores it.

#include <boost/json/value.hpp>

#include "core/unicode_text.hpp"
#include "transform_formats/kinds.hpp"
#include "transform_formats/xml_reader.hpp"

namespace corvane::transform_formats {

namespace {

struct OpenElement {
  std::string name;
  boost::json::object attributes;
  boost::json::object children;
  std::string text;
};

std::string fault_text(const XmlFault& f) {
  return (f.attribute ? "xml attribute: " : "xml: ") + f.message;
}

std::expected<boost::json::object, std::string> collect_xml_attributes(const XmlEvent& ev) {
  boost::json::object out;
  for (const auto& [name, raw] : ev.attributes) {
    auto value = resolve_xml_attribute(raw);
    if (!value) return std::unexpected("xml attribute: " + value.error());
    out.insert_or_assign("@" + std::string(name), boost::json::string(*value));
  }
  return out;
}

void insert_xml_child(boost::json::object& children, std::string_view name,
                      boost::json::value value) {
  auto it = children.find(name);
  if (it == children.end()) {
    children.emplace(name, std::move(value));
  } else if (auto* arr = it->value().if_array()) {
    arr->push_back(std::move(value));
  } else {
    boost::json::array pair;
    pair.push_back(std::move(it->value()));
    pair.push_back(std::move(value));
    it->value() = std::move(pair);
  }
}

boost::json::value element_value(OpenElement& e) {
  boost::json::object map = std::move(e.attributes);
  for (auto& m : e.children) map.insert_or_assign(m.key(), std::move(m.value()));
  std::string_view trimmed = text::trim_unicode_whitespace(e.text);
  if (!trimmed.empty()) {
    if (map.empty()) return boost::json::string(trimmed);
    map.insert_or_assign("#text", boost::json::string(trimmed));
    return map;
  }
  if (map.empty()) return nullptr;
  return map;
}

}  // namespace

std::expected<boost::json::value, std::string> xml_to_json(std::string_view text) {
  XmlReader reader(text);
  std::vector<OpenElement> stack;
  std::optional<std::pair<std::string, boost::json::value>> root;
  auto place = [&](std::string name, boost::json::value v) {
    if (stack.empty()) {
      root.emplace(std::move(name), std::move(v));
    } else {
      insert_xml_child(stack.back().children, name, std::move(v));
    }
  };
  while (true) {
    auto ev = reader.next();
    if (!ev) return std::unexpected(fault_text(ev.error()));
    switch (ev->kind) {
      case XmlEvent::Kind::Eof:
        if (!root) return std::unexpected(std::string("xml: no root element"));
        {
          boost::json::object out;
          out.emplace(root->first, std::move(root->second));
          return out;
        }
      case XmlEvent::Kind::Start: {
        auto attrs = collect_xml_attributes(*ev);
        if (!attrs) return std::unexpected(attrs.error());
        stack.push_back(OpenElement{std::string(ev->name), std::move(*attrs), {}, {}});
        break;
      }
      case XmlEvent::Kind::Empty: {
        auto attrs = collect_xml_attributes(*ev);
        if (!attrs) return std::unexpected(attrs.error());
        boost::json::value v = nullptr;
        if (!attrs->empty()) v = std::move(*attrs);
        place(std::string(ev->name), std::move(v));
        break;
      }
      case XmlEvent::Kind::Text:
        if (!stack.empty()) stack.back().text += resolve_xml_text(ev->text);
        break;
      case XmlEvent::Kind::CData:
        if (!stack.empty()) stack.back().text += ev->text;
        break;
      case XmlEvent::Kind::End: {
        OpenElement e = std::move(stack.back());
        stack.pop_back();
        boost::json::value v = element_value(e);
        place(std::move(e.name), std::move(v));
        break;
      }
    }
  }
}

}  // namespace corvane::transform_formats
