#pragma once
// Delivery over pooled SMTP connections. Each owner's distinct `smtp` setting has one pool in a
// process-wide registry; a pool keeps up to 16 idle connections, oldest first, reuses one after a
// NOOP when it has been idle less than 60 seconds, and never takes back a connection that failed.
// The registry's idle connections are bounded: 256 in all, of which one owner keeps at most 32
// (a self-hosted node, the one owner of its process, may keep all 256); a connection past its
// owner's share is closed after its message. Every use of the registry closes the connections
// idle for 60 seconds and lets go of the pools left with nothing idle and nobody sending. No lock
// is held across network I/O.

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
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/types/email_smtp.hpp"
#include "core/owner.hpp"
#include "core/owner_limit.hpp"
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

// The idle connections of the registry: in all, and of any one owner.
inline constexpr std::size_t kSmtpIdleConnections = 256;
inline constexpr std::size_t kSmtpIdlePerOwner = 32;

class SmtpPool {
 public:
  explicit SmtpPool(SmtpEndpoint endpoint, SmtpPoolSettings settings = {});
  // A pool whose idle connections each take one of the owner's `places`.
  SmtpPool(SmtpEndpoint endpoint, SmtpPoolSettings settings, Owner owner,
           std::shared_ptr<core::OwnerLimit> places);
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
  // Keeps the connection idle unless the pool, or its owner's share of idle places, is full; a
  // connection it does not keep comes back.
  std::unique_ptr<SmtpConnection> put_idle(std::unique_ptr<SmtpConnection> connection);
  // Takes out the connections idle for the idle limit or longer at `now`, for the caller to close.
  std::vector<std::unique_ptr<SmtpConnection>> take_stale(std::chrono::steady_clock::time_point now);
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
  std::optional<Owner> owner_;
  std::shared_ptr<core::OwnerLimit> places_;
  mutable std::mutex mutex_;
  std::deque<Idle> idle_;
  std::uint64_t opened_ = 0;
  std::uint64_t reused_ = 0;
};

// The owner's pool registered under `key`, made from `endpoint` on first use (a later endpoint is
// ignored); another owner's pool of the same key is another pool.
std::shared_ptr<SmtpPool> get_smtp_pool(SmtpEndpoint endpoint, const std::string& key,
                                        const Owner& owner);

// What every use of the registry does first, as at `now`: closes the idle connections past their
// limit and lets go of the pools left with nothing idle and nobody using them. The pools left.
std::size_t sweep_smtp_pools(std::chrono::steady_clock::time_point now);

// Idle connections of the registry's pools kept for the owner.
std::size_t smtp_idle_connections(const Owner& owner);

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
