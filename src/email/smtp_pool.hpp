#pragma once
// Delivery over pooled SMTP connections. Each distinct `smtp` setting has one pool in a
// process-wide registry; a pool keeps up to 16 idle connections, oldest first, reuses one after a
// NOOP when it has been idle less than 60 seconds, and never takes back a connection that failed.
// No lock is held across network I/O.

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "config/types/email_smtp.hpp"
#include "email/message.hpp"

namespace corvane::email {

class SmtpConnection;

enum class TlsMode { Plain, StartTls, ImplicitTls };

struct SmtpEndpoint {
  std::string host;
  std::string user;
  std::string pass;
  std::uint16_t port = 587;
  TlsMode security = TlsMode::StartTls;
};

// Where and how to connect: `tls` false is plain (port 25 by default); port 465 with `tls` absent
// or true is implicit TLS; port 25 with `tls` absent is plain; anything else is STARTTLS (port
// 587 by default).
SmtpEndpoint smtp_endpoint(const config::EmailSmtp& smtp);

// server|port-or-0|tls|user|SipHash-1-3 of the password (zero keys, over the bytes and 0xFF) in
// lower-case hexadecimal. The password itself is never part of the key.
std::string smtp_pool_key(const config::EmailSmtp& smtp);

// The login name and password; none when both are empty.
std::optional<std::pair<std::string, std::string>> smtp_credentials(const SmtpEndpoint& endpoint);

struct SmtpPoolSettings {
  std::size_t max_idle = 16;
  std::chrono::steady_clock::duration idle_limit = std::chrono::seconds(60);
};

class SmtpPool {
 public:
  explicit SmtpPool(SmtpEndpoint endpoint, SmtpPoolSettings settings = {});
  ~SmtpPool();
  SmtpPool(const SmtpPool&) = delete;
  SmtpPool& operator=(const SmtpPool&) = delete;

  const SmtpEndpoint& endpoint() const { return endpoint_; }
  std::size_t idle_count() const;
  // Connections opened and idle connections reused since the pool was made.
  std::uint64_t opened() const;
  std::uint64_t reused() const;

  // The oldest idle connection with the time it was put back, if any.
  std::optional<std::pair<std::unique_ptr<SmtpConnection>, std::chrono::steady_clock::time_point>>
  take_idle();
  // Keeps the connection idle unless the pool is full; a connection it does not keep comes back.
  std::unique_ptr<SmtpConnection> put_idle(std::unique_ptr<SmtpConnection> connection);
  const SmtpPoolSettings& settings() const { return settings_; }
  void count_opened();
  void count_reused();

 private:
  struct Idle {
    std::unique_ptr<SmtpConnection> connection;
    std::chrono::steady_clock::time_point since;
  };
  SmtpEndpoint endpoint_;
  SmtpPoolSettings settings_;
  mutable std::mutex mutex_;
  std::deque<Idle> idle_;
  std::uint64_t opened_ = 0;
  std::uint64_t reused_ = 0;
};

// The pool registered under `key`, made from `endpoint` on first use (a later endpoint is ignored).
std::shared_ptr<SmtpPool> get_smtp_pool(SmtpEndpoint endpoint, const std::string& key);

// A new connection to the endpoint: TCP (10 s), greeting, EHLO, STARTTLS or implicit TLS as the
// endpoint says, AUTH when credentials are set (only over TLS, or to a loopback peer).
boost::asio::awaitable<std::expected<std::unique_ptr<SmtpConnection>, std::string>> connect_smtp(
    const SmtpEndpoint& endpoint);

// Sends one message over a pooled connection (an idle one after a positive NOOP, else a new
// one). Fails with the client's description, "smtp rejected the message: {reply}" or a connect
// failure; a connection that saw any failure is closed, never pooled.
boost::asio::awaitable<std::expected<void, std::string>> send_smtp_message(
    SmtpPool& pool, const Envelope& envelope, std::string_view bytes);

}  // namespace corvane::email
