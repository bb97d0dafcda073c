#pragma once
// Where a link inside the process comes from. A listener of the process that is reached through
// another of its parts sees every client of that part as one loopback link: the broker behind the
// MQTT proxy sees the proxy's links, the proxy sees the WebSocket gateway's links of `/mqtt`. So
// the part that opens the link files, for the link's two ends, the address of the client it
// carries, and the listener looks the link up and counts that client, not the link. Only the
// process files entries, and only for sockets it holds open, so no client can name the address it
// is counted under. An entry may carry a token beside the address, something the filer took for
// the client before it opened the link (the proxy: its login's turn at the broker's checks).

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

namespace corvane::core {

// What a filer hands the listener with a link; the kinds are the filers' own.
class LinkToken {
 public:
  virtual ~LinkToken() = default;
};

// One filed link; the entry goes when this is destroyed or reset.
class LinkOrigin {
 public:
  LinkOrigin() = default;
  // The link from `near` (the end the filer holds) to `far` (the listener's end) carries
  // `client_address`, and `token` when given.
  LinkOrigin(const boost::asio::ip::tcp::endpoint& near, const boost::asio::ip::tcp::endpoint& far,
             std::string client_address, std::shared_ptr<LinkToken> token = nullptr);
  LinkOrigin(LinkOrigin&& other) noexcept;
  LinkOrigin& operator=(LinkOrigin&& other) noexcept;
  ~LinkOrigin() { reset(); }

  void reset();

 private:
  std::string link_;
};

// The link `socket` holds (its local end and its peer), filed as carrying `client_address`;
// nothing filed when the socket has no ends (closed).
LinkOrigin file_link_origin(const boost::asio::ip::tcp::socket& socket, std::string client_address,
                            std::shared_ptr<LinkToken> token = nullptr);

// The client address filed for the link whose filer's end is `near` (the listener's peer) and
// whose listener's end is `far`; nothing for a link the process did not file (a client from
// outside).
std::optional<std::string> link_origin(const boost::asio::ip::tcp::endpoint& near,
                                       const boost::asio::ip::tcp::endpoint& far);

// The same for an accepted socket: its peer is the near end, its local end the far one.
std::optional<std::string> accepted_link_origin(const boost::asio::ip::tcp::socket& socket);
// The token filed with the accepted socket's link; none when none was.
std::shared_ptr<LinkToken> accepted_link_token(const boost::asio::ip::tcp::socket& socket);

}  // namespace corvane::core
