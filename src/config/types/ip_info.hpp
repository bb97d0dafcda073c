#pragma once
// The address information of the caller of one request, as a suspended run stores it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/fwd.hpp>

#include "config/model/record.hpp"

namespace corvane::config {

#define IP_INFO_FIELDS(F)                                                                          \
  F(std::string, client, )                                                                         \
  F(std::string, socket, )                                                                         \
  F(std::vector<std::string>, forwarded_chain, )                                                   \
  F(std::optional<std::string>, real_ip, )                                                         \
  F(std::optional<std::string>, country, .omit_when_absent().none_when_short())                    \
  F(std::optional<std::uint32_t>, asn, .omit_when_absent().none_when_short())
struct IpInfo {
  CORVANE_RECORD_FIELDS(IP_INFO_FIELDS)
  bool operator==(const IpInfo&) const = default;
};

// Reads the `ip` entry of a stored run input: null gives none, an object is read by key (other
// keys passed over), an array by position.
std::expected<std::optional<IpInfo>, std::string> read_ip_info(const boost::json::value& value);

// The stored form: `client`, `socket`, `forwarded_chain`, `real_ip` (null when none) always, then
// `country` and `asn` only when set.
boost::json::value write_ip_info(const IpInfo& info);

}  // namespace corvane::config
