#pragma once
// The network a client address belongs to, which is what the shares of the process count by
// (the connection cap, bodies and decodes in flight, document readers, login checks, rate limits):
// an IPv4 client is its address, an IPv6 client its /64. One IPv6 host is commonly given a whole
// /64 and may take any address of it, so counted by address it would hold as many shares as it
// has addresses; a /64 is what one site or host is handed, as an IPv4 address is. The address
// itself stays what runs and logs show; only shares count by the network.

#include <string>
#include <string_view>

namespace corvane::core {

// Leading bits of an address that name its network: at most 32 for IPv4, 128 for IPv6.
struct ClientPrefixes {
  unsigned v4 = 32;
  unsigned v6 = 64;
};

// The prefixes CORVANE__CLIENT_IPV4_PREFIX_LENGTH (32) and CORVANE__CLIENT_IPV6_PREFIX_LENGTH
// (64) give now; a value that is no whole number from 1 to the address's width keeps the
// default.
ClientPrefixes client_prefixes_from_environment();
// The process's prefixes: the first reading, kept, so that a key never changes while it counts.
ClientPrefixes client_prefixes();

// The share key of `address` (white space around it ignored): an IPv4 address as dotted
// decimal, or its network "a.b.c.0/24" under a shorter prefix; an IPv6 address as its network in
// the standard compressed form, "2001:db8:1:2::/64"; an IPv4-mapped IPv6 address (::ffff:a.b.c.d)
// as its IPv4 address. A text that is no address is its own key, as written.
std::string client_network(std::string_view address, ClientPrefixes prefixes);
std::string client_network(std::string_view address);

}  // namespace corvane::core
