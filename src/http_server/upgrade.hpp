#pragma once
// A request that takes its connection over (a WebSocket upgrade). The route answers with a
// `ConnectionUpgrade` in place of a response; the listener then stops serving HTTP on the
// connection and hands over the socket, the bytes it read past the request and the request as
// parsed. The taker owns the connection from then on, and with it `count`: the listener counts the
// connection as open until the last copy of `count` is gone, so a taker whose connection outlives
// its coroutine keeps it beside the connection. Includes the wire library: only for the listener
// and the libraries that take connections over.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace corvane::http_server {

struct UpgradedConnection {
  boost::asio::ip::tcp::socket socket;
  boost::beast::flat_buffer buffer;  // bytes read past the request
  boost::beast::http::request<boost::beast::http::string_body> request;
  std::shared_ptr<void> count;  // the connection's place under the listener's cap
  // The client address that place counts under: the peer's, or behind a trusted proxy the
  // client it forwarded. Whatever counts the connection's client further goes by it.
  std::string address;
  // That address's share of the cap (ConnectionShares), for IdleUpgrades::enlist.
  std::uint64_t share = 0;
  // One more place under the cap, for a descriptor the taker opens for the connection (a link of
  // its own): taken as a new connection of `address` takes one, so at the cap another connection
  // may give way for it; none when there is no room. Held until the last copy goes. Empty where
  // no cap counts the connection.
  std::function<std::shared_ptr<void>()> another_place;
};

struct ConnectionUpgrade {
  std::function<boost::asio::awaitable<void>(UpgradedConnection connection)> take;
};

}  // namespace corvane::http_server
