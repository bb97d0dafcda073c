#pragma once
// The date-time formatting that script contexts get as two natives: styled text from ICU's locale
// data, and typed parts assembled for explicit component options. Zones, offsets and their
// abbreviations come from the date/tz database the rest of the program uses, so scripts and
// templates agree on every zone. Both are pure functions of their four arguments.

#include <string>
#include <string_view>

namespace corvane::script {

// `locale`: a BCP 47 tag as the script gave it; `options`: the JSON text of its options object;
// `epoch_ms`: milliseconds since the Unix epoch; `zone`: a zone name of the database.

// The locale's idiomatic rendering of the instant for the style options (`dateStyle`,
// `timeStyle`, `cxDefault`) or the default, or "" when no formatter can be built.
std::string intl_format(std::string_view locale, std::string_view options, double epoch_ms,
                        std::string_view zone);

// The compact JSON text of the list of {type, value} parts for the component options.
std::string intl_parts(std::string_view locale, std::string_view options, double epoch_ms,
                       std::string_view zone);

}  // namespace corvane::script
