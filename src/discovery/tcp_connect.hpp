#pragma once
// An outbound TCP connection to a host name or address and a port, for the connectors that speak
// their own protocol over a socket (SFTP, SMTP): the name resolved on the runtime (c-ares), each
// address tried in turn, under one time limit for the whole attempt or one per address.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace corvane::discovery {

struct TcpConnectFailure {
  enum class Kind { TimedOut, NoAddress, Failed };
  Kind kind = Kind::Failed;
  // The reason as the system or the resolver words it; "could not resolve to any address" when
  // the name yields no address, "connection timed out" when the limit ran out.
  std::string text;
};

enum class ConnectLimit {
  Total,       // the limit covers resolution and every address tried
  PerAddress,  // each address's connect has the whole limit; resolution is not limited
};

// The connected socket, or why none could be made (the last address's failure when all fail).
boost::asio::awaitable<std::expected<boost::asio::ip::tcp::socket, TcpConnectFailure>>
connect_tcp(std::string host, std::uint16_t port, std::chrono::steady_clock::duration limit,
            ConnectLimit mode);

}  // namespace corvane::discovery
