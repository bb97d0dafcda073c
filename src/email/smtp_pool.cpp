/*
 * Delivers messages over SMTP connections that stay open between sends. A caller derives an
 * endpoint and a key from its setting, gets the owner's pool from get_smtp_pool and hands it to
 * send_smtp_message, which checks out a connection, sends, and offers the connection back after a
 * positive reply. The sweep takes the registry's mutex before a pool's; pool methods do not touch
 * the registry, so that order cannot reverse. A connection in use belongs to its sender alone,
 * because taking it removes it from the queue. A pool that counts against an owner's limit holds
 * as many places as it has idle connections.
 */
#include "email/smtp_pool.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <unordered_map>

#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "discovery/tcp_connect.hpp"
#include "email/smtp_client.hpp"

// GCC 12 reports the destruction of a coroutine frame's locals as a delete of a non-heap pointer;
// the frame is allocated and freed by the coroutine machinery itself.
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"

namespace corvane::email {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Connected = std::expected<std::unique_ptr<SmtpConnection>, std::string>;

constexpr auto kConnectLimit = std::chrono::seconds(10);

// SipHash-1-3 with both keys zero over `bytes`, through OpenSSL's SipHash MAC.
std::uint64_t siphash13(std::string_view bytes) {
  unsigned char key[16] = {};
  unsigned char out[8] = {};
  std::size_t out_length = 0;
  // The parameter array stores the addresses of these variables, so they must stay alive until
  // EVP_MAC_init has read them.
  unsigned int size = 8, c_rounds = 1, d_rounds = 3;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_SIZE, &size),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
      OSSL_PARAM_construct_end(),
  };
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  EVP_MAC_CTX* ctx = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
  // Each step runs only if the one before it succeeded. The two frees below run either way, since
  // OpenSSL's free functions accept null.
  const bool ok = ctx != nullptr && EVP_MAC_init(ctx, key, sizeof key, params) == 1 &&
                  EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(bytes.data()),
                                 bytes.size()) == 1 &&
                  EVP_MAC_final(ctx, out, &out_length, sizeof out) == 1;
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  if (!ok || out_length != sizeof out) return 0;
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | out[i];  // little-endian
  return value;
}

// Keeps an absent setting apart from true in the pool key, so settings that lead to one endpoint
// can still have two pools: `tls` absent and `tls` true, both with port 587, are each STARTTLS on
// 587 under different keys.
std::string_view tls_text(const std::optional<bool>& tls) {
  if (!tls) return "unset";
  return *tls ? "true" : "false";
}

// `mutex` guards `pools`. `idle` is set at construction and not reassigned, so its pointer is read
// without the lock; every registry pool shares it, which is how the idle bounds reach across
// pools.
struct Registry {
  std::mutex mutex;
  // Under the owner's key, a line feed and the pool key.
  std::unordered_map<std::string, std::shared_ptr<SmtpPool>> pools;
  std::shared_ptr<core::OwnerLimit> idle =
      std::make_shared<core::OwnerLimit>(kSmtpIdleConnections, kSmtpIdlePerOwner);
};

Registry& registry() {
  static Registry* r = new Registry;  // pools live until the process ends
  return *r;
}

// A run's connection: connect_tcp tries only the resolved addresses the egress policy lets it
// reach, each checked as it is connected to.
asio::awaitable<Connected> open_transport(const SmtpEndpoint& e) {
  const std::string address = fmt::format("{}:{}", e.host, e.port);
  if (e.security == TlsMode::ImplicitTls) {
    auto connect = discovery::connect_tcp(e.host, e.port, kConnectLimit,
                                          discovery::ConnectLimit::PerAddress, core::Reach::Run);
    auto socket = co_await std::move(connect);
    if (!socket) {
      const auto kind = socket.error().kind == discovery::TcpConnectFailure::Kind::NoAddress
                            ? "could not resolve to any supported address"
                            : socket.error().text;
      co_return std::unexpected(SmtpError{SmtpError::Kind::Network, 0, kind}.describe());
    }
    auto opening = SmtpConnection::open_tls(std::move(*socket), e.host);
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(opened.error().describe());
    co_return std::move(*opened);
  }
  // Unlike the implicit TLS branch, this one passes the limit as Total, names host and port in its
  // failures and sets TCP_NODELAY itself.
  auto connect = discovery::connect_tcp(e.host, e.port, kConnectLimit,
                                        discovery::ConnectLimit::Total, core::Reach::Run);
  auto socket = co_await std::move(connect);
  if (!socket) {
    if (socket.error().kind == discovery::TcpConnectFailure::Kind::TimedOut) {
      co_return std::unexpected(fmt::format("smtp connect to {} timed out", address));
    }
    co_return std::unexpected(
        fmt::format("smtp connect to {} failed: {}", address, socket.error().text));
  }
  boost::system::error_code ec;
  socket->set_option(asio::ip::tcp::no_delay(true), ec);
  if (ec) co_return std::unexpected("could not set TCP_NODELAY: " + ec.message());
  auto opening = SmtpConnection::open(std::move(*socket));
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(opened.error().describe());
  auto connection = std::move(*opened);
  // A failed upgrade ends the attempt instead of carrying on in the clear, so connect_smtp does
  // not go on to log in.
  if (e.security == TlsMode::StartTls) {
    auto upgrading = connection->starttls(e.host);
    if (auto upgraded = co_await std::move(upgrading); !upgraded) {
      auto closing = connection->close();
      co_await std::move(closing);
      co_return std::unexpected(upgraded.error().describe());
    }
  }
  co_return std::move(connection);
}

}  // namespace

SmtpEndpoint smtp_endpoint(const config::EmailSmtp& smtp) {
  SmtpEndpoint e{smtp.server, smtp.user, smtp.pass, 587, TlsMode::StartTls};
  // An optional equals false only when it is set, so an absent `tls` falls through to the later
  // cases. This test must come first: `tls` false with port 465 is plain on 465, not implicit TLS.
  if (smtp.tls == false) {
    e.security = TlsMode::Plain;
    e.port = smtp.port.value_or(25);
  } else if (smtp.port == 465) {
    e.security = TlsMode::ImplicitTls;
    e.port = 465;
  } else if (!smtp.tls && smtp.port == 25) {
    e.security = TlsMode::Plain;
    e.port = 25;
  } else {
    // `tls` true with port 25 ends up here and is STARTTLS on 25; the case above takes port 25
    // only when `tls` is absent.
    e.port = smtp.port.value_or(587);
  }
  return e;
}

// With server mail.test, user bob, and neither port nor `tls` set, the key is
// `mail.test|0|unset|bob|` followed by the hash. A changed password changes the hash and so leads
// to a new pool, while the old one empties through the sweep.
std::string smtp_pool_key(const config::EmailSmtp& smtp) {
  std::string hashed = smtp.pass;
  hashed += '\xff';
  return fmt::format("{}|{}|{}|{}|{:x}", smtp.server, smtp.port.value_or(0), tls_text(smtp.tls),
                     smtp.user, siphash13(hashed));
}

std::optional<std::pair<std::string, std::string>> smtp_credentials(const SmtpEndpoint& e) {
  // One of the two is enough to log in: user bob with an empty password still yields credentials.
  if (e.user.empty() && e.pass.empty()) return std::nullopt;
  return std::pair{e.user, e.pass};
}

// `places_` stays null here, so max_idle alone bounds the pool. The other constructor sets owner
// and places together, which is why the methods below may dereference `owner_` once they have seen
// that `places_` is not null.
SmtpPool::SmtpPool(SmtpEndpoint endpoint, SmtpPoolSettings settings)
    : endpoint_(std::move(endpoint)), settings_(settings) {}

SmtpPool::SmtpPool(SmtpEndpoint endpoint, SmtpPoolSettings settings, Owner owner,
                   std::shared_ptr<core::OwnerLimit> places)
    : endpoint_(std::move(endpoint)),
      settings_(settings),
      owner_(std::move(owner)),
      places_(std::move(places)) {}

// The shared limit outlives the pool and would go on counting these places if they were not given
// back. The definition also has to sit where SmtpConnection is a complete type, as the queue's
// unique_ptrs delete it.
SmtpPool::~SmtpPool() {
  if (places_ && !idle_.empty()) places_->give_back(*owner_, idle_.size());
}

std::size_t SmtpPool::idle_count() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

std::uint64_t SmtpPool::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

std::uint64_t SmtpPool::reused() const {
  std::lock_guard lock(mutex_);
  return reused_;
}

void SmtpPool::count_opened() {
  std::lock_guard lock(mutex_);
  ++opened_;
}

// Called once the NOOP has succeeded, not when the connection is taken, so a dead idle connection
// does not count as reused.
void SmtpPool::count_reused() {
  std::lock_guard lock(mutex_);
  ++reused_;
}

// The place goes back as the connection leaves the queue, so a connection in use does not count
// against its owner. Age is not checked here; checkout does that with the returned time.
std::optional<std::pair<std::unique_ptr<SmtpConnection>, Clock::time_point>> SmtpPool::take_idle() {
  std::lock_guard lock(mutex_);
  if (idle_.empty()) return std::nullopt;
  Idle front = std::move(idle_.front());
  idle_.pop_front();
  if (places_) places_->give_back(*owner_, 1);
  return std::pair{std::move(front.connection), front.since};
}

std::unique_ptr<SmtpConnection> SmtpPool::put_idle(std::unique_ptr<SmtpConnection> connection) {
  std::lock_guard lock(mutex_);
  if (idle_.size() >= settings_.max_idle) return connection;
  // Asked after the pool's own bound, so a full pool takes no place. With a share of 32, two pools
  // holding 16 each leave a third pool of that owner unable to keep any.
  if (places_ && !places_->try_take(*owner_, 1)) return connection;
  // The time is read under the lock, so `since` does not decrease from front to back, and
  // take_stale can stop at the first fresh entry.
  idle_.push_back(Idle{std::move(connection), Clock::now()});
  return nullptr;
}

// With a limit of 60 s, entries put back at 0, 30 and 50 s and `now` at 90 s, the first two go
// (ages 90 and 60) and the third stays (40); two places are given back.
std::vector<std::unique_ptr<SmtpConnection>> SmtpPool::take_stale(Clock::time_point now) {
  std::vector<std::unique_ptr<SmtpConnection>> stale;
  std::lock_guard lock(mutex_);
  // Oldest first: the stale ones lead the queue.
  while (!idle_.empty() && now - idle_.front().since >= settings_.idle_limit) {
    stale.push_back(std::move(idle_.front().connection));
    idle_.pop_front();
  }
  if (places_ && !stale.empty()) places_->give_back(*owner_, stale.size());
  return stale;
}

namespace {

// The sweep with the registry locked; what it closes goes to `closing`, to be closed after.
std::size_t sweep_locked(Registry& r, Clock::time_point now,
                         std::vector<std::unique_ptr<SmtpConnection>>& closing) {
  for (auto it = r.pools.begin(); it != r.pools.end();) {
    // Stale connections come out first, so a pool emptied by this pass can be dropped in the same
    // pass.
    auto stale = it->second->take_stale(now);
    for (auto& connection : stale) closing.push_back(std::move(connection));
    // Only the registry holds it, and it keeps nothing: nobody is using it.
    const bool unused = it->second.use_count() == 1 && it->second->idle_count() == 0;
    // New references are handed out under the registry's lock, held here, so a count of one cannot
    // grow before the erase. A sender must keep its shared_ptr until the send ends, or the sweep
    // may destroy the pool under it.
    it = unused ? r.pools.erase(it) : std::next(it);
  }
  return r.pools.size();
}

}  // namespace

std::shared_ptr<SmtpPool> get_smtp_pool(SmtpEndpoint endpoint, const std::string& key,
                                        const Owner& owner) {
  auto& r = registry();
  std::vector<std::unique_ptr<SmtpConnection>> closing;  // closed once the lock is released
  std::lock_guard lock(r.mutex);
  // Must run before the lookup: afterwards it could erase the very pool that `slot` refers to,
  // when that pool is idle-free and held by nobody else.
  sweep_locked(r, Clock::now(), closing);
  auto& slot = r.pools[owner.key() + '\n' + key];
  if (!slot) slot = std::make_shared<SmtpPool>(std::move(endpoint), SmtpPoolSettings{}, owner, r.idle);
  return slot;
}

// The connections are dropped by destruction, not by awaiting close(), after the lock is released.
// Passing a time 60 s ahead clears out all that is idle now.
std::size_t sweep_smtp_pools(Clock::time_point now) {
  auto& r = registry();
  std::vector<std::unique_ptr<SmtpConnection>> closing;
  std::lock_guard lock(r.mutex);
  return sweep_locked(r, now, closing);
}

std::size_t smtp_idle_connections(const Owner& owner) { return registry().idle->held(owner); }

asio::awaitable<Connected> connect_smtp(const SmtpEndpoint& e) {
  auto opening = open_transport(e);
  auto opened = co_await std::move(opening);
  if (!opened) co_return opened;
  auto connection = std::move(*opened);
  // Checked after connecting because the loopback test asks the connected peer, not the configured
  // host name. Without credentials a plain connection to any host is returned as it is.
  auto credentials = smtp_credentials(e);
  if (!credentials) co_return std::move(connection);
  // A password is sent in the clear only to this machine.
  if (!connection->encrypted() && !connection->peer_is_loopback()) {
    auto closing = connection->close();
    co_await std::move(closing);
    co_return std::unexpected(fmt::format(
        "smtp credentials are only sent over TLS: {}:{} is a plain connection (set tls: true, "
        "or use port 465 or 587)",
        e.host, e.port));
  }
  auto authenticating = connection->authenticate(credentials->first, credentials->second);
  if (auto done = co_await std::move(authenticating); !done) {
    auto closing = connection->close();
    co_await std::move(closing);
    co_return std::unexpected("smtp auth failed: " + done.error().describe());
  }
  co_return std::move(connection);
}

namespace {

asio::awaitable<Connected> checkout(SmtpPool& pool) {
  // Each turn removes one entry, so the loop ends when a connection answers or the queue runs dry.
  // During the NOOP no other sender can take the same connection.
  while (auto idle = pool.take_idle()) {
    auto connection = std::move(idle->first);
    // The sweep runs when a pool is fetched, not at checkout: a connection aged 59 s then may be
    // 61 s old by now.
    if (Clock::now() - idle->second >= pool.settings().idle_limit) {
      auto closing = connection->close();
      co_await std::move(closing);
      continue;
    }
    auto checking = connection->noop();
    if (auto alive = co_await std::move(checking); alive) {
      pool.count_reused();
      co_return std::move(connection);
    }
    auto closing = connection->close();
    co_await std::move(closing);
  }
  auto connecting = connect_smtp(pool.endpoint());
  auto connected = co_await std::move(connecting);
  if (connected) pool.count_opened();
  co_return connected;
}

}  // namespace

// The coroutine keeps references to the pool and envelope and a view of the bytes, so the caller
// must keep all three alive until it finishes.
asio::awaitable<std::expected<void, std::string>> send_smtp_message(SmtpPool& pool,
                                                                    const Envelope& envelope,
                                                                    std::string_view bytes) {
  auto taking = checkout(pool);
  auto connection = co_await std::move(taking);
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  auto sending = (*connection)->send(envelope, bytes);
  auto sent = co_await std::move(sending);
  // Covers a failed exchange and a reply that is not positive. Either way the connection is
  // closed, not pooled, and the message is not tried again here.
  if (!sent || !sent->positive()) {
    auto closing = (*connection)->close();
    co_await std::move(closing);
    if (!sent) co_return std::unexpected(sent.error().describe());
    co_return std::unexpected("smtp rejected the message: " + sent->describe());
  }
  // A broken connection, or one the full pool does not keep, is closed by dropping its socket.
  if (!(*connection)->broken()) pool.put_idle(std::move(*connection));
  co_return std::expected<void, std::string>{};
}

}  // namespace corvane::email
