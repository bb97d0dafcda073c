#pragma once
// One member of a discovered service, the same record whatever backend found it.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/json/object.hpp>

namespace corvane::discovery {

struct DiscoveredMember {
  std::string name;
  std::string address;  // an IP address or host name, never with a port
  std::optional<std::string> namespace_;
  std::optional<std::string> node;
  std::optional<std::string> image;
  std::optional<boost::json::object> labels;
  std::string source;  // "dns", "kubernetes", "docker" or "static"
  std::optional<std::uint16_t> port;
  std::optional<bool> ready;

  bool operator==(const DiscoveredMember&) const = default;
};

}  // namespace corvane::discovery
