#include "core/time_zone_names.hpp"

#include <exception>

#include <date/tz.h>

namespace corvane::time_zone {

bool is_known_name(std::string_view name) {
  // The system's zoneinfo directory also holds "localtime", a link to the host's own zone that
  // is no name of the database.
  if (name.empty() || name == "localtime") return false;
  try {
    return date::locate_zone(name) != nullptr;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace corvane::time_zone
