#include "mqtt_proxy/connection.hpp"

#include <array>
#include <exception>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "core/async_semaphore.hpp"
#include "core/client_network.hpp"
#include "core/link_origins.hpp"
#include "core/log.hpp"
#include "core/timeout.hpp"
#include "mqtt_proxy/backend_to_client.hpp"
#include "mqtt_proxy/client_to_backend.hpp"
#include "mqtt_proxy/connect_inspection.hpp"
#include "mqtt_proxy/framing.hpp"
#include "mqtt_proxy/log_targets.hpp"
#include "mqtt_proxy/namespacing.hpp"
#include "mqtt_proxy/services.hpp"
#include "mqtt_proxy/subscription_policy.hpp"
#include "mqtt_proxy/termination.hpp"

namespace corvane::mqtt_proxy {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t kReadBufferSize = 8192;
constexpr std::size_t kConnectReadChunk = 4096;
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

std::string exception_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

// ---- the client's first bytes ----

struct ConnectPrefix {
  enum class End : std::uint8_t { Whole, NotConnect, Unreadable, Closed, ReadFailed };
  End end = End::Closed;
  std::string bytes;  // everything read, handed on to the client-to-backend direction
  std::string error;
};

// Reads until the bytes hold a whole CONNECT frame, show that they do not begin with one, or the
// client closes. A CONNECT that announces more than the CONNECT bound ends the read at once.
asio::awaitable<ConnectPrefix> read_connect_prefix(tcp::socket& client) {
  using End = ConnectPrefix::End;
  ConnectPrefix prefix;
  FrameReader reader(kMaxConnectFrameLength);
  for (;;) {
    auto room = reader.prepare(kConnectReadChunk);
    auto read = client.async_read_some(asio::buffer(room.data(), room.size()), as_result);
    auto [ec, n] = co_await std::move(read);
    reader.commit(n);
    if (ec) {
      prefix.bytes = reader.buffered();
      prefix.end = ec == asio::error::eof ? End::Closed : End::ReadFailed;
      prefix.error = ec.message();
      co_return prefix;
    }
    if (static_cast<std::uint8_t>(reader.buffered()[0]) != 0x10) {
      prefix.bytes = reader.buffered();
      prefix.end = End::NotConnect;
      co_return prefix;
    }
    auto frame = reader.next();
    if (!frame) {
      prefix.end = End::Unreadable;
      prefix.error = frame.error().text();
      co_return prefix;
    }
    if (*frame) {
      prefix.bytes.reserve((*frame)->size() + reader.buffered().size());
      prefix.bytes = **frame;
      prefix.bytes += reader.buffered();
      prefix.end = End::Whole;
      co_return prefix;
    }
  }
}

ConnectDetails fallback_identity() {
  return ConnectDetails{"fallback_client_" + std::to_string(random_client_number()),
                        std::string(kAnonymousOrganization), true};
}

// ---- the login ----

// How long the broker has to answer a CONNECT (its login check reads the control plane).
constexpr auto kLoginTimeLimit = std::chrono::seconds(30);

// Whether the broker's packet is a CONNACK that admits the client (return or reason code 0).
bool admits(std::string_view packet) {
  if (packet.empty() || static_cast<std::uint8_t>(packet[0]) != 0x20) return false;
  auto header = codec::read_fixed_header(packet, kMaxPacketRemainingLength);
  if (!header || header->remaining_length < 2) return false;
  return packet.size() > header->header_length + 1 && packet[header->header_length + 1] == 0;
}

// The broker's first packet on a new link and what followed it in the same reads; no packet when
// the broker ended the link first or sent nothing readable.
struct LoginAnswer {
  std::string packet;
  std::string rest;
};

asio::awaitable<LoginAnswer> read_login_answer(tcp::socket& backend) {
  LoginAnswer answer;
  FrameReader reader(kMaxConnectFrameLength);
  for (;;) {
    auto room = reader.prepare(kConnectReadChunk);
    auto read = backend.async_read_some(asio::buffer(room.data(), room.size()), as_result);
    auto [ec, n] = co_await std::move(read);
    reader.commit(n);
    if (ec) co_return answer;
    auto frame = reader.next();
    if (!frame) co_return answer;
    if (*frame) {
      answer.packet = std::string(**frame);
      answer.rest = std::string(reader.buffered());
      co_return answer;
    }
  }
}

// Writes straight to one socket, before the connection's copy directions exist.
class SocketSink final : public PacketSink {
 public:
  explicit SocketSink(tcp::socket& socket) : socket_(socket) {}
  asio::awaitable<std::expected<void, std::string>> write(std::string_view bytes) override;

 private:
  tcp::socket& socket_;
};

// ---- the login's turn ----

// The answer to a login that goes unchecked, as the broker answers one: MQTT 5 reason 0x9F
// (connection rate exceeded), MQTT 3.1.1 return code 3 (server unavailable).
constexpr std::string_view kBusyConnackV5{"\x20\x03\x00\x9F\x00", 5};
constexpr std::string_view kBusyConnackV4{"\x20\x02\x00\x03", 4};

// How a login's wait for its turn at the login checks ended: with its turn (the token to file with
// its broker link), with no wait at all (no password to check, or no checks to take turns at: the
// login waits at the broker), or unchecked, to be answered busy (its place gave way meanwhile, or
// no turn came within the checks' bounds).
struct LoginTurn {
  std::shared_ptr<core::LinkToken> token;
  bool busy = false;
  bool gave_way = false;
};

// Waits for the turn of a login from `address` (a CONNECT with a password) before its broker link
// is opened: meanwhile the connection holds its socket alone and may give way.
asio::awaitable<LoginTurn> wait_for_login_turn(PendingPlace& pending, std::string address,
                                               bool has_password) {
  LoginTurn turn;
  const auto services = proxy_services();
  if (!has_password || !services->login_turn) co_return turn;
  if (pending.place) pending.place->queue();
  auto race = services->login_turn(std::move(address)) || pending.evicted->wait();
  auto outcome = co_await std::move(race);
  const bool stayed = !pending.place || pending.place->unqueue();
  if (outcome.index() == 1 || !stayed) {
    turn.busy = turn.gave_way = true;
    co_return turn;
  }
  turn.token = std::move(std::get<0>(outcome));
  turn.busy = !turn.token;
  co_return turn;
}

// ---- the copy directions ----

enum class StopReason : std::uint8_t { None, ForceClose, PeerEnded };

// What the two direction tasks of one connection share. Both run on the strand of the sockets,
// so nothing here needs a lock.
struct PairState {
  PairState(tcp::socket client_socket, tcp::socket backend_socket, ConnectionRef record,
            asio::any_io_executor background_executor)
      : client(std::move(client_socket)),
        backend(std::move(backend_socket)),
        connection(std::move(record)),
        background(std::move(background_executor)) {}

  tcp::socket client;
  tcp::socket backend;
  ConnectionRef connection;
  asio::any_io_executor background;
  StopReason c2b_stop = StopReason::None;
  StopReason b2c_stop = StopReason::None;
  // Each direction answers some packets itself (the client-to-backend one to the client, the
  // backend-to-client one to the broker): writes to each socket take turns.
  core::AsyncSemaphore client_writes{1};
  core::AsyncSemaphore backend_writes{1};
  // What the client subscribed, for the deliveries the backend-to-client direction checks.
  DeliveryGate gate;
  // The refusal codes the broker's SUBACKs owe the client.
  SubackSplices subacks;
  Notification::Subscription force_close;  // declared after `connection`, which owns its source

  void stop_c2b(StopReason reason) {
    if (c2b_stop == StopReason::None) c2b_stop = reason;
    boost::system::error_code ignored;
    client.cancel(ignored);
  }
  void stop_b2c(StopReason reason) {
    if (b2c_stop == StopReason::None) b2c_stop = reason;
    boost::system::error_code ignored;
    backend.cancel(ignored);
  }
};

void count_read(ProxiedConnection& c, std::size_t n, std::atomic<std::uint64_t>& bytes) {
  c.messages.fetch_add(1, std::memory_order_relaxed);
  bytes.fetch_add(n, std::memory_order_relaxed);
  c.last_activity.store(unix_now_secs(), std::memory_order_relaxed);
}

asio::awaitable<std::expected<void, std::string>> write_all(tcp::socket& socket,
                                                            std::string_view bytes) {
  auto write = asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), as_result);
  auto [ec, n] = co_await std::move(write);
  (void)n;
  if (ec) co_return std::unexpected(ec.message());
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> SocketSink::write(std::string_view bytes) {
  return write_all(socket_, bytes);
}

// One write on a socket that both directions write to, in its turn.
asio::awaitable<std::expected<void, std::string>> write_in_turn(tcp::socket& socket,
                                                                core::AsyncSemaphore& turns,
                                                                std::string_view bytes) {
  std::optional<core::SemaphorePermit> turn = turns.try_acquire();
  if (!turn) {
    auto acquire = turns.acquire();
    auto acquired = co_await std::move(acquire);
    if (!acquired) co_return std::unexpected(std::string("writer closed"));
    turn = std::move(*acquired);
  }
  auto write = write_all(socket, bytes);
  co_return co_await std::move(write);
}

class BackendSink final : public PacketSink {
 public:
  explicit BackendSink(PairState& s) : s_(s) {}
  asio::awaitable<std::expected<void, std::string>> write(std::string_view bytes) override {
    return write_in_turn(s_.backend, s_.backend_writes, bytes);
  }

 private:
  PairState& s_;
};

class ClientSink final : public PacketSink {
 public:
  explicit ClientSink(PairState& s) : s_(s) {}
  asio::awaitable<std::expected<void, std::string>> write(std::string_view bytes) override {
    return write_in_turn(s_.client, s_.client_writes, bytes);
  }

 private:
  PairState& s_;
};

void log_shutdown_failure(const boost::system::error_code& ec, std::string_view message,
                          const ProxiedConnection& c) {
  if (ec) CORVANE_DEBUG(kProxyTarget, message, {"error", ec.message()}, {"client_id", c.client_id});
}

// How long a client is still read, and what it sends dropped, once the broker has ended its
// connection.
constexpr auto kDrainAfterBackend = std::chrono::seconds(2);

asio::awaitable<void> drain_client(tcp::socket& client) {
  const auto until = std::chrono::steady_clock::now() + kDrainAfterBackend;
  std::array<char, 4096> scratch{};
  for (std::chrono::steady_clock::duration left = kDrainAfterBackend;
       left > std::chrono::steady_clock::duration::zero();
       left = until - std::chrono::steady_clock::now()) {
    auto reading = core::with_timeout(client.async_read_some(asio::buffer(scratch), as_result), left);
    auto read = co_await std::move(reading);
    if (!read) break;
    auto [ec, n] = *read;
    if (ec || n == 0) break;
  }
}

asio::awaitable<void> client_to_backend_task(std::shared_ptr<PairState> s, std::string prefix) {
  auto& c = *s->connection;
  ClientToBackendState state;
  state.bucket = new_publish_token_bucket();
  state.gate = &s->gate;
  state.subacks = &s->subacks;
  BackendSink backend(*s);
  ClientSink client(*s);
  std::string read_buffer(kReadBufferSize, '\0');
  bool failed = false;
  const auto stop_event = [&] {
    if (s->c2b_stop == StopReason::ForceClose) {
      CORVANE_INFO(kProxyTarget, "MQTT Client->Backend proxy received force close signal");
    } else {
      CORVANE_INFO(kProxyTarget, "Client->Backend proxy received shutdown signal");
    }
  };
  // The CONNECT read before the connection was admitted is this direction's first read.
  std::size_t pending = prefix.size();
  state.buffer = std::move(prefix);
  for (;;) {
    if (pending == 0) {
      if (s->c2b_stop != StopReason::None) {
        stop_event();
        break;
      }
      auto read = s->client.async_read_some(asio::buffer(read_buffer), as_result);
      auto [ec, n] = co_await std::move(read);
      if (ec) {
        if (s->c2b_stop != StopReason::None) {
          stop_event();
        } else if (ec == asio::error::eof) {
          const auto stats = connection_stats(c);
          CORVANE_ERROR(kProxyTarget, "🔍 CLIENT INITIATED DISCONNECTION",
                        {"client_id", c.client_id}, {"client_addr", c.remote_addr},
                        {"bytes_processed_total", stats.bytes_received},
                        {"connection_duration", stats.duration_secs});
        } else {
          CORVANE_ERROR(kProxyTarget, "Client read error", {"error", ec.message()});
          failed = true;
        }
        break;
      }
      state.buffer.append(read_buffer.data(), n);
      pending = n;
    }
    count_read(c, pending, c.bytes_received);
    pending = 0;
    auto process = proxy_client_to_backend(state, s->connection, backend, client, s->background);
    auto processed = co_await std::move(process);
    if (!processed) {
      if (s->c2b_stop == StopReason::ForceClose) {
        stop_event();
        break;
      }
      if (processed.error().close) {
        CORVANE_WARN(kProxyTarget, "closing client connection: packet refused",
                     {"client_id", c.client_id}, {"organization_uuid", c.organization_uuid},
                     {"error", processed.error().message});
      }
      CORVANE_ERROR(kProxyTarget, "Failed to process MQTT packets",
                    {"error", processed.error().message});
      failed = true;
      break;
    }
  }
  // The broker ended the connection (its last packets, a DISCONNECT with its reason among them,
  // went to the client before the client's end of writing): what the client still sends, its
  // answers to those packets, is read and dropped for a moment rather than reset.
  if (s->c2b_stop == StopReason::PeerEnded) {
    auto draining = drain_client(s->client);
    co_await std::move(draining);
  }
  boost::system::error_code ec;
  s->backend.shutdown(tcp::socket::shutdown_send, ec);
  log_shutdown_failure(ec, "Backend write shutdown completed", c);
  s->stop_b2c(StopReason::PeerEnded);
  const auto result = failed ? "error" : "success";
  CORVANE_INFO(kProxyTarget, "Client->Backend proxy task finished", {"client_id", c.client_id},
               {"total_packets_processed", state.total_packets_processed}, {"result", result});
  CORVANE_INFO(kProxyTarget, "MQTT 🏁 CLIENT->BACKEND PROXY TASK FINISHED",
               {"client_id", c.client_id},
               {"total_packets_processed", state.total_packets_processed});
}

// Whether the client may be sent messages on a topic that reached it through a wildcard: what the
// subscribe authorizers say of a SUBSCRIBE to that topic.
DeliveryCheck delivery_check(const std::shared_ptr<PairState>& s) {
  return [connection = s->connection,
          background = s->background](std::string topic) -> asio::awaitable<bool> {
    const auto& c = *connection;
    auto authorize = authorize_subscribe_filters(
        proxy_services(), c.organization_uuid, templates::address_client(c.client_address),
        std::vector<std::string>{topic}, background);
    const auto verdict = co_await std::move(authorize);
    if (verdict == AuthorizerVerdict::Allowed) co_return true;
    if (verdict == AuthorizerVerdict::TimedOut) {
      CORVANE_WARN(kProxyTarget,
                   "mqtt subscribe authorizer timed out; holding back deliveries (fail-closed)",
                   {"client_id", c.client_id}, {"organization_uuid", c.organization_uuid},
                   {"topic", topic});
    } else {
      CORVANE_WARN(kProxyTarget,
                   "MQTT delivery through a wildcard subscription denied by subscribe_authorizer "
                   "(held back)",
                   {"client_id", c.client_id}, {"organization_uuid", c.organization_uuid},
                   {"topic", topic});
    }
    co_return false;
  };
}

asio::awaitable<void> proxy_backend_to_client(std::shared_ptr<PairState> s, std::string prefix) {
  auto& c = *s->connection;
  const bool namespacing = org_namespacing_enabled();
  std::string read_buffer(kReadBufferSize, '\0');
  BackendToClientState state;
  state.subacks = &s->subacks;
  ClientSink client(*s);
  BackendSink backend(*s);
  const DeliveryCheck check = delivery_check(s);
  bool failed = false;
  const auto stop_event = [&] {
    if (s->b2c_stop == StopReason::ForceClose) {
      CORVANE_INFO(kProxyTarget, "Backend->Client proxy received force close signal");
    } else {
      CORVANE_INFO(kProxyTarget, "Backend->Client proxy received shutdown signal");
    }
  };
  // The broker's CONNACK, read during the login, and what came with it go first.
  std::size_t pending = prefix.size();
  for (;;) {
    if (s->b2c_stop != StopReason::None) {
      stop_event();
      break;
    }
    std::string_view data;
    if (pending > 0) {
      data = prefix;
      pending = 0;
    } else {
      auto read = s->backend.async_read_some(asio::buffer(read_buffer), as_result);
      auto [ec, n] = co_await std::move(read);
      if (ec) {
        if (s->b2c_stop != StopReason::None) {
          stop_event();
        } else if (ec == asio::error::eof) {
          CORVANE_ERROR(kProxyTarget, "🔍 BACKEND DISCONNECTED");
        } else {
          CORVANE_ERROR(kProxyTarget, "Backend read error", {"error", ec.message()});
          failed = true;
        }
        break;
      }
      data = std::string_view(read_buffer.data(), n);
    }
    count_read(c, data.size(), c.bytes_sent);
    auto relay = relay_backend_packets(state, data, c, s->gate, check, client, backend);
    auto written = co_await std::move(relay);
    if (!written) {
      if (s->b2c_stop != StopReason::None) {
        stop_event();
        break;
      }
      CORVANE_ERROR(kProxyTarget,
                    namespacing ? "Failed to write to client (b2c strip)"
                                : "Failed to write to client",
                    {"error", written.error()});
      failed = true;
      break;
    }
  }
  boost::system::error_code ec;
  s->client.shutdown(tcp::socket::shutdown_send, ec);
  log_shutdown_failure(ec, "Client write shutdown completed", c);
  s->stop_c2b(StopReason::PeerEnded);
  CORVANE_INFO(kProxyTarget, "Backend->Client proxy task finished", {"client_id", c.client_id},
               {"result", failed ? "error" : "success"});
}

// Records how a spawned task ended.
struct TaskEnd {
  realtime::CloseSignal done;
  std::exception_ptr error;
};

auto record_end(std::shared_ptr<TaskEnd> end) {
  return [end](std::exception_ptr error) {
    end->error = error;
    end->done.fire();
  };
}

asio::awaitable<void> run_proxy_pair(tcp::socket client, tcp::socket backend,
                                     ConnectionRef connection, std::string prefix,
                                     std::string backend_prefix,
                                     asio::any_io_executor background) {
  auto executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<PairState>(std::move(client), std::move(backend), connection,
                                           std::move(background));
  std::weak_ptr<PairState> weak = state;
  state->force_close = connection->control->force_close.subscribe([weak, executor] {
    asio::post(executor, [weak] {
      if (auto s = weak.lock()) {
        s->stop_c2b(StopReason::ForceClose);
        s->stop_b2c(StopReason::ForceClose);
      }
    });
  });
  auto c2b_end = std::make_shared<TaskEnd>();
  auto b2c_end = std::make_shared<TaskEnd>();
  asio::co_spawn(executor, client_to_backend_task(state, std::move(prefix)), record_end(c2b_end));
  asio::co_spawn(executor, proxy_backend_to_client(state, std::move(backend_prefix)),
                 record_end(b2c_end));
  state.reset();
  auto c2b_wait = c2b_end->done.wait();
  co_await std::move(c2b_wait);
  auto b2c_wait = b2c_end->done.wait();
  co_await std::move(b2c_wait);
  if (c2b_end->error) {
    CORVANE_ERROR(kProxyTarget, "Client->Backend task error",
                  {"error", exception_text(c2b_end->error)});
  }
  if (b2c_end->error) {
    CORVANE_ERROR(kProxyTarget, "Backend->Client task error",
                  {"error", exception_text(b2c_end->error)});
  }
  const auto stats = connection_stats(*connection);
  CORVANE_INFO(kProxyTarget, "Proxy finished with stats", {"client_id", connection->client_id},
               {"organization_uuid", connection->organization_uuid}, {"messages", stats.messages},
               {"bytes_received", stats.bytes_received}, {"bytes_sent", stats.bytes_sent},
               {"duration_secs", stats.duration_secs});
}

asio::awaitable<void> run_connection_proxy(tcp::socket client, tcp::socket backend,
                                           ConnectionRef connection, SignalWait graceful,
                                           std::string prefix, std::string backend_prefix,
                                           asio::any_io_executor background) {
  auto race = run_proxy_pair(std::move(client), std::move(backend), std::move(connection),
                             std::move(prefix), std::move(backend_prefix),
                             std::move(background)) ||
              graceful->wait();
  auto outcome = co_await std::move(race);
  if (outcome.index() == 0) {
    CORVANE_INFO(kProxyTarget, "Connection completed normally");
  } else {
    CORVANE_INFO(kProxyTarget, "Connection received graceful shutdown signal");
  }
}

// "host:port" (the host may be "[v6]") into its parts.
std::pair<std::string, std::string> split_address(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return {std::string(address), ""};
  auto host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return {std::string(host), std::string(address.substr(colon + 1))};
}

asio::awaitable<std::expected<void, std::string>> connect_backend(tcp::socket& backend,
                                                                  std::string address) {
  auto [host, port] = split_address(address);
  tcp::resolver resolver(backend.get_executor());
  auto resolve = resolver.async_resolve(host, port, as_result);
  auto [resolve_ec, endpoints] = co_await std::move(resolve);
  if (resolve_ec || endpoints.empty()) {
    co_return std::unexpected(std::string("could not resolve to any address"));
  }
  boost::system::error_code last = asio::error::host_not_found;
  for (const auto& entry : endpoints) {
    boost::system::error_code ignored;
    backend.close(ignored);
    auto connect = backend.async_connect(entry.endpoint(), asio::as_tuple(asio::use_awaitable));
    auto [ec] = co_await std::move(connect);
    if (!ec) co_return std::expected<void, std::string>{};
    last = ec;
  }
  co_return std::unexpected(last.message());
}

}  // namespace

std::string endpoint_text(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

ConnectionStats connection_stats(const ProxiedConnection& c) {
  ConnectionStats stats;
  stats.messages = c.messages.load(std::memory_order_relaxed);
  stats.bytes_received = c.bytes_received.load(std::memory_order_relaxed);
  stats.bytes_sent = c.bytes_sent.load(std::memory_order_relaxed);
  const auto now = unix_now_secs();
  stats.duration_secs = now > c.connected_at ? now - c.connected_at : 0;
  stats.last_activity = c.last_activity.load(std::memory_order_relaxed);
  return stats;
}

asio::awaitable<void> handle_client_connection(tcp::socket client, tcp::endpoint client_addr,
                                               ClientConnectionSettings settings,
                                               asio::any_io_executor background,
                                               PendingPlace pending) {
  const auto protocol = settings.protocol;
  const auto remote = endpoint_text(client_addr);
  CORVANE_INFO(kProxyTarget, "Handling new client connection", {"client_addr", remote},
               {"protocol", display(protocol)});

  // The CONNECT is read whole (not merely peeked at) so that a segmented CONNECT still names
  // its organization; the bytes read go on to the backend first. Newer connections without their
  // CONNECT may push this one out meanwhile.
  if (!pending.evicted) pending.evicted = std::make_shared<realtime::CloseSignal>();
  auto read = core::with_timeout(read_connect_prefix(client) || pending.evicted->wait(),
                                 kConnectTimeLimit);
  auto outcome = co_await std::move(read);
  // Whatever arrived, the connection leaves the waiting ones.
  pending.ticket.release();
  boost::system::error_code ignored;
  if (!outcome) {
    CORVANE_WARN(kProxyTarget, "MQTT client sent no whole CONNECT in time — closing connection",
                 {"client_addr", remote}, {"protocol", display(protocol)},
                 {"limit_secs", static_cast<std::uint64_t>(kConnectTimeLimit.count())});
    client.shutdown(tcp::socket::shutdown_both, ignored);
    co_return;
  }
  // Pushed out, also when its CONNECT came in the same moment: its descriptors went to another.
  if (outcome->index() == 1 || (pending.place && !pending.place->connect_arrived())) {
    CORVANE_WARN(kProxyTarget,
                 "MQTT client without CONNECT pushed out by newer connections — closing connection",
                 {"client_addr", remote}, {"protocol", display(protocol)});
    client.shutdown(tcp::socket::shutdown_both, ignored);
    co_return;
  }
  auto prefix = std::move(std::get<0>(*outcome));
  if (prefix.end == ConnectPrefix::End::Unreadable) {
    // Announcing more than a CONNECT may hold, or no length at all: nothing a broker would take.
    CORVANE_WARN(kProxyTarget, "MQTT client's first packet cannot be a CONNECT — closing connection",
                 {"client_addr", remote}, {"protocol", display(protocol)},
                 {"error", prefix.error}, {"limit_bytes", std::uint64_t{kMaxConnectFrameLength}});
    client.shutdown(tcp::socket::shutdown_both, ignored);
    co_return;
  }
  std::optional<ConnectDetails> details;
  if (prefix.end == ConnectPrefix::End::ReadFailed) {
    CORVANE_ERROR(kProxyTarget, "Peek failed", {"error", prefix.error});
  } else if (prefix.bytes.empty()) {
    CORVANE_DEBUG(kProxyTarget, "No data available in peek");
  } else {
    details = extract_connect_details(prefix.bytes, protocol);
  }
  if (details) {
    CORVANE_INFO(kProxyTarget, "Successfully parsed CONNECT packet",
                 {"client_id", details->client_id},
                 {"organization_uuid", details->organization_uuid},
                 {"is_public", details->is_anonymous});
  } else {
    CORVANE_WARN(kProxyTarget, "Could not parse CONNECT packet, using fallback credentials");
    details = fallback_identity();
  }
  CORVANE_INFO(kProxyTarget, "Connection details extracted", {"client_id", details->client_id},
               {"organization_uuid", details->organization_uuid});

  // Clients without credentials count under their address. A login counts under its address
  // too, apart from that address's clients without credentials and within the bound of its
  // connections still without their CONNECT, until the broker has admitted it; only then does it
  // count under its organization (as a UUID value) and is it filed there.
  // Nothing of a failed login reaches the organization it named.
  // A link of the WebSocket gateway's (`/mqtt`) carries the client the gateway filed for it.
  const std::string address =
      core::accepted_link_origin(client).value_or(client_addr.address().to_string());
  const Owner owner = connection_owner(details->organization_uuid, details->is_anonymous, address);
  const bool login = owner.is_organization();
  const Owner unverified =
      login ? Owner::anonymous("login:" + core::client_network(address)) : owner;
  const auto refuse_over_limit = [&]() -> asio::awaitable<void> {
    CORVANE_WARN(kProxyTarget, "MQTT connection limit exceeded — sending CONNACK rejection",
                 {"organization_uuid", details->organization_uuid},
                 {"limit", settings.max_connections_per_org}, {"client_id", details->client_id},
                 {"protocol", display(protocol)});
    const auto refusal =
        protocol == MqttProtocolVersion::V5 ? kRefusalConnackV5 : kRefusalConnackV4;
    auto write = write_all(client, refusal);
    co_await std::move(write);
    boost::system::error_code ignored_too;
    client.shutdown(tcp::socket::shutdown_send, ignored_too);
  };
  // An organization already at its limit is told so before its broker session is touched.
  if (login && ConnectionShares::held(owner) >=
                   std::max<std::uint64_t>(settings.max_connections_per_org, 1)) {
    auto refusing = refuse_over_limit();
    co_await std::move(refusing);
    co_return;
  }
  auto share = ConnectionShares::take(
      unverified, login ? settings.max_checking_per_address : settings.max_connections_per_org);
  if (!share) {
    auto refusing = refuse_over_limit();
    co_await std::move(refusing);
    co_return;
  }
  // A first packet that is no whole CONNECT goes nowhere: the client closed, its read failed, or
  // it broke the protocol, which the broker would close on too.
  if (prefix.end != ConnectPrefix::End::Whole) {
    CORVANE_WARN(kProxyTarget, "MQTT client's first packet is no whole CONNECT — closing connection",
                 {"client_addr", remote}, {"protocol", display(protocol)});
    client.shutdown(tcp::socket::shutdown_both, ignored);
    co_return;
  }
  // A login waits for its check's turn before its broker link opens, so that logins waiting for a
  // check hold one descriptor each and may give way; then the link's descriptors, from those free
  // or from connections that may give way.
  auto waiting = wait_for_login_turn(pending, address, !details->is_anonymous);
  auto turn = co_await std::move(waiting);
  if (turn.busy) {
    if (turn.gave_way) {
      CORVANE_WARN(kProxyTarget,
                   "MQTT login waiting for its check gave way to a newer connection — answered busy",
                   {"client_addr", remote}, {"protocol", display(protocol)});
    }
    auto answering = write_all(client, protocol == MqttProtocolVersion::V5 ? kBusyConnackV5
                                                                           : kBusyConnackV4);
    co_await std::move(answering);
    client.shutdown(tcp::socket::shutdown_send, ignored);
    co_return;
  }
  if (pending.place &&
      !pending.place->grow(kDescriptorsPerConnection - pending.place->descriptors())) {
    log_connection_limit(*pending.open, protocol);
    client.shutdown(tcp::socket::shutdown_both, ignored);
    co_return;
  }

  auto executor = co_await asio::this_coro::executor;
  tcp::socket backend(executor);
  auto connect = connect_backend(backend, settings.backend_addr);
  auto connected = co_await std::move(connect);
  if (!connected) {
    CORVANE_ERROR(kProxyTarget, "Failed to connect to backend",
                  {"backend_addr", settings.backend_addr}, {"error", connected.error()});
    client.shutdown(tcp::socket::shutdown_send, ignored);
    co_return;
  }
  CORVANE_INFO(kProxyTarget, "Successfully connected to backend",
               {"backend_addr", settings.backend_addr});
  // The broker counts the login's check under the client's address, not the proxy's link, and
  // runs it in the turn taken for it.
  core::LinkOrigin origin = core::file_link_origin(backend, address, std::move(turn.token));
  // Small MQTT packets are relayed at once, not held for coalescing.
  client.set_option(tcp::no_delay(true), ignored);
  backend.set_option(tcp::no_delay(true), ignored);

  auto record = std::make_shared<ProxiedConnection>();
  record->client_id = details->client_id;
  record->organization_uuid = details->organization_uuid;
  record->expiry_duration = settings.expiry_duration;
  record->remote_addr = remote;
  record->client_address = address;
  record->connected_at = unix_now_secs();
  record->last_activity.store(record->connected_at);
  record->is_anonymous = details->is_anonymous;
  record->owner = owner.key();
  record->use_idle_expiry = settings.use_idle_expiry;
  record->protocol_version = protocol;

  // The login: the CONNECT alone goes to the broker, and nothing else the client sent is read
  // (no PUBLISH reaches an interface, the retained store or the mesh) until the broker's CONNACK
  // admits it.
  std::string after_connect;
  if (auto header = check_mqtt_frame(prefix.bytes);
      header && header->frame_length() < prefix.bytes.size()) {
    after_connect = prefix.bytes.substr(header->frame_length());
    prefix.bytes.resize(header->frame_length());
  }
  {
    ClientToBackendState connect_state;
    connect_state.buffer = std::move(prefix.bytes);
    SocketSink to_broker(backend);
    SocketSink to_client(client);
    auto forwarding =
        proxy_client_to_backend(connect_state, record, to_broker, to_client, background);
    auto forwarded = co_await std::move(forwarding);
    if (!forwarded) {
      CORVANE_WARN(kProxyTarget, "closing client connection: packet refused",
                   {"client_id", record->client_id},
                   {"organization_uuid", record->organization_uuid},
                   {"error", forwarded.error().message});
      client.shutdown(tcp::socket::shutdown_both, ignored);
      co_return;
    }
    after_connect.insert(0, connect_state.buffer);
  }
  auto answering = core::with_timeout(read_login_answer(backend), kLoginTimeLimit);
  auto answer = co_await std::move(answering);
  origin.reset();
  if (!answer || !admits(answer->packet)) {
    CORVANE_WARN(kProxyTarget, "MQTT broker did not admit the client — closing connection",
                 {"client_id", record->client_id}, {"client_addr", remote},
                 {"protocol", display(protocol)}, {"answered", answer && !answer->packet.empty()});
    if (answer && !answer->packet.empty()) {
      auto telling = write_all(client, answer->packet);
      co_await std::move(telling);
    }
    client.shutdown(tcp::socket::shutdown_send, ignored);
    auto draining = drain_client(client);
    co_await std::move(draining);
    co_return;
  }
  if (login) {
    // The login is verified: the connection is the organization's from here on.
    auto own = ConnectionShares::take(owner, settings.max_connections_per_org);
    if (!own) {
      auto refusing = refuse_over_limit();
      co_await std::move(refusing);
      co_return;
    }
    share.reset();
    share.emplace(std::move(*own));
  }

  auto shutdown_channel = make_one_shot();
  record->shutdown_channel = shutdown_channel.wait;
  CORVANE_INFO(kProxyTarget, "Creating new MQTT connection", {"client_id", record->client_id},
               {"protocol_version", display(protocol)}, {"remote_addr", remote},
               {"organization_uuid", record->organization_uuid},
               {"expiry_duration_secs", record->expiry_duration.secs},
               {"use_idle_expiry", record->use_idle_expiry});

  register_connection(record);
  const auto shutdown_key = record->shutdown_key();
  file_shutdown_sender(shutdown_key, std::move(shutdown_channel.sender));

  auto graceful = make_one_shot();
  {
    std::lock_guard lock(record->control->signal_mutex);
    record->control->shutdown_signal = std::move(graceful.sender);
  }
  auto runner_end = std::make_shared<TaskEnd>();
  auto abort = std::make_shared<asio::cancellation_signal>();
  // The runner's cancellation state lives in `abort`'s slot: the completion keeps the signal until
  // the runner's frame has let go of the slot, also when the termination stops waiting for it
  // first.
  auto runner_done = [end = record_end(runner_end), finished = record->control->finished,
                      abort](std::exception_ptr error) {
    end(error);
    finished->fire();
  };
  asio::co_spawn(executor,
                 run_connection_proxy(std::move(client), std::move(backend), record,
                                      graceful.wait, std::move(after_connect),
                                      std::move(answer->packet) + answer->rest, background),
                 asio::bind_cancellation_slot(abort->slot(), std::move(runner_done)));
  {
    std::lock_guard lock(record->control->abort_mutex);
    record->control->abort_handle = [executor, abort] {
      asio::post(executor, [abort] { abort->emit(asio::cancellation_type::terminal); });
    };
  }

  auto race = runner_end->done.wait() || record->shutdown_channel->wait();
  auto first = co_await std::move(race);
  if (first.index() == 0) {
    if (runner_end->error) {
      CORVANE_ERROR(kProxyTarget, "Connection task failed",
                    {"error", exception_text(runner_end->error)});
    } else {
      CORVANE_INFO(kProxyTarget, "Connection task completed");
    }
  } else {
    CORVANE_INFO(kProxyTarget, "Connection forced to shutdown via broadcast");
    auto terminate = terminate_connection(record);
    co_await std::move(terminate);
  }

  // Only this connection's entries: a newer connection that replaced them keeps its own.
  unregister_connection(record->key(), record.get());
  remove_shutdown_sender(shutdown_key, &record->shutdown_channel);
  CORVANE_INFO(kProxyTarget, "Connection cleanup complete");
}

}  // namespace corvane::mqtt_proxy
