#pragma once
// An outbound TCP connection to a host name or address and a port, for the connectors that speak
// their own protocol over a socket (SFTP, SMTP): the name resolved on the runtime (c-ares), each
// address tried in turn, under one time limit for the whole attempt or one per address. A run's
// connection (core/egress.hpp) tries only the addresses the egress policy lets it reach, each
// checked as it is connected to.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/reach.hpp"

namespace corvane::discovery {

struct TcpConnectFailure {
  enum class Kind { TimedOut, NoAddress, Failed, Refused };
  Kind kind = Kind::Failed;
  // The reason as the system or the resolver words it; "could not resolve to any address" when
  // the name yields no address, "connection timed out" when the limit ran out, the egress
  // policy's refusal when it refused every address.
  std::string text;
};

enum class ConnectLimit {
  Total,       // the limit covers resolution and every address tried
  PerAddress,  // each address's connect has the whole limit; resolution is not limited
};

// The connected socket, or why none could be made (the last address's failure when all fail).
boost::asio::awaitable<std::expected<boost::asio::ip::tcp::socket, TcpConnectFailure>>
connect_tcp(std::string host, std::uint16_t port, std::chrono::steady_clock::duration limit,
            ConnectLimit mode, core::Reach reach = core::Reach::Run);

}  // namespace corvane::discovery
