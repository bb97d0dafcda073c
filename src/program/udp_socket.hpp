#pragma once
// The UDP metrics port: one socket bound at the configured UDP port and held for the rest of the
// process. Nothing is sent or received on it; holding it takes the port. It binds the loopback
// address unless the server's --address names one address, which it then follows: a wildcard
// --address (the default) does not open it to the network, and `cli` has no --address.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace corvane::program {

// Binds <host>:<port> (udp_bind_host of the stored arguments; the stored --udp-port, else 4119)
// once per process. Never fails toward the caller: a port that is taken or invalid gives a WARN
// event and the run goes on.
void set_udp_line_socket();

// The bound socket's port, or nothing while the slot is empty.
std::optional<std::uint16_t> udp_line_socket_port();

// The host the socket binds: the --address given to `server` when it names one address (a literal
// or a name, brackets of an IPv6 literal removed), else "127.0.0.1".
std::string udp_bind_host(const std::optional<std::string>& address);

// Binds a UDP socket to <host>:<port>, host a literal address or a name; the descriptor, or the
// error text.
std::expected<int, std::string> bind_udp(const std::string& host, std::int64_t port);

}  // namespace corvane::program
