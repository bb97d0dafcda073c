#pragma once
// The IPv6 forms that carry an IPv4 address to an IPv4 host, for the egress tests: each form of
// one IPv4 address, as text without brackets.

#include <arpa/inet.h>

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace corvane::testing {

struct EmbeddingForm {
  std::string name;
  std::string address;
};

// Every form of `ipv4` (dotted), each in the standard text form a socket address is written in;
// none when it is no IPv4 address. A Teredo address carries two: the other one is a public
// address (192.0.2.45, server 65.54.227.120).
inline std::vector<EmbeddingForm> embedding_forms(const std::string& ipv4) {
  std::uint8_t b[4];
  if (::inet_pton(AF_INET, ipv4.c_str(), b) != 1) return {};
  const std::string high = fmt::format("{:x}", (b[0] << 8) | b[1]);
  const std::string low = fmt::format("{:x}", (b[2] << 8) | b[3]);
  const std::string inverted = fmt::format("{:x}:{:x}", ((b[0] << 8) | b[1]) ^ 0xffff,
                                           ((b[2] << 8) | b[3]) ^ 0xffff);
  return {
      {"IPv4-mapped", "::ffff:" + ipv4},
      {"IPv4-compatible", "::" + ipv4},
      {"IPv4-translated", "::ffff:0:" + ipv4},
      {"6to4", "2002:" + high + ":" + low + "::1"},
      {"NAT64", "64:ff9b::" + high + ":" + low},
      {"local-use NAT64", "64:ff9b:1::" + high + ":" + low},
      {"local-use NAT64 under a longer prefix", "64:ff9b:1:2a::" + high + ":" + low},
      {"Teredo server", "2001:0:" + high + ":" + low + ":8000:63bf:3fff:fdd2"},
      {"Teredo client", "2001:0:4136:e378:8000:63bf:" + inverted},
  };
}

}  // namespace corvane::testing
