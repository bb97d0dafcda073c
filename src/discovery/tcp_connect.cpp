/*
 * Opens a TCP connection by resolving a host and trying its addresses in order until one connects.
 * connect_tcp decides where the time limit applies, then hands over to connect_addresses, which
 * resolves the name, puts each endpoint to the egress check and awaits connect_one for those that
 * pass. Failures come back as values of std::expected, and the successful socket is moved up
 * through the layers to the caller, who owns it.
 */
#include "discovery/tcp_connect.hpp"

#include <optional>
#include <vector>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/egress.hpp"
#include "core/timeout.hpp"
#include "discovery/dns.hpp"

namespace corvane::discovery {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Connected = std::expected<tcp::socket, TcpConnectFailure>;

constexpr std::string_view kTimedOut = "connection timed out";

TcpConnectFailure failure(TcpConnectFailure::Kind kind, std::string text) {
  return TcpConnectFailure{kind, std::move(text)};
}

// The socket runs on the awaiting coroutine's own executor. redirect_error stores the outcome in
// ec, so a failed connect is returned as a value and does not throw past the loop that still has
// addresses to try.
asio::awaitable<std::expected<tcp::socket, boost::system::error_code>> connect_one(
    tcp::endpoint endpoint) {
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  boost::system::error_code ec;
  co_await socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(ec);
  co_return std::move(socket);
}

// An empty per_address means no limit is applied in here; the caller is then expected to put one
// around the whole call.
asio::awaitable<Connected> connect_addresses(std::string host, std::uint16_t port,
                                             std::optional<std::chrono::steady_clock::duration>
                                                 per_address,
                                             core::Reach reach) {
  auto resolve = resolve_host(std::move(host), ResolverOptions{});
  auto addresses = co_await std::move(resolve);
  if (!addresses) co_return std::unexpected(failure(TcpConnectFailure::Kind::Failed, addresses.error()));
  // Kept apart because a failed attempt outranks a refusal: with one address refused and the next
  // one failing to connect, the connect error is reported. The first refusal is returned when no
  // address was attempted.
  std::optional<TcpConnectFailure> last;
  std::optional<TcpConnectFailure> refused;
  for (const auto& text : *addresses) {
    boost::system::error_code parse_error;
    auto address = asio::ip::make_address(text, parse_error);
    // Text that is no IP address leaves no trace, so a list made up of such entries ends as
    // NoAddress.
    if (parse_error) continue;
    tcp::endpoint endpoint(address, port);
    // The endpoint checked is the one connected to: no name is looked up again.
    if (auto refusal = core::egress_refusal(endpoint.data(), endpoint.size(), reach)) {
      if (!refused) refused = failure(TcpConnectFailure::Kind::Refused, std::move(*refusal));
      continue;
    }
    if (per_address) {
      auto op = core::with_timeout(connect_one(endpoint), *per_address);
      auto timed = co_await std::move(op);
      if (!timed) {
        last = failure(TcpConnectFailure::Kind::TimedOut, std::string(kTimedOut));
        continue;
      }
      // Two layers: the outer expected says whether the time ran out, the inner one whether the
      // connect worked, hence the double dereference.
      if (*timed) co_return std::move(**timed);
      last = failure(TcpConnectFailure::Kind::Failed, timed->error().message());
      continue;
    }
    auto op = connect_one(endpoint);
    auto connected = co_await std::move(op);
    if (connected) co_return std::move(*connected);
    last = failure(TcpConnectFailure::Kind::Failed, connected.error().message());
  }
  if (!last && refused) co_return std::unexpected(std::move(*refused));
  if (!last) {
    co_return std::unexpected(
        failure(TcpConnectFailure::Kind::NoAddress, "could not resolve to any address"));
  }
  co_return std::unexpected(std::move(*last));
}

}  // namespace

asio::awaitable<Connected> connect_tcp(std::string host, std::uint16_t port,
                                       std::chrono::steady_clock::duration limit,
                                       ConnectLimit mode, core::Reach reach) {
  if (mode == ConnectLimit::PerAddress) {
    auto op = connect_addresses(std::move(host), port, limit, reach);
    co_return co_await std::move(op);
  }
  // One timeout around the whole call makes a slow lookup use up time the connects would have had.
  auto op = core::with_timeout(connect_addresses(std::move(host), port, std::nullopt, reach),
                               limit);
  auto timed = co_await std::move(op);
  if (!timed) {
    co_return std::unexpected(
        failure(TcpConnectFailure::Kind::TimedOut, std::string(kTimedOut)));
  }
  co_return std::move(*timed);
}

}  // namespace corvane::discovery
