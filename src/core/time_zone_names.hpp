#pragma once
// Names of the IANA time-zone database that the system carries (the tzdata under
// /usr/share/zoneinfo): schedules name the zone their cron expression is read in.

#include <string_view>

namespace corvane::time_zone {

// True when `name` is, exactly and case-sensitively, a zone or link name of the database
// ("UTC", "America/New_York", "US/Eastern"); false for anything else, also when the database
// cannot be read.
bool is_known_name(std::string_view name);

}  // namespace corvane::time_zone
