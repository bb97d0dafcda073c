// libFuzzer target for XML: expat's reading into JSON in its three text modes, the transforms'
// own pull reader with its entity resolution, and the transform's XML-to-JSON over it. Each
// either gives a value or fails with a message; the expat values hold UTF-8 texts.

#include <string>

#include <boost/json/value.hpp>

#include "core/unicode_text.hpp"
#include "core/xml_json.hpp"
#include "fuzz_support.hpp"
#include "transform_formats/kinds.hpp"
#include "transform_formats/xml_reader.hpp"

namespace tf = corvane::transform_formats;
using corvane::fuzz::check;

namespace {

void check_utf8(const boost::json::value& v) {
  if (const auto* s = v.if_string()) {
    check(corvane::text::is_valid_utf8({s->data(), s->size()}), "XML text is not UTF-8");
  } else if (const auto* a = v.if_array()) {
    for (const auto& e : *a) check_utf8(e);
  } else if (const auto* o = v.if_object()) {
    for (const auto& [k, e] : *o) {
      check(corvane::text::is_valid_utf8({k.data(), k.size()}), "XML name is not UTF-8");
      check_utf8(e);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = corvane::fuzz::as_text(data, size);
  using corvane::xml::XmlTexts;
  for (auto mode : {XmlTexts::Raw, XmlTexts::Trimmed, XmlTexts::Typed}) {
    auto value = corvane::xml::xml_to_json(text, mode);
    if (value) {
      check_utf8(*value);
    } else {
      check(!value.error().empty(), "empty expat error", text);
    }
  }

  tf::XmlReader reader(text);
  for (std::size_t steps = 0;; ++steps) {
    check(steps <= text.size() + 1, "XML reader does not advance", text);
    auto event = reader.next();
    if (!event) {
      check(!event.error().message.empty(), "empty XML reader error", text);
      break;
    }
    if (event->kind == tf::XmlEvent::Kind::Eof) break;
    if (event->kind == tf::XmlEvent::Kind::Text) (void)tf::resolve_xml_text(event->text);
    for (const auto& [name, raw] : event->attributes) (void)tf::resolve_xml_attribute(raw);
  }
  if (auto value = tf::xml_to_json(text); !value) {
    check(!value.error().empty(), "empty XML error", text);
  }
  return 0;
}
