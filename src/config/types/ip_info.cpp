/*
 * Converts the caller's address information between its record and the JSON value stored with a
 * suspended run, with one field list governing both directions.
 */
#include "config/types/ip_info.hpp"

#include <boost/json/value.hpp>

#include "config/reading/json_value_deserializer.hpp"
#include "config/writing/text.hpp"

namespace corvane::config {

// Keys beside the six are passed over, whatever their value.
CORVANE_RECORD_INFO(IpInfo, IP_INFO_FIELDS, .skip_unknown())

std::expected<std::optional<IpInfo>, std::string> read_ip_info(const boost::json::value& value) {
  JsonValueDeserializer d(value);
  // Reading into an optional is what lets a stored null succeed with no address information; a
  // result without a value is therefore not an error.
  std::optional<IpInfo> out;
  // Only the message of the read error is passed on; whatever else the error holds is dropped
  // here.
  if (auto st = read_value(d, out); !st) return std::unexpected(std::move(st.error().message));
  return out;
}

boost::json::value write_ip_info(const IpInfo& info) { return to_json_value(info); }

}  // namespace corvane::config
