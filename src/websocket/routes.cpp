#include "websocket/routes.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "core/base64.hpp"
#include "core/io_lanes.hpp"
#include "core/join_all.hpp"
#include "core/link_origins.hpp"
#include "core/log.hpp"
#include "core/timeout.hpp"
#include "core/unicode_text.hpp"
#include "http_server/client_address.hpp"
#include "http_server/idle_upgrades.hpp"
#include "http_server/text_decoding.hpp"
#include "http_server/upgrade.hpp"
#include "realtime/topics.hpp"
#include "websocket/admission.hpp"
#include "websocket/connection.hpp"
#include "websocket/log_targets.hpp"
#include "websocket/mqtt_bridge.hpp"

namespace corvane::websocket {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;
using http_server::HttpRequest;
using http_server::HttpResponse;

namespace {

constexpr std::chrono::seconds kConnectDeadline{15};
constexpr std::size_t kBackendReadBuffer = 8192;
// The largest MQTT packet the node's broker takes (with its fixed header).
constexpr std::size_t kMaxMqttMessage = 65'536;

HttpResponse plain(unsigned status, std::string text) {
  return {status, {{"content-type", "text/plain; charset=utf-8"}}, std::move(text)};
}

bool has_token(std::string_view list, std::string_view token) {
  for (;;) {
    auto comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (text::equals_ascii_nocase(item, token)) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

// The upgrade headers; the version is checked by the handshake itself, the key below.
bool is_websocket_upgrade(const HttpRequest& request) {
  if (request.method != "GET") return false;
  auto connection = http_server::find_header(request.headers, "connection");
  auto upgrade = http_server::find_header(request.headers, "upgrade");
  return connection && upgrade && has_token(*connection, "upgrade") &&
         has_token(*upgrade, "websocket");
}

// RFC 6455 section 4.2.1: the request carries one Sec-WebSocket-Key, the base64 of 16 bytes. The
// handshake itself only looks at its length.
bool has_websocket_key(const HttpRequest& request) {
  std::optional<std::string_view> key;
  for (const auto& header : request.headers) {
    if (!text::equals_ascii_nocase(header.name, "sec-websocket-key")) continue;
    if (key) return false;
    key = header.value;
  }
  if (!key) return false;
  const auto bytes = base64::decode(*key);
  return bytes && bytes->size() == 16;
}

// The bytes the HTTP server read past the upgrade request: the client's first frames, when it
// wrote them with the request. They are read before the socket.
std::string read_ahead(http_server::UpgradedConnection& connection) {
  const auto bytes = connection.buffer.data();
  std::string ahead(static_cast<const char*>(bytes.data()), bytes.size());
  connection.buffer = {};
  return ahead;
}

// Runs `session` on the stream once the handshake is answered: on the connection's lane as it is
// (one thread runs it), else on a strand of its own. The listener counts the connection until
// this returns. Nothing of the upgrade request is kept past the handshake.
// The stream of an upgraded connection whose lane runs it as it is (one thread); none when its
// context has more threads, and it needs a strand of its own.
std::shared_ptr<WsStream> stream_on_lane(http_server::UpgradedConnection& connection) {
  auto executor = connection.socket.get_executor();
  if (core::threads_running(asio::query(executor, asio::execution::context)) != 1) return nullptr;
  auto stream = std::make_shared<WsStream>(std::move(connection.socket), read_ahead(connection));
  // Frames are small and written one by one: no waiting to fill a segment.
  boost::system::error_code ec;
  beast::get_lowest_layer(*stream).set_option(tcp::no_delay(true), ec);
  return stream;
}

template <class Session>
asio::awaitable<void> take_over(http_server::UpgradedConnection connection,
                                std::optional<std::string> subprotocol, std::uint64_t message_bound,
                                Session session) {
  if (auto stream = stream_on_lane(connection)) {
    auto accepting = accept_upgrade(*stream, connection.request, subprotocol, message_bound);
    auto ec = co_await std::move(accepting);
    connection.request = {};
    if (ec) co_return;
    auto running = session(std::move(stream));
    co_await std::move(running);
    co_return;
  }
  boost::system::error_code ec;
  std::string ahead = read_ahead(connection);
  auto strand = asio::make_strand(connection.socket.get_executor());
  const auto protocol = connection.socket.local_endpoint(ec).protocol();
  if (ec) co_return;
  tcp::socket socket(strand);
  socket.assign(protocol, connection.socket.release(ec), ec);
  if (ec) co_return;
  socket.set_option(tcp::no_delay(true), ec);
  auto stream = std::make_shared<WsStream>(std::move(socket), std::move(ahead));
  auto run = [](std::shared_ptr<WsStream> stream, http::request<http::string_body> request,
                std::optional<std::string> subprotocol, std::uint64_t message_bound,
                Session session) -> asio::awaitable<void> {
    auto accepting = accept_upgrade(*stream, request, subprotocol, message_bound);
    auto ec = co_await std::move(accepting);
    request = {};
    if (ec) co_return;
    auto running = session(std::move(stream));
    co_await std::move(running);
  };
  auto task = run(std::move(stream), std::move(connection.request), std::move(subprotocol),
                  message_bound, std::move(session));
  co_await asio::co_spawn(strand, std::move(task), asio::use_awaitable);
}

HttpResponse upgrade_response(std::function<asio::awaitable<void>(http_server::UpgradedConnection)> take) {
  HttpResponse response;
  response.status = 101;
  response.upgrade = std::make_shared<const http_server::ConnectionUpgrade>(
      http_server::ConnectionUpgrade{std::move(take)});
  return response;
}

// ---- MQTT over WebSocket ----

struct PumpStops {
  asio::cancellation_signal ws_read;
  asio::cancellation_signal tcp_read;
  bool ws_done = false;
  bool tcp_done = false;
};

asio::awaitable<void> send_close(WsStream& stream) {
  boost::system::error_code ignored;
  co_await stream.async_close(ws::close_reason(ws::close_code::none),
                          asio::redirect_error(asio::use_awaitable, ignored));
}

// The client's messages to the proxy. While it waits for the next one the session is idle at
// the connection cap, as any WebSocket waiting for its client is: `place` gives way there.
asio::awaitable<void> pump_ws_to_backend(std::shared_ptr<WsStream> stream,
                                         std::shared_ptr<tcp::socket> backend,
                                         std::shared_ptr<PumpStops> stops,
                                         std::shared_ptr<http_server::IdleUpgrades::Entry> place) {
  auto& places = http_server::IdleUpgrades::process();
  beast::flat_buffer buffer;
  while (!stops->tcp_done) {
    buffer.clear();
    boost::system::error_code ec;
    places.idle(*place);
    co_await stream->async_read(
        buffer, asio::bind_cancellation_slot(stops->ws_read.slot(),
                                             asio::redirect_error(asio::use_awaitable, ec)));
    places.active(*place);
    if (ec || stream->got_text()) break;
    co_await asio::async_write(*backend, buffer.data(), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  stops->ws_done = true;
  boost::system::error_code ignored;
  backend->shutdown(tcp::socket::shutdown_send, ignored);
  stops->tcp_read.emit(asio::cancellation_type::terminal);
}

asio::awaitable<void> pump_backend_to_ws(std::shared_ptr<WsStream> stream,
                                         std::shared_ptr<tcp::socket> backend,
                                         std::shared_ptr<PumpStops> stops) {
  std::vector<char> buffer(kBackendReadBuffer);
  while (!stops->ws_done) {
    boost::system::error_code ec;
    std::size_t n = co_await backend->async_read_some(
        asio::buffer(buffer), asio::bind_cancellation_slot(
                                  stops->tcp_read.slot(), asio::redirect_error(asio::use_awaitable, ec)));
    if (ec || n == 0) break;
    co_await stream->async_write(asio::buffer(buffer.data(), n),
                                 asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  stops->tcp_done = true;
  auto closing = send_close(*stream);
  co_await std::move(closing);
  stops->ws_read.emit(asio::cancellation_type::terminal);
}

struct Frame {
  boost::system::error_code ec;
  bool text = false;
  std::vector<std::uint8_t> bytes;
};

// The proxy listens on the server's own address: the one this connection came in on, or the
// loopback address when that is every interface.
asio::ip::address mqtt_proxy_address(WsStream& stream) {
  boost::system::error_code ec;
  const auto local = beast::get_lowest_layer(stream).local_endpoint(ec).address();
  if (ec || local.is_unspecified()) return asio::ip::address_v4::loopback();
  return local;
}

asio::awaitable<Frame> read_frame(std::shared_ptr<WsStream> stream) {
  beast::flat_buffer buffer;
  Frame frame;
  co_await stream->async_read(buffer, asio::redirect_error(asio::use_awaitable, frame.ec));
  if (frame.ec) co_return frame;
  frame.text = stream->got_text();
  const auto* bytes = static_cast<const std::uint8_t*>(buffer.data().data());
  frame.bytes.assign(bytes, bytes + buffer.size());
  co_return frame;
}

// Listed at the connection cap, counted in `share`, and idle while it waits for its client's
// CONNECT: giving way there shuts its socket, which ends the wait or the session.
std::shared_ptr<http_server::IdleUpgrades::Entry> enlist_mqtt_session(
    const std::shared_ptr<WsStream>& stream, std::uint64_t share) {
  auto executor = stream->get_executor();
  auto entry = http_server::IdleUpgrades::process().enlist(
      share, [executor, weak = std::weak_ptr<WsStream>(stream)] {
        asio::post(executor, [weak] {
          if (auto held = weak.lock()) {
            boost::system::error_code ignored;
            beast::get_lowest_layer(*held).shutdown(tcp::socket::shutdown_both, ignored);
          }
        });
      });
  http_server::IdleUpgrades::process().idle(*entry);
  return entry;
}

// The descriptors of the process the MQTT connection behind a session holds besides its
// WebSocket: the link to the proxy, the proxy's end of it, the proxy's link to the broker and the
// broker's end.
constexpr std::size_t kMqttLinkDescriptors = 4;

// A place under the connection cap for each of them, taken before the link is opened; none when
// the cap has no room for them all (or nothing when no cap counts the session).
std::optional<std::vector<std::shared_ptr<void>>> take_link_places(
    const std::function<std::shared_ptr<void>()>& another_place) {
  std::vector<std::shared_ptr<void>> places;
  if (!another_place) return places;
  for (std::size_t i = 0; i < kMqttLinkDescriptors; ++i) {
    auto place = another_place();
    if (!place) return std::nullopt;
    places.push_back(std::move(place));
  }
  return places;
}

// Opens `socket` on a port of its own of the proxy's address and files the link it is to make to
// `proxy` as carrying `client_address` (nothing filed, and `ec` set, when it cannot be opened).
core::LinkOrigin file_before_connecting(tcp::socket& socket, const tcp::endpoint& proxy,
                                        std::string client_address,
                                        boost::system::error_code& ec) {
  socket.open(proxy.protocol(), ec);
  if (!ec) socket.bind(tcp::endpoint(proxy.address(), 0), ec);
  const auto near = ec ? tcp::endpoint() : socket.local_endpoint(ec);
  if (ec) return {};
  return core::LinkOrigin(near, proxy, std::move(client_address));
}

// `client_address` is the WebSocket client's, the one its place under the connection cap counts
// under (in `share`): the proxy counts the login under it, not under the link the gateway opens
// to it. `another_place` takes the places of the link's descriptors under the cap.
asio::awaitable<void> mqtt_ws_bridge(std::shared_ptr<WsStream> stream, std::string client_address,
                                     std::uint64_t share,
                                     std::function<std::shared_ptr<void>()> another_place) {
  stream->binary(true);
  auto executor = co_await asio::this_coro::executor;
  auto place = enlist_mqtt_session(stream, share);
  const auto deadline = std::chrono::steady_clock::now() + kConnectDeadline;
  std::vector<std::uint8_t> prelude;
  std::uint8_t level = 0;
  for (bool waiting = true; waiting;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    auto reading = read_frame(stream);
    auto timed = core::with_timeout(std::move(reading), std::max(left, decltype(left)::zero()));
    auto frame = co_await std::move(timed);
    if (!frame) {
      CORVANE_DEBUG(kMqttBridgeTarget, "MQTT-WS: no CONNECT within deadline, closing");
      auto closing = send_close(*stream);
      co_await std::move(closing);
      co_return;
    }
    const boost::system::error_code ec = frame->ec;
    if (ec == ws::error::closed || ec == asio::error::eof) co_return;
    if (ec) {
      CORVANE_DEBUG(kMqttBridgeTarget, "MQTT-WS: receive error before CONNECT", {"error", ec.message()});
      co_return;
    }
    if (frame->text) {
      CORVANE_DEBUG(kMqttBridgeTarget, "MQTT-WS: unexpected text frame before CONNECT, closing");
      auto closing = send_close(*stream);
      co_await std::move(closing);
      co_return;
    }
    prelude.insert(prelude.end(), frame->bytes.begin(), frame->bytes.end());
    auto verdict = examine_connect_prelude(prelude);
    switch (verdict.kind) {
      case PreludeVerdict::Kind::NeedMore:
        break;
      case PreludeVerdict::Kind::NotConnect: {
        CORVANE_DEBUG(kMqttBridgeTarget, "MQTT-WS: first packet is not a valid CONNECT, closing");
        auto closing = send_close(*stream);
        co_await std::move(closing);
        co_return;
      }
      case PreludeVerdict::Kind::TooLarge: {
        CORVANE_DEBUG(kMqttBridgeTarget, "MQTT-WS: CONNECT prelude too large, closing");
        auto closing = send_close(*stream);
        co_await std::move(closing);
        co_return;
      }
      case PreludeVerdict::Kind::Level:
        level = verdict.level;
        waiting = false;
        break;
    }
  }
  // The CONNECT is in: its login is under way until the session waits for its client again.
  http_server::IdleUpgrades::process().active(*place);
  const auto link_places = take_link_places(another_place);
  if (!link_places) {
    CORVANE_DEBUG(kMqttBridgeTarget,
                  "MQTT-WS: no room under the connection cap for the MQTT link, closing");
    http_server::IdleUpgrades::process().idle(*place);
    auto closing = send_close(*stream);
    co_await std::move(closing);
    co_return;
  }
  const std::uint16_t port = backend_mqtt_port(level);
  const tcp::endpoint proxy(mqtt_proxy_address(*stream), port);
  auto backend = std::make_shared<tcp::socket>(executor);
  boost::system::error_code ec;
  // Filed before the CONNECT goes, which the proxy reads before it looks the link up, and before
  // the link connects, so that the proxy counts it under its client from its accept on.
  const core::LinkOrigin origin =
      file_before_connecting(*backend, proxy, std::move(client_address), ec);
  if (!ec) {
    co_await backend->async_connect(proxy, asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec) {
    CORVANE_WARN(kMqttBridgeTarget, "MQTT-WS: backend MQTT proxy unavailable", {"port", port},
                 {"error", ec.message()});
    // Waiting for the client's Close, the session waits for its client: it may give way.
    http_server::IdleUpgrades::process().idle(*place);
    auto closing = send_close(*stream);
    co_await std::move(closing);
    co_return;
  }
  co_await asio::async_write(*backend, asio::buffer(prelude), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    CORVANE_DEBUG(kMqttBridgeTarget, "MQTT-WS: failed writing CONNECT prelude to backend",
                  {"error", ec.message()});
    http_server::IdleUpgrades::process().idle(*place);
    auto closing = send_close(*stream);
    co_await std::move(closing);
    co_return;
  }
  prelude = {};
  auto stops = std::make_shared<PumpStops>();
  std::vector<asio::awaitable<void>> pumps;
  pumps.push_back(pump_ws_to_backend(stream, backend, stops, std::move(place)));
  pumps.push_back(pump_backend_to_ws(stream, backend, stops));
  auto joining = core::join_all(executor, std::move(pumps));
  co_await std::move(joining);
}

// ---- the realtime route ----

struct RouteSegments {
  std::string organization;
  std::string environment;
  std::string interface_name;
};

std::optional<RouteSegments> route_segments(std::string_view path) {
  auto parts = http_server::path_segments(path);
  if (parts.size() != 4) return std::nullopt;
  RouteSegments out{http_server::percent_decode_bytes(parts[1], false),
                    http_server::percent_decode_bytes(parts[2], false),
                    http_server::percent_decode_bytes(parts[3], false)};
  if (!text::is_valid_utf8(out.organization) || !text::is_valid_utf8(out.environment) ||
      !text::is_valid_utf8(out.interface_name)) {
    return std::nullopt;
  }
  return out;
}

asio::awaitable<HttpResponse> realtime_ws_handler(HttpRequest request,
                                                  std::shared_ptr<telemetry::ApiCounter> counter,
                                                  bool managed,
                                                  std::shared_ptr<const runners::RunServices> services) {
  auto segments = route_segments(http_server::uri_path(request.target));
  if (!segments) co_return plain(400, "Invalid URL: the path segments are not valid UTF-8");
  // The organization key becomes the first level of every topic of the connection.
  if (!realtime::valid_organization_key(segments->organization)) {
    co_return plain(400, "Invalid URL: the organization segment may not hold '/', '+', '#' or NUL");
  }
  WsRequestData data;
  data.organization = std::move(segments->organization);
  data.environment = std::move(segments->environment);
  data.interface_name = std::move(segments->interface_name);
  for (auto& [name, value] : http_server::parse_form_pairs(http_server::uri_query(request.target))) {
    if (name == "api_key" && !data.api_key) data.api_key = std::move(value);
    if (name == "token" && !data.token) data.token = std::move(value);
  }
  auto client = http_server::request_client(request);
  data.headers = std::move(request.headers);
  data.client_address = client_address_text(request.peer);
  data.client_ip = request.client();
  auto admitting = admit_ws_connection(std::move(data), managed, std::move(counter));
  auto admitted = co_await std::move(admitting);
  if (!admitted) co_return plain(admitted.error().status, std::move(admitted.error().text));
  admitted->client = std::make_shared<const templates::ClientIp>(std::move(client));
  // Each hand-over is used once: moved on, not copied, so the connection holds one. On its lane
  // the connection task itself answers the handshake: no frame is kept around it.
  auto take = [handover = std::move(*admitted),
               services](http_server::UpgradedConnection connection) mutable
      -> asio::awaitable<void> {
    // The connection outlives the taker's coroutine: its count goes with it.
    auto count = std::move(connection.count);
    const auto share = connection.share;
    const std::uint64_t bound = realtime_message_bound(handover.max_frame_bytes);
    if (auto stream = stream_on_lane(connection)) {
      return run_ws_connection(std::move(stream), std::move(connection.request),
                               std::move(handover), std::move(services), std::move(count), share);
    }
    auto session = [handover = std::move(handover), services, count = std::move(count),
                    share](std::shared_ptr<WsStream> stream) mutable {
      return run_ws_connection(std::move(stream), std::nullopt, std::move(handover),
                               std::move(services), std::move(count), share);
    };
    return take_over(std::move(connection), std::nullopt, bound, std::move(session));
  };
  co_return upgrade_response(std::move(take));
}

asio::awaitable<HttpResponse> mqtt_ws_handler(HttpRequest request) {
  auto subprotocol =
      choose_mqtt_subprotocol(http_server::find_header(request.headers, "sec-websocket-protocol"));
  auto take = [subprotocol](http_server::UpgradedConnection connection) {
    auto session = [address = connection.address, share = connection.share,
                    another_place = connection.another_place](std::shared_ptr<WsStream> stream) {
      return mqtt_ws_bridge(std::move(stream), address, share, another_place);
    };
    // A message is read whole before it is looked at, into room its header asks for.
    return take_over(std::move(connection), subprotocol, kMaxMqttMessage, std::move(session));
  };
  co_return upgrade_response(std::move(take));
}

}  // namespace

std::string client_address_text(const http_server::SocketPeer& peer) {
  std::string ip = peer.ip;
  if (ip.find(':') != std::string::npos) ip = "[" + ip + "]";
  return ip + ":" + std::to_string(peer.port);
}

http_server::WebSocketHandler build_ws_router(bool managed,
                                              std::shared_ptr<const runners::RunServices> services) {
  return [managed, services](HttpRequest request, std::shared_ptr<telemetry::ApiCounter> counter)
             -> asio::awaitable<HttpResponse> {
    if (!is_websocket_upgrade(request)) {
      co_return plain(400, "not a WebSocket upgrade request");
    }
    if (!has_websocket_key(request)) {
      co_return plain(400, "not a WebSocket upgrade request: Sec-WebSocket-Key must be given "
                           "once, as the base64 of 16 bytes");
    }
    if (http_server::uri_path(request.target) == "/mqtt") {
      auto op = mqtt_ws_handler(std::move(request));
      co_return co_await std::move(op);
    }
    auto op = realtime_ws_handler(std::move(request), std::move(counter), managed, services);
    co_return co_await std::move(op);
  };
}

}  // namespace corvane::websocket
