/*
 * Turns a host into addresses that passed the egress check: a numeric host is checked directly, a
 * name goes through the resolving check.
 */
#include "postgres/egress_addresses.hpp"

#include <arpa/inet.h>

#include "core/egress.hpp"

namespace corvane::postgres {

namespace {

std::string unbracketed(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return std::string(host);
}

}  // namespace

bool is_numeric_address(std::string_view host) {
  const std::string bare = unbracketed(host);
  unsigned char bytes[16];
  // inet_pton accepts no zone, so "fe80::1%eth0" is tested as "fe80::1"; 16 bytes hold either
  // family.
  return ::inet_pton(AF_INET, bare.c_str(), bytes) == 1 ||
         ::inet_pton(AF_INET6, bare.substr(0, bare.find('%')).c_str(), bytes) == 1;
}

std::expected<std::vector<std::string>, std::string> reachable_addresses(std::string_view host,
                                                                        std::uint16_t port,
                                                                        core::Reach reach) {
  if (!is_numeric_address(host)) return core::resolve_for_egress(host, port, reach);
  std::string bare = unbracketed(host);
  if (auto refused = core::egress_refusal(bare, port, reach)) return std::unexpected(*refused);
  // The address is returned without brackets but with its zone, which a link-local connection
  // needs.
  return std::vector<std::string>{std::move(bare)};
}

}  // namespace corvane::postgres
