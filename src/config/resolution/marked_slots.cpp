/*
 * Searches texts and JSON trees for template markers, stopping at the first hit; value_has_marker
 * recurses through arrays and objects down to text_has_marker.
 */
#include "config/resolution/marked_slots.hpp"

#include <boost/json/value.hpp>

namespace corvane::config {

bool text_has_marker(std::string_view text) {
  // Starting at 1 keeps text[i - 1] in range. In "x|a|" the first bar fails and the second
  // matches.
  for (std::size_t i = text.find('|', 1); i != std::string_view::npos; i = text.find('|', i + 1)) {
    const char c = text[i - 1];
    if (c == 'a' || c == 'e' || c == 'i') return true;
  }
  return false;
}

bool value_has_marker(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::string: return text_has_marker(value.get_string());
    case boost::json::kind::array:
      for (const auto& e : value.get_array()) {
        if (value_has_marker(e)) return true;
      }
      return false;
    case boost::json::kind::object:
      for (const auto& m : value.get_object()) {
        if (value_has_marker(m.value())) return true;
      }
      return false;
    default: return false;
  }
}

}  // namespace corvane::config
