#pragma once
// The UDP metrics port: one socket bound on every IPv4 interface at the configured UDP port and
// held for the rest of the process. Nothing is sent or received on it; holding it takes the port,
// so a second instance on the host finds it taken and warns.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace corvane::program {

// Binds 0.0.0.0:<port> (the stored --udp-port, else 4119) once per process. Never fails toward the caller: a port that is taken or invalid gives a WARN
// event and the run goes on.
void set_udp_line_socket();

// Binds a UDP socket to <host>:<port>, host a literal address or a name; the descriptor, or the
// error text.
std::expected<int, std::string> bind_udp(const std::string& host, std::int64_t port);

}  // namespace corvane::program
