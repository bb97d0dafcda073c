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

bool wants_raw_body(const Interface& interface) {
  switch (interface.uses_raw_body) {
    case RawBodyUse::Yes: return true;
    case RawBodyUse::No: return false;
    case RawBodyUse::Unknown: break;
  }
  std::string text;
  if (!serialize_interface_to_json(interface, text)) return false;
  return text.find("raw_body") != std::string::npos;
}

}  // namespace corvane::config
