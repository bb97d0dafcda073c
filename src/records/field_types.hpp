#pragma once
// Field types of the control-plane records beyond the configuration model's own: a UUID held as
// its 128-bit value and a UTC instant, both read from JSON strings and written back as the
// canonical texts. Including this header lets a record declare fields of either type.

#include <chrono>
#include <string>

#include <boost/json/value.hpp>

#include "config/model/record.hpp"
#include "core/uuid.hpp"

namespace corvane::records {

// An instant in UTC, to the nanosecond. Read from a date, a time and an offset from UTC (the
// offset itself is dropped); written as RFC 3339 with "Z" and only the fraction it needs.
struct UtcTime {
  std::chrono::sys_time<std::chrono::nanoseconds> at{};
  friend bool operator==(const UtcTime&, const UtcTime&) = default;
};

// The readers' fault texts: a non-string value is an invalid type expecting "a UUID string" or
// "an RFC 3339 formatted date and time string"; a UUID text that does not parse fails with
// "UUID parsing failed: " and the reason of `parse_uuid`; a date text with the reason alone.
config::Status read_uuid_field(config::Deserializer& d, Uuid& out);
config::Status read_utc_time_field(config::Deserializer& d, UtcTime& out);
std::string utc_time_text(const UtcTime& time);

}  // namespace corvane::records

namespace corvane::config {

template <>
struct ValueReader<Uuid> {
  static Status read(Deserializer& d, Uuid& out) { return records::read_uuid_field(d, out); }
};
template <>
struct ValueWriter<Uuid> {
  static WriteStatus write(Serializer& s, const Uuid& v) { return s.string(to_string(v)); }
};
template <>
struct SchemaOf<Uuid> {
  static boost::json::value schema(SchemaBuilder&) {
    return boost::json::object{{"type", "string"}, {"format", "uuid"}};
  }
};

template <>
struct ValueReader<records::UtcTime> {
  static Status read(Deserializer& d, records::UtcTime& out) {
    return records::read_utc_time_field(d, out);
  }
};
template <>
struct ValueWriter<records::UtcTime> {
  static WriteStatus write(Serializer& s, const records::UtcTime& v) {
    return s.string(records::utc_time_text(v));
  }
};
template <>
struct SchemaOf<records::UtcTime> {
  static boost::json::value schema(SchemaBuilder&) {
    return boost::json::object{{"type", "string"}, {"format", "date-time"}};
  }
};

}  // namespace corvane::config
