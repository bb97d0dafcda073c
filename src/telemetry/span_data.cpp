/*
 * Keeps attribute keys unique by a linear search that runs before the limit check, so a full list
 * still accepts new values for existing keys.
 */
#include "telemetry/span_data.hpp"

namespace corvane::telemetry {

void set_attribute(std::vector<Attribute>& list, std::uint32_t& dropped, std::size_t limit,
                   std::string_view key, AttributeValue value) {
  for (auto& attribute : list) {
    if (attribute.key == key) {
      attribute.value = std::move(value);
      return;
    }
  }
  if (list.size() >= limit) {
    ++dropped;
    return;
  }
  list.push_back(Attribute{std::string(key), std::move(value)});
}

}  // namespace corvane::telemetry
