/*
 * Runs the accept side of the proxy. MqttProxy binds both ports first, then listens, and run then
 * starts two accept loops beside the statistics and expiry tasks. An accepted socket is admitted
 * to the open connections, then to the pending ones, and goes with both holds into a detached task
 * on its own strand. Under run, one OpenConnections and one PendingConnections serve both loops,
 * so the bounds count the two protocols together. The shutdown ends the loops, which do not wait
 * for connection tasks already started.
 */
#include "mqtt_proxy/listeners.hpp"

#include <chrono>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/descriptor_reserve.hpp"
#include "core/io_lanes.hpp"
#include "core/link_origins.hpp"
#include "core/log.hpp"
#include "core/timeout.hpp"
#include "core/warn_throttle.hpp"
#include "mqtt_proxy/connection.hpp"
#include "mqtt_proxy/log_targets.hpp"
#include "mqtt_proxy/termination.hpp"

namespace corvane::mqtt_proxy {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr int kListenBacklog = 128;
// An accept that keeps failing is retried about ten times a second instead of spinning.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

// The connection's descriptors go with its place among the pending connections, and then with
// the connection itself, until the task ends.
asio::awaitable<void> connection_task(tcp::socket client, tcp::endpoint client_addr,
                                      ClientConnectionSettings settings,
                                      asio::any_io_executor background,
                                      std::uint32_t connection_id, PendingPlace pending) {
  // Copied out first, since settings is moved into the handler and the last log line still needs
  // the protocol.
  const auto protocol = settings.protocol;
  try {
    auto handle = handle_client_connection(std::move(client), client_addr, std::move(settings),
                                           std::move(background), std::move(pending));
    co_await std::move(handle);
  } catch (const std::exception& e) {
    CORVANE_ERROR(kProxyTarget, "Connection task failed", {"error", e.what()});
  }
  CORVANE_INFO(kProxyTarget, "Connection finished", {"protocol", display(protocol)},
               {"connection_id", connection_id});
}

// Ends a task that failed unexpectedly with a log line instead of an exception on the runtime.
auto log_unexpected(std::string_view what) {
  // Keeps a view of the text, not a copy, so callers have to pass a string that outlives the task,
  // as the literals here do.
  return [what](std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      CORVANE_ERROR(kProxyTarget, what, {"error", e.what()});
    } catch (...) {
      CORVANE_ERROR(kProxyTarget, what);
    }
  };
}

}  // namespace

void log_connection_limit(OpenConnections& open, MqttProtocolVersion protocol) {
  // note_refusal yields a count when a warning is due and nothing otherwise, so a run of refusals
  // does not fill the log.
  if (auto count = open.note_refusal()) {
    CORVANE_WARN(kProxyTarget,
                 "MQTT connection limit reached: new connections are closed until some end "
                 "(a quarter of the descriptor limit, three descriptors each)",
                 {"protocol", display(protocol)}, {"limit", static_cast<std::uint64_t>(open.cap())},
                 {"refused", *count});
  }
}

std::expected<tcp::acceptor, std::string> bind_proxy_listener(const asio::any_io_executor& executor,
                                                              const std::string& address,
                                                              std::uint16_t port) {
  boost::system::error_code ec;
  // Parses a literal address and resolves no names: "localhost" is an error here.
  const auto ip = asio::ip::make_address(address, ec);
  if (ec) {
    return std::unexpected(
        fmt::format("cannot listen on {}:{}: \"{}\" is no IP address", address, port, address));
  }
  const tcp::endpoint endpoint(ip, port);
  tcp::acceptor acceptor(executor);
  // Each later step is skipped once ec is set, so the message names the first failure. An early
  // return closes the socket with the acceptor.
  acceptor.open(endpoint.protocol(), ec);
  // A restarted process binds again while connections of the last one wait out TIME_WAIT.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (ec) {
    return std::unexpected(fmt::format("cannot listen on {}:{}: {}", address, port, ec.message()));
  }
  return acceptor;
}

asio::awaitable<void> run_proxy_listener(tcp::acceptor acceptor, ListenerSettings settings,
                                         SignalWait shutdown) {
  auto executor = co_await asio::this_coro::executor;
  const auto protocol = display(settings.protocol);
  CORVANE_INFO(kProxyTarget, "MQTT proxy listening", {"protocol", protocol},
               {"port", acceptor.local_endpoint().port()},
               {"backend", fmt::format("{}:{}", settings.backend_host, settings.backend_port)});
  ClientConnectionSettings connection;
  connection.backend_addr = fmt::format("{}:{}", settings.backend_host, settings.backend_port);
  connection.expiry_duration = settings.connection_expiry;
  connection.max_connections_per_org = settings.max_connections_per_org;
  connection.max_checking_per_address = proxy_settings().max_pending_per_address;
  connection.use_idle_expiry = settings.use_idle_expiry;
  connection.protocol = settings.protocol;
  auto pending = settings.pending;
  if (!pending) {
    const auto limits = proxy_settings();
    pending = std::make_shared<PendingConnections>(
        PendingLimits{limits.max_pending_connections, limits.max_pending_per_address});
  }
  auto open = settings.open ? settings.open : std::make_shared<OpenConnections>();
  // Spares are set aside before the first accept, since turn_away needs them at a moment when no
  // new descriptor can be opened.
  core::DescriptorReserve::process().fill();
  core::WarnThrottle failed;
  std::uint32_t connection_id = 0;
  for (;;) {
    // Each connection gets a strand of its own on the next lane: its socket and all its tasks
    // live there.
    auto strand =
        asio::make_strand(core::next_lane(asio::query(executor, asio::execution::context)));
    // The strand passed in becomes the new socket's executor. as_tuple turns an accept error into
    // a result: as an exception it would not end the || operation, which would go on waiting for
    // the shutdown alone.
    auto accept = acceptor.async_accept(strand, asio::as_tuple(asio::use_awaitable)) ||
        shutdown->wait();
    auto event = co_await std::move(accept);
    // Index 0 is a finished accept, 1 the shutdown. Connections already handed over run on in
    // their own tasks.
    if (event.index() == 1) {
      CORVANE_INFO(kProxyTarget, "Proxy server shutting down", {"protocol", protocol});
      boost::system::error_code ignored;
      acceptor.close(ignored);
      co_return;
    }
    auto [ec, client] = std::move(std::get<0>(event));
    if (ec) {
      // Out of descriptors, the usual cause, fails every attempt until some are given back.
      if (auto count = failed.note()) {
        CORVANE_ERROR(kProxyTarget, "Failed to accept connection", {"error", ec.message()},
                      {"occurrences", *count});
      }
      // Meanwhile the clients waiting in the queue are closed with a spare descriptor each
      // rather than left to wait there.
      if (core::out_of_descriptors(ec)) {
        core::DescriptorReserve::process().turn_away(acceptor.native_handle(), kListenBacklog);
      }
      auto pause = core::sleep_for(kAcceptPause);
      co_await std::move(pause);
      continue;
    }
    // The descriptors left over are the HTTP server's and the rest of the process's. A newcomer
    // holds its socket's, counted under its client (a `/mqtt` link's, as the gateway filed it
    // before it connected); when they are all held, a connection that waits gives its own up by
    // the even shares of the client networks, and only when none may is the newcomer closed at
    // once.
    boost::system::error_code peer_ec, local_ec;
    // The error_code forms matter: a client may already have hung up, and the throwing forms would
    // end the whole accept loop.
    const auto peer = client.remote_endpoint(peer_ec);
    const auto local = client.local_endpoint(local_ec);
    const std::string from =
        (peer_ec || local_ec ? std::nullopt : core::link_origin(peer, local))
            .value_or(peer.address().to_string());
    PendingPlace place;
    place.evicted = std::make_shared<realtime::CloseSignal>();
    // This admission and the ticket's below fire the same signal, so the connection has one thing
    // to watch whichever bound evicts it. The callback holds its own reference, which stays valid
    // after place has moved into the task.
    place.place = open->admit(from, [evicted = place.evicted] { evicted->fire(); });
    if (!place.place) {
      log_connection_limit(*open, settings.protocol);
      boost::system::error_code ignored;
      client.shutdown(tcp::socket::shutdown_both, ignored);
      client.close(ignored);
      continue;
    }
    // Counted after admission, so refused clients use up no number. Each listener counts from 1,
    // so the same number can occur under both protocols.
    ++connection_id;
    CORVANE_INFO(kProxyTarget, "Accepted new MQTT connection", {"protocol", protocol},
                 {"connection_id", connection_id}, {"client_addr", endpoint_text(peer)});
    // Accepting never waits for a connection's CONNECT: silent connections only push out the
    // oldest of their kind.
    place.ticket = pending->admit(from, [evicted = place.evicted] { evicted->fire(); });
    place.open = open;
    // Fetched before the call, since the order in which arguments are evaluated is open and the
    // socket might already be moved from.
    auto client_executor = client.get_executor();
    asio::co_spawn(client_executor,
                   connection_task(std::move(client), peer, connection, executor, connection_id,
                                   std::move(place)),
                   log_unexpected("Connection task failed"));
  }
}

asio::awaitable<void> run_stats_export(SignalWait shutdown) {
  auto wait = shutdown->wait();
  co_await std::move(wait);
  CORVANE_INFO(kProxyTarget, "Shutting down connection stats export task");
}

MqttProxy MqttProxy::from_settings(const ProxySettings& settings, std::string listen_address) {
  MqttProxy proxy;
  if (!listen_address.empty()) proxy.listen_address = std::move(listen_address);
  proxy.max_pending_connections = settings.max_pending_connections;
  proxy.max_pending_per_address = settings.max_pending_per_address;
  proxy.backend_host = settings.backend_host;
  proxy.connection_expiry = ExpiryDuration{settings.connection_expiry_secs, 0};
  proxy.max_connections_per_org = settings.max_connections_per_org;
  proxy.v4_listen_port = settings.v4_port;
  proxy.v4_backend_port = settings.v4_backend_port;
  proxy.v5_listen_port = settings.v5_port;
  proxy.v5_backend_port = settings.v5_backend_port;
  proxy.use_idle_expiry = settings.use_idle_expiry;
  return proxy;
}

std::expected<MqttProxy::Listening, std::string> MqttProxy::bind(
    const asio::any_io_executor& executor) const {
  // If the second bind fails, returning destroys the first acceptor and frees its port, so the
  // caller gets both or none.
  auto v4 = bind_proxy_listener(executor, listen_address, v4_listen_port);
  if (!v4) return std::unexpected(v4.error());
  auto v5 = bind_proxy_listener(executor, listen_address, v5_listen_port);
  if (!v5) return std::unexpected(v5.error());
  return Listening{std::move(*v4), std::move(*v5)};
}

std::expected<void, std::string> MqttProxy::listen(Listening& listening) const {
  // Pointers, because acceptors cannot be copied into the list. If the second fails, the first is
  // already listening and stays so until the caller drops it.
  for (auto [acceptor, port] : {std::pair{&listening.v4, v4_listen_port},
                                std::pair{&listening.v5, v5_listen_port}}) {
    boost::system::error_code ec;
    acceptor->listen(kListenBacklog, ec);
    if (ec) {
      return std::unexpected(
          fmt::format("cannot listen on {}:{}: {}", listen_address, port, ec.message()));
    }
  }
  return {};
}

// A coroutine reads its members when it is first resumed, not when it is called, so the proxy must
// still exist then.
asio::awaitable<void> MqttProxy::run(Listening listening) const {
  CORVANE_INFO(kProxyTarget, "Starting MQTT Proxy with connection tracking");
  auto executor = co_await asio::this_coro::executor;
  auto& shutdown = proxy_shutdown();
  ListenerSettings listener;
  // Created once and copied by pointer into v4 and v5 below, which is what makes the two listeners
  // share their bounds. Each copy then sets just its backend port and protocol.
  listener.pending = std::make_shared<PendingConnections>(
      PendingLimits{max_pending_connections, max_pending_per_address});
  listener.open = std::make_shared<OpenConnections>();
  listener.connection_expiry = connection_expiry;
  listener.backend_host = backend_host;
  listener.max_connections_per_org = max_connections_per_org;
  listener.use_idle_expiry = use_idle_expiry;
  ListenerSettings v4 = listener;
  v4.backend_port = v4_backend_port;
  v4.protocol = MqttProtocolVersion::V4;
  ListenerSettings v5 = listener;
  v5.backend_port = v5_backend_port;
  v5.protocol = MqttProtocolVersion::V5;

  // This task and the expiry task are detached: run does not wait for them, and an exception in
  // either is logged while the listeners go on.
  asio::co_spawn(executor, run_stats_export(shutdown.make_wait()),
                 log_unexpected("connection stats export task failed"));
  asio::co_spawn(executor, run_connection_expiry(shutdown.make_wait()),
                 log_unexpected("connection expiry task failed"));
  auto v4_task = asio::co_spawn(
      executor, run_proxy_listener(std::move(listening.v4), std::move(v4), shutdown.make_wait()),
      asio::use_awaitable);
  auto v5_task = asio::co_spawn(
      executor, run_proxy_listener(std::move(listening.v5), std::move(v5), shutdown.make_wait()),
      asio::use_awaitable);
  // With use_awaitable neither listener starts before this is awaited. The && runs both at once
  // and, should one throw, cancels the other and rethrows.
  auto both = std::move(v4_task) && std::move(v5_task);
  co_await std::move(both);
  CORVANE_INFO(kProxyTarget, "MQTT Proxy shutdown complete");
}

}  // namespace corvane::mqtt_proxy
