#include "config/types/interface.hpp"

#include "config/writing/serializer.hpp"

namespace corvane::config {

CORVANE_RECORD_INFO(Interface, INTERFACE_FIELDS)

WriteStatus serialize_interface_to_json(const Interface& interface, std::string& out) {
  JsonTextSerializer s;
  if (auto st = s.begin_map(); !st) return st;
  for (const auto& field : Interface::record_info().fields) {
    const bool absent = field.is_absent(&interface);
    if (absent && field.presence == Presence::Omitted) continue;
    if (auto st = s.key(field.key); !st) return st;
    if (auto st = absent ? s.null() : field.write(&interface, s); !st) return st;
  }
  if (auto st = s.end_map(); !st) return st;
  out += s.take();
  return {};
}

}  // namespace corvane::config
