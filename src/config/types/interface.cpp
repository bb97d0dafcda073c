#include "config/types/interface.hpp"

#include "config/writing/serializer.hpp"

namespace corvane::config {
namespace {

// The assertion block in the interface's JSON form: every field that is set, in declaration order,
// and the status on success always, as null when it is not set.
WriteStatus write_assert(Serializer& s, const Assert& block) {
  if (auto st = s.begin_map(); !st) return st;
  for (const auto& field : Assert::record_info().fields) {
    const bool absent = field.is_absent(&block);
    if (absent && field.key != "http_code_on_success") continue;
    if (auto st = s.key(field.key); !st) return st;
    if (auto st = absent ? s.null() : field.write(&block, s); !st) return st;
  }
  return s.end_map();
}

}  // namespace

CORVANE_RECORD_INFO(Interface, INTERFACE_FIELDS)

WriteStatus serialize_interface_to_json(const Interface& interface, std::string& out) {
  JsonTextSerializer s;
  if (auto st = s.begin_map(); !st) return st;
  for (const auto& field : Interface::record_info().fields) {
    const bool absent = field.is_absent(&interface);
    if (absent && field.presence == Presence::Omitted) continue;
    if (auto st = s.key(field.key); !st) return st;
    WriteStatus st = absent                  ? s.null()
                     : field.key == "assert" ? write_assert(s, *interface.assert_)
                                             : field.write(&interface, s);
    if (!st) return st;
  }
  if (auto st = s.end_map(); !st) return st;
  out += s.take();
  return {};
}

}  // namespace corvane::config
