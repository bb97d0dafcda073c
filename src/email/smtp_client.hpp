#pragma once
// One SMTP session on the runtime: greeting and EHLO, STARTTLS or implicit TLS (the certificate
// checked for the server's name against the system's roots), AUTH PLAIN and LOGIN, NOOP, one
// message at a time with dot-stuffing, QUIT. Replies are read with a bound on line length and
// line count. A failed command marks the session broken; a broken session is never reused.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "email/message.hpp"

namespace corvane::email {

// A failure of the client, described as "{kind}: {detail}" ("permanent error (535): ...").
struct SmtpError {
  enum class Kind { Network, Tls, Transient, Permanent, Response, Client };
  Kind kind = Kind::Client;
  int code = 0;  // the reply code for Transient and Permanent
  std::string text;
  std::string describe() const;
};

struct SmtpReply {
  int code = 0;
  std::vector<std::string> lines;
  bool positive() const { return code >= 200 && code < 400; }
  // "{code} {lines joined by blanks}"
  std::string describe() const;
};

// The longest reply line read (without its line end) and the most lines of one reply.
inline constexpr std::size_t kMaxReplyLine = 4096;
inline constexpr std::size_t kMaxReplyLines = 256;
// The most server challenges answered during one AUTH exchange.
inline constexpr int kMaxAuthChallenges = 10;

class SmtpConnection {
 public:
  using Opened = std::expected<std::unique_ptr<SmtpConnection>, SmtpError>;

  // Reads the greeting and sends EHLO on a connected socket.
  static boost::asio::awaitable<Opened> open(boost::asio::ip::tcp::socket socket);
  // TLS from the first byte (certificate checked for `host`), then the greeting and EHLO.
  static boost::asio::awaitable<Opened> open_tls(boost::asio::ip::tcp::socket socket,
                                                 std::string host);
  ~SmtpConnection();

  // Upgrades with STARTTLS (which the server must offer) and sends EHLO again.
  boost::asio::awaitable<std::expected<void, SmtpError>> starttls(std::string host);
  // AUTH with the first of PLAIN and LOGIN that the server offers.
  boost::asio::awaitable<std::expected<void, SmtpError>> authenticate(std::string user,
                                                                      std::string pass);
  boost::asio::awaitable<std::expected<void, SmtpError>> noop();
  // MAIL FROM, RCPT TO each, DATA and the message; the final reply, positive or not.
  boost::asio::awaitable<std::expected<SmtpReply, SmtpError>> send(const Envelope& envelope,
                                                                   std::string_view bytes);
  // QUIT (unless broken), then the socket is closed.
  boost::asio::awaitable<void> close();

  bool broken() const;
  bool encrypted() const;
  bool peer_is_loopback() const;

 private:
  struct Impl;
  explicit SmtpConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::email
