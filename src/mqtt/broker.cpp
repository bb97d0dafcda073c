#include "mqtt/broker.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <unordered_map>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <openssl/crypto.h>

#include "core/context_lifetime.hpp"
#include "core/descriptor_reserve.hpp"
#include "core/timeout.hpp"
#include "core/io_lanes.hpp"
#include "core/link_origins.hpp"
#include "core/log.hpp"
#include "core/warn_throttle.hpp"
#include "mqtt/log_targets.hpp"
#include "mqtt/wire.hpp"
#include "mqtt_proxy/codec.hpp"
#include "mqtt_proxy/connect_inspection.hpp"
#include "mqtt_proxy/connection.hpp"
#include "mqtt_proxy/framing.hpp"
#include "mqtt_proxy/namespacing.hpp"
#include "mqtt_proxy/settings.hpp"
#include "realtime/router.hpp"

namespace corvane::mqtt {

namespace asio = boost::asio;
namespace codec = mqtt_proxy::codec;
using asio::ip::tcp;
using Version = codec::Version;

namespace {

// What one read of a connection asks for.
constexpr std::size_t kReadChunk = 16'384;
// After a failed accept (out of descriptors and the like).
constexpr auto kAcceptErrorPause = std::chrono::milliseconds(100);
// Clients closed with a spare descriptor at each failed accept, out of descriptors.
constexpr std::size_t kTurnedAwayAtOnce = 128;

constexpr std::array<std::string_view, 3> kInternalPrefixes = {
    "__cx_internal_consumer", "__cx_internal_publisher", "__cx_test"};

// 3.1.1 CONNACK return codes and MQTT 5 reason codes used here.
// How long a connection the broker ends is still read (and what comes dropped) after its last
// packet went out.
constexpr auto kLingerOnClose = std::chrono::seconds(2);

constexpr std::uint8_t kV4BadProtocol = 0x01;
constexpr std::uint8_t kV4IdentifierRejected = 0x02;
constexpr std::uint8_t kV4ServerUnavailable = 0x03;
constexpr std::uint8_t kV4NotAuthorized = 0x05;
constexpr std::uint8_t kV5Malformed = 0x81;
constexpr std::uint8_t kV5ProtocolError = 0x82;
constexpr std::uint8_t kV5BadProtocol = 0x84;
constexpr std::uint8_t kV5NotAuthorized = 0x87;
constexpr std::uint8_t kV5BadAuthenticationMethod = 0x8C;
constexpr std::uint8_t kV5ServerUnavailable = 0x88;
constexpr std::uint8_t kV5ServerBusy = 0x89;
constexpr std::uint8_t kV5KeepAliveTimeout = 0x8D;
constexpr std::uint8_t kV5SessionTakenOver = 0x8E;
constexpr std::uint8_t kV5TopicFilterInvalid = 0x8F;
constexpr std::uint8_t kV5TopicNameInvalid = 0x90;
constexpr std::uint8_t kV5ConnectionRateExceeded = 0x9F;
constexpr std::uint8_t kV5PacketIdNotFound = 0x92;
constexpr std::uint8_t kV5ReceiveMaximumExceeded = 0x93;
constexpr std::uint8_t kV5PacketTooLarge = 0x95;
constexpr std::uint8_t kV5TopicAliasInvalid = 0x94;
constexpr std::uint8_t kV5NoSubscriptionExisted = 0x11;
constexpr std::uint8_t kV5DisconnectWithWill = 0x04;

bool has_internal_prefix(std::string_view client_id) {
  for (auto prefix : kInternalPrefixes) {
    if (client_id.starts_with(prefix)) return true;
  }
  return false;
}

// The namespace the proxy gives a user name's topics: the organization it names, the anonymous
// organization for none.
std::string namespace_of(std::string_view username, std::string_view client_id) {
  if (username.empty()) return std::string(mqtt_proxy::kAnonymousOrganization);
  auto org = mqtt_proxy::parse_username_org_uuid(username, client_id);
  return org ? std::move(*org) : std::string(username);
}

bool equal_constant_time(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool has_property(const codec::Properties& properties, std::uint8_t id) {
  return std::any_of(properties.begin(), properties.end(),
                     [id](const codec::Property& p) { return p.id == id; });
}

std::uint32_t property_number(const codec::Properties& properties, std::uint8_t id,
                              std::uint32_t fallback) {
  for (const auto& p : properties) {
    if (p.id == id) return p.number;
  }
  return fallback;
}

// The encoded properties without their length field.
std::string encode_properties_body(const codec::Properties& properties) {
  if (properties.empty()) return {};
  std::string out;
  codec::append_properties(out, properties);
  std::uint32_t length = 0;
  std::size_t at = 0;
  for (int shift = 0; at < out.size(); shift += 7) {
    const auto byte = static_cast<unsigned char>(out[at++]);
    length |= static_cast<std::uint32_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) break;
  }
  return out.substr(at, length);
}

std::string random_client_id() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("auto-{:016x}{:016x}", rng(), rng());
}

// MQTT 5 message expiry: a message whose properties carry a Message Expiry Interval expires
// that long after the broker took it in (a will: after it was published).
void stamp_expiry(realtime::Message& message) {
  if (!message.properties) return;
  const auto at = wire::message_expiry_offset(*message.properties);
  if (!at) return;
  message.expires_at = std::chrono::steady_clock::now() +
                       std::chrono::seconds(wire::read_u32(*message.properties, *at));
}

bool expired(const realtime::Message& message, std::chrono::steady_clock::time_point now) {
  return message.expires_at && now >= *message.expires_at;
}

// The properties a subscriber gets: the interval is the time the message has left, in whole
// seconds rounded up (0 once it has passed).
std::string_view properties_for_delivery(const realtime::Message& message, std::string& scratch) {
  if (!message.properties) return {};
  const std::string_view original = *message.properties;
  if (!message.expires_at) return original;
  const auto at = wire::message_expiry_offset(original);
  if (!at) return original;
  const auto left = *message.expires_at - std::chrono::steady_clock::now();
  const auto seconds =
      left.count() <= 0 ? 0 : std::chrono::ceil<std::chrono::seconds>(left).count();
  const auto value = static_cast<std::uint32_t>(
      std::min<std::int64_t>(seconds, std::numeric_limits<std::uint32_t>::max()));
  scratch.assign(original);
  for (int i = 0; i < 4; ++i) scratch[*at + i] = static_cast<char>((value >> (8 * (3 - i))) & 0xFF);
  return scratch;
}

// Publishes a will into its session's link, its expiry counted from now.
void publish_will(realtime::Link& link, realtime::Message will) {
  stamp_expiry(will);
  (void)link.publish(std::move(will));
}

struct Outgoing {
  realtime::Delivery delivery;
  bool released = false;  // QoS 2: PUBREC came, PUBREL sent, waiting for PUBCOMP
};

struct Connection;

struct Session {
  std::string key;
  std::string client_id;
  std::shared_ptr<realtime::Link> link;
  std::mutex mutex;
  std::map<std::uint16_t, Outgoing> inflight;
  std::set<std::uint16_t> incoming_qos2;
  std::deque<realtime::Delivery> backlog;  // taken from the link by a connection that then closed
  std::uint16_t next_id = 1;
  std::weak_ptr<Connection> owner;
  std::uint64_t generation = 0;
  // A will waiting out its delay: published when the delay passes or the session ends, dropped
  // when a connection attaches to the session first. Guarded by `mutex`.
  std::optional<realtime::Message> pending_will;
  std::uint64_t will_sequence = 0;  // which delayed will is pending

  std::optional<realtime::Message> take_pending_will() {
    std::lock_guard lock(mutex);
    auto will = std::move(pending_will);
    pending_will.reset();
    return will;
  }

  std::uint16_t allocate_id() {
    for (int tries = 0; tries < 65535; ++tries) {
      const std::uint16_t id = next_id;
      next_id = next_id == 65535 ? 1 : next_id + 1;
      if (!inflight.contains(id)) return id;
    }
    return 0;
  }
};

}  // namespace

struct BrokerState : std::enable_shared_from_this<BrokerState> {
  BrokerSettings settings;
  std::shared_ptr<realtime::Router> router;
  std::optional<tcp::acceptor> v4_acceptor;
  std::optional<tcp::acceptor> v5_acceptor;
  std::uint16_t v4_port = 0;
  std::uint16_t v5_port = 0;
  std::atomic<std::size_t> connections{0};
  std::atomic<bool> stopped{false};
  std::atomic<bool> run_over{false};
  std::optional<mqtt_proxy::PendingConnections> pending;

  std::mutex mutex;  // sessions, live connections and expiry timers
  std::unordered_map<std::string, std::shared_ptr<Session>> sessions;
  std::vector<std::weak_ptr<Connection>> live;
  // The timers of persistent sessions waiting to expire; a stop cancels them.
  std::vector<std::weak_ptr<asio::steady_timer>> expiry_timers;
  // The runtime's context: a broker kept in a process-wide holder is destroyed after it. When the
  // context shuts down the listeners are closed and stop() then posts nothing to it.
  std::shared_ptr<core::ContextLifetime> lifetime;
  std::optional<core::ContextLifetime::Watch> watch;

  asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, Version version);
  // The broker's run is over once its listeners are closed (a stop, or the end of the runtime);
  // said once.
  void end_run() {
    if (run_over.exchange(true)) return;
    CORVANE_INFO(kBrokerTarget, "Broker started successfully");
  }
};

namespace {

asio::awaitable<void> expire_session(std::shared_ptr<BrokerState> broker,
                                     std::shared_ptr<Session> s, std::uint64_t gen,
                                     std::uint32_t seconds);

struct Connection : std::enable_shared_from_this<Connection> {
  std::shared_ptr<BrokerState> broker;
  tcp::socket socket;
  Version version;
  asio::steady_timer writer_wake;
  asio::steady_timer delivery_wake;
  // Shared with the delivery task's completion: the task's frame clears its slot after the
  // coroutine (and with it, perhaps, the last owner of this connection) has gone.
  std::shared_ptr<asio::cancellation_signal> delivery_cancel =
      std::make_shared<asio::cancellation_signal>();
  std::deque<std::string> outbox;
  std::size_t outbox_bytes = 0;
  mqtt_proxy::FrameReader reader;
  // Held until the CONNECT has arrived.
  mqtt_proxy::PendingConnections::Ticket pending;
  // Whether the connection still counts against the cap: an evicted one stops counting at once,
  // so that the newcomer it made room for is not refused as one too many.
  std::atomic<bool> counted{true};
  bool closed = false;
  bool writer_running = false;
  bool close_when_flushed = false;
  bool connected = false;
  bool will_due = true;
  bool internal = false;
  bool anonymous = false;      // no password: its topics pass `anonymous_may_use`
  std::string organization;    // the namespace its user name names
  std::string confine_prefix;  // empty: no confinement
  std::optional<realtime::Message> will;
  std::uint32_t will_delay = 0;  // seconds, MQTT 5
  std::shared_ptr<Session> session;
  bool persistent = false;
  std::uint32_t session_expiry = 0;
  std::uint16_t keep_alive = 0;
  std::uint16_t window = 100;
  std::uint32_t client_max_packet = 0;
  std::chrono::steady_clock::time_point last_read = std::chrono::steady_clock::now();
  std::uint64_t generation = 0;
  std::string peer_address;

  Connection(std::shared_ptr<BrokerState> b, tcp::socket s, Version v)
      : broker(std::move(b)),
        socket(std::move(s)),
        version(v),
        writer_wake(socket.get_executor()),
        delivery_wake(socket.get_executor()),
        reader(broker->settings.max_connect_size) {
    writer_wake.expires_at(std::chrono::steady_clock::time_point::max());
    delivery_wake.expires_at(std::chrono::steady_clock::time_point::max());
  }

  void uncount() {
    if (counted.exchange(false)) --broker->connections;
  }

  // The Receive Maximum the CONNACK offers (none offered, for a window of 0, means 65,535).
  std::size_t receive_maximum() const {
    const std::size_t window = broker->settings.inflight_window;
    return window == 0 ? 65'535 : window;
  }

  void send(std::string bytes) {
    if (closed) return;
    outbox_bytes += bytes.size();
    outbox.push_back(std::move(bytes));
    writer_wake.cancel();
  }

  void close() {
    if (closed) return;
    closed = true;
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    writer_wake.cancel();
    delivery_wake.cancel();
    delivery_cancel->emit(asio::cancellation_type::all);
  }

  // Closes after writing what is queued (a refusing CONNACK, a DISCONNECT). Once the writer
  // runs, it alone writes: it closes when the queue is empty.
  asio::awaitable<void> flush_and_close() {
    if (writer_running) {
      close_when_flushed = true;
      writer_wake.cancel();
      co_return;
    }
    while (!outbox.empty() && !closed) {
      std::string bytes = std::move(outbox.front());
      outbox.pop_front();
      auto write = asio::async_write(socket, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
      co_await std::move(write);
    }
    co_await linger_close();
  }

  // The end of a connection once what was queued is written: the broker's side of the stream
  // ends first, and what the client still sends (its answers to packets already on their way) is
  // read and dropped for a moment, so that a client told why (a DISCONNECT with its reason) reads
  // it instead of a reset of a connection that was closed under its writes.
  asio::awaitable<void> linger_close() {
    auto self = shared_from_this();
    if (closed) co_return;
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    const auto until = std::chrono::steady_clock::now() + kLingerOnClose;
    std::array<char, 4096> scratch{};
    for (std::chrono::steady_clock::duration left = kLingerOnClose;
         !closed && left > std::chrono::steady_clock::duration::zero();
         left = until - std::chrono::steady_clock::now()) {
      auto reading = core::with_timeout(
          socket.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable)), left);
      auto read = co_await std::move(reading);
      if (!read) break;
      auto [ec, n] = *read;
      if (ec || n == 0) break;
    }
    close();
  }

  void disconnect_with(std::uint8_t reason) {
    if (version == Version::V5) send(wire::disconnect_v5(reason));
  }

  asio::awaitable<void> writer() {
    auto self = shared_from_this();
    std::string batch;
    while (!closed) {
      if (outbox.empty()) {
        if (close_when_flushed) {
          co_await linger_close();
          break;
        }
        auto wait = writer_wake.async_wait(asio::as_tuple(asio::use_awaitable));
        co_await std::move(wait);
        writer_wake.expires_at(std::chrono::steady_clock::time_point::max());
        continue;
      }
      batch.clear();
      while (!outbox.empty() && batch.size() < 65'536) {
        batch += outbox.front();
        outbox_bytes -= outbox.front().size();
        outbox.pop_front();
      }
      delivery_wake.cancel();
      auto write = asio::async_write(socket, asio::buffer(batch), asio::as_tuple(asio::use_awaitable));
      auto [ec, n] = co_await std::move(write);
      if (ec) {
        close();
        break;
      }
    }
  }

  // Closes a connection that sends no CONNECT in time, or nothing within 1.5 keep-alives.
  asio::awaitable<void> watchdog() {
    auto self = shared_from_this();
    asio::steady_timer timer(socket.get_executor());
    timer.expires_after(broker->settings.connect_timeout);
    auto first = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await std::move(first);
    if (closed) co_return;
    if (!connected) {
      close();
      co_return;
    }
    while (!closed) {
      if (keep_alive == 0) co_return;
      const auto limit = std::chrono::milliseconds(keep_alive * 1500);
      const auto idle = std::chrono::steady_clock::now() - last_read;
      if (idle >= limit) {
        disconnect_with(kV5KeepAliveTimeout);
        co_await flush_and_close();
        co_return;
      }
      timer.expires_after(limit - idle + std::chrono::milliseconds(10));
      auto wait = timer.async_wait(asio::as_tuple(asio::use_awaitable));
      co_await std::move(wait);
    }
  }

  // The next whole frame (valid until the next read); nothing when the connection ended or sent
  // a bad frame. A frame announcing more than the bound is refused from its header.
  asio::awaitable<std::optional<std::string_view>> read_frame() {
    while (!closed) {
      auto frame = reader.next();
      if (!frame) {
        disconnect_with(frame.error().kind == codec::FrameFault::Kind::PayloadTooLarge
                            ? kV5PacketTooLarge
                            : kV5Malformed);
        co_return std::nullopt;
      }
      if (*frame) co_return **frame;
      auto room = reader.prepare(kReadChunk);
      auto read = socket.async_read_some(asio::buffer(room.data(), room.size()),
                                         asio::as_tuple(asio::use_awaitable));
      auto [ec, n] = co_await std::move(read);
      reader.commit(n);
      if (ec || n == 0) co_return std::nullopt;
      last_read = std::chrono::steady_clock::now();
    }
    co_return std::nullopt;
  }

  bool topic_allowed(std::string_view topic) const {
    if (confine_prefix.empty()) return true;
    return topic.starts_with(confine_prefix);
  }

  bool filter_allowed(std::string_view filter) const {
    if (confine_prefix.empty()) return true;
    if (filter.starts_with("$share/")) {
      const auto slash = filter.find('/', 7);
      if (slash == std::string_view::npos) return false;
      filter.remove_prefix(slash + 1);
    }
    return filter.starts_with(confine_prefix);
  }

  // Whom the login is counted for: the client the proxy carries on this link, or the peer.
  std::string client_address() const {
    if (auto origin = core::accepted_link_origin(socket)) return std::move(*origin);
    return peer_address;
  }

  void refuse(std::uint8_t v4_code, std::uint8_t v5_code) {
    send(wire::connack(version, false, version == Version::V5 ? v5_code : v4_code));
  }

  asio::awaitable<void> run() {
    auto self = shared_from_this();
    auto executor = socket.get_executor();
    asio::co_spawn(executor, watchdog(), asio::detached);
    auto first = co_await read_frame();
    pending.release();
    if (!first || codec::packet_type(static_cast<std::uint8_t>((*first)[0])) !=
                      codec::PacketType::Connect) {
      co_await flush_and_close();
      co_return;
    }
    if (!co_await handle_connect(*first)) {
      co_await flush_and_close();
      co_return;
    }
    reader.set_max_frame_length(broker->settings.max_packet_size);
    writer_running = true;
    asio::co_spawn(executor, writer(), asio::detached);
    asio::co_spawn(executor, deliver(),
                   asio::bind_cancellation_slot(delivery_cancel->slot(),
                                                [keep = delivery_cancel](std::exception_ptr) {}));
    while (!closed) {
      auto frame = co_await read_frame();
      if (!frame) break;
      std::vector<bool> refused;
      if (anonymous && broker->settings.anonymous_may_use) {
        auto judging = anonymous_refusals(*frame);
        refused = co_await std::move(judging);
      }
      if (!handle_packet(*frame, refused)) break;
    }
    co_await finish();
  }

  // For a client without a password: which of a PUBLISH's topic or a SUBSCRIBE's filters (in
  // packet order) it may not use. Empty for other packets and for one that cannot be read.
  asio::awaitable<std::vector<bool>> anonymous_refusals(std::string_view frame) {
    std::vector<bool> refused;
    const auto& check = broker->settings.anonymous_may_use;
    std::vector<std::string> names;
    const auto type = codec::packet_type(static_cast<std::uint8_t>(frame[0]));
    if (type == codec::PacketType::Publish) {
      if (auto view = codec::view_publish(frame, version)) names.emplace_back(view->topic);
    } else if (type == codec::PacketType::Subscribe) {
      if (auto subscribe = codec::read_subscribe(frame, version)) {
        for (const auto& s : subscribe->subscriptions) {
          names.emplace_back(mqtt_proxy::effective_filter(s.filter));
        }
      }
    }
    for (auto& name : names) {
      auto judged = check(organization, std::move(name));
      refused.push_back(!co_await std::move(judged));
    }
    co_return refused;
  }

  // The will of a CONNECT, sent when the connection ends without a DISCONNECT.
  void take_will(const codec::Will& connect_will) {
    realtime::Message message;
    message.topic = connect_will.topic;
    message.payload = std::make_shared<const std::string>(connect_will.payload);
    message.qos = connect_will.qos;
    message.retain = connect_will.retain;
    if (version == Version::V5) {
      // The delay is the broker's business: every other property goes out with the will.
      codec::Properties forwarded;
      for (const auto& p : connect_will.properties) {
        if (p.id == codec::property::kWillDelayInterval) {
          will_delay = p.number;
        } else {
          forwarded.push_back(p);
        }
      }
      if (!forwarded.empty()) {
        message.properties = std::make_shared<const std::string>(encode_properties_body(forwarded));
      }
    }
    will = std::move(message);
  }

  asio::awaitable<bool> handle_connect(std::string_view frame) {
    auto connect = codec::read_connect(frame, version);
    if (!connect || !codec::check_fixed_header(frame, version)) {
      if (version == Version::V5) refuse(0, kV5Malformed);
      co_return false;
    }
    if (connect->protocol_level != static_cast<std::uint8_t>(version)) {
      refuse(kV4BadProtocol, kV5BadProtocol);
      co_return false;
    }
    // This broker knows no extended authentication: a client that asks for one is told so and
    // goes (MQTT 5 section 4.12).
    if (version == Version::V5 &&
        has_property(connect->properties, codec::property::kAuthenticationMethod)) {
      refuse(0, kV5BadAuthenticationMethod);
      co_return false;
    }
    const auto& settings = broker->settings;
    const std::string username = connect->username.value_or("");
    const std::string password = connect->password.value_or("");
    if (has_internal_prefix(connect->client_id)) {
      if (!equal_constant_time(password, mqtt_proxy::internal_client_password())) {
        refuse(kV4NotAuthorized, kV5NotAuthorized);
        co_return false;
      }
      internal = true;
    }
    if (!internal) {
      const auto& auth = version == Version::V5 ? settings.v5_auth : settings.v4_auth;
      if (settings.refuse_without_login && username.empty() && password.empty()) {
        refuse(kV4NotAuthorized, kV5NotAuthorized);
        co_return false;
      }
      if (auth) {
        auto decide = auth(LoginAttempt{connect->client_id, username, password, client_address(),
                                        core::accepted_link_token(socket)});
        const auto verdict = co_await std::move(decide);
        if (verdict == LoginVerdict::Busy) {
          refuse(kV4ServerUnavailable, kV5ConnectionRateExceeded);
          co_return false;
        }
        if (verdict == LoginVerdict::Unavailable) {
          refuse(kV4ServerUnavailable, kV5ServerUnavailable);
          co_return false;
        }
        if (verdict != LoginVerdict::Admitted || closed) {
          refuse(kV4NotAuthorized, kV5NotAuthorized);
          co_return false;
        }
      }
      organization = namespace_of(username, connect->client_id);
      if (settings.confine_to_username) confine_prefix = organization + "/";
      anonymous = password.empty();
    }
    std::string client_id = connect->client_id;
    std::string assigned;
    const bool clean = connect->clean_start;
    if (client_id.empty()) {
      if (version == Version::V311 && !clean) {
        refuse(kV4IdentifierRejected, 0);
        co_return false;
      }
      client_id = random_client_id();
      if (version == Version::V5) assigned = client_id;
    }
    if (version == Version::V5) {
      session_expiry =
          property_number(connect->properties, codec::property::kSessionExpiryInterval, 0);
      persistent = session_expiry > 0;
      const auto receive_max =
          property_number(connect->properties, codec::property::kReceiveMaximum, 65535);
      window = static_cast<std::uint16_t>(
          std::min<std::uint32_t>(receive_max, settings.inflight_window));
      client_max_packet =
          property_number(connect->properties, codec::property::kMaximumPacketSize, 0);
    } else {
      persistent = !clean;
      session_expiry = persistent ? 0xFFFFFFFF : 0;
      window = settings.inflight_window;
    }
    if (window == 0) window = 1;
    keep_alive = connect->keep_alive;
    if (connect->will && topic_allowed(connect->will->topic)) take_will(*connect->will);

    // Attach to the session, taking it over from a connection that still holds it. A client
    // without a password has sessions of its own: under a logged-in client's user name and
    // identifier it neither takes that client's session over nor reads what it subscribed.
    const bool logged_in = internal || !password.empty();
    const std::string key =
        std::string(logged_in ? "login" : "anonymous") + '\0' + username + '\0' + client_id;
    bool session_present = false;
    std::shared_ptr<Connection> previous;
    {
      std::lock_guard lock(broker->mutex);
      if (broker->connections.load() > settings.max_connections) {
        refuse(0x03, kV5ServerBusy);
        co_return false;
      }
      auto& slot = broker->sessions[key];
      if (slot) previous = slot->owner.lock();
      if (slot && clean) {
        // The old session ends here: a will still waiting for its delay goes out now.
        if (auto pending = slot->take_pending_will()) publish_will(*slot->link, std::move(*pending));
        slot->link->disconnect();
        slot.reset();
      }
      if (!slot) {
        auto link = broker->router->open_link(client_id, realtime::LinkQueueLimits{
                                                             settings.queue_packets,
                                                             settings.queue_bytes});
        if (!link) {
          broker->sessions.erase(key);
          refuse(0x03, kV5ServerBusy);
          co_return false;
        }
        slot = std::make_shared<Session>();
        slot->key = key;
        slot->client_id = client_id;
        slot->link = std::move(*link);
      } else {
        session_present = true;
        // Back before the will's delay passed: the will is not sent.
        slot->take_pending_will();
      }
      session = slot;
      generation = ++session->generation;
      session->owner = weak_from_this();
      connected = true;
    }
    if (previous && previous.get() != this) {
      auto prev_executor = previous->socket.get_executor();
      asio::post(prev_executor, [previous] {
        previous->disconnect_with(kV5SessionTakenOver);
        asio::co_spawn(previous->socket.get_executor(), previous->flush_and_close(),
                       asio::detached);
      });
    }
    send(wire::connack(version, session_present, 0, settings.inflight_window,
                       static_cast<std::uint32_t>(settings.max_packet_size), assigned));
    if (session_present) resend_inflight();
    co_return true;
  }

  void resend_inflight() {
    std::lock_guard lock(session->mutex);
    for (auto& [id, out] : session->inflight) {
      if (out.released) {
        send(wire::ack(6, id, version));
      } else {
        send(publish_bytes(out.delivery, id, true));
      }
    }
  }

  std::string publish_bytes(const realtime::Delivery& d, std::uint16_t id, bool dup) const {
    const auto& m = *d.message;
    std::string_view payload = m.payload ? std::string_view(*m.payload) : std::string_view{};
    std::string scratch;
    const std::string_view props = properties_for_delivery(m, scratch);
    return wire::publish(version, m.topic, payload, d.qos, d.retain, dup, id, props,
                         d.subscription_ids);
  }

  std::size_t inflight_count() {
    std::lock_guard lock(session->mutex);
    return session->inflight.size();
  }

  // Sends what the session's link receives, within the in-flight window.
  asio::awaitable<void> deliver() {
    auto self = shared_from_this();
    auto link = session->link;
    for (;;) {
      {
        std::unique_lock lock(session->mutex);
        while (!session->backlog.empty() && !closed) {
          auto d = std::move(session->backlog.front());
          session->backlog.pop_front();
          lock.unlock();
          deliver_one(std::move(d));
          lock.lock();
        }
      }
      while (!closed && (inflight_count() >= window || outbox_bytes > 1'048'576)) {
        auto wait = delivery_wake.async_wait(asio::as_tuple(asio::use_awaitable));
        co_await std::move(wait);
        delivery_wake.expires_at(std::chrono::steady_clock::time_point::max());
      }
      if (closed) co_return;
      std::optional<realtime::Delivery> d;
      try {
        auto receive = link->receive();
        d = co_await std::move(receive);
      } catch (const std::exception&) {
        co_return;
      }
      if (!d) co_return;
      if (closed) {
        if (d->qos > 0) {
          std::lock_guard lock(session->mutex);
          session->backlog.push_back(std::move(*d));
        }
        co_return;
      }
      deliver_one(std::move(*d));
      // Drain what is already queued without suspending.
      while (!closed && inflight_count() < window && outbox_bytes <= 1'048'576) {
        auto more = link->try_receive();
        if (!more) break;
        deliver_one(std::move(*more));
      }
    }
  }

  void deliver_one(realtime::Delivery d) {
    // Past its expiry a message is not sent (retained, queued for an absent session, or waiting
    // in the window); once sent it completes its QoS flow.
    if (expired(*d.message, std::chrono::steady_clock::now())) return;
    std::uint16_t id = 0;
    if (d.qos > 0) {
      std::lock_guard lock(session->mutex);
      id = session->allocate_id();
      if (id == 0) return;
    }
    std::string bytes = publish_bytes(d, id, false);
    if (client_max_packet != 0 && bytes.size() > client_max_packet) return;
    if (d.qos > 0) {
      std::lock_guard lock(session->mutex);
      session->inflight.emplace(id, Outgoing{std::move(d), false});
    }
    send(std::move(bytes));
  }

  // `refused`: anonymous_refusals of the frame.
  bool handle_packet(std::string_view frame, const std::vector<bool>& refused) {
    if (auto header = codec::check_fixed_header(frame, version); !header) {
      CORVANE_DEBUG(kBrokerTarget, "MQTT broker closed a connection after a malformed packet",
                    {"client_id", session->client_id}, {"error", header.error()});
      disconnect_with(kV5Malformed);
      return false;
    }
    const auto first = static_cast<std::uint8_t>(frame[0]);
    switch (codec::packet_type(first)) {
      case codec::PacketType::Publish:
        return handle_publish(frame, !refused.empty() && refused.front());
      case codec::PacketType::Puback:
      case codec::PacketType::Pubcomp: {
        auto id = wire::ack_packet_id(frame);
        if (!id) return false;
        {
          std::lock_guard lock(session->mutex);
          session->inflight.erase(*id);
        }
        delivery_wake.cancel();
        return true;
      }
      case codec::PacketType::Pubrec: {
        auto id = wire::ack_packet_id(frame);
        if (!id) return false;
        const bool failed = version == Version::V5 && frame.size() > 4 &&
                            static_cast<std::uint8_t>(frame[4]) >= 0x80;
        bool known = false;
        {
          std::lock_guard lock(session->mutex);
          auto it = session->inflight.find(*id);
          if (it != session->inflight.end()) {
            known = true;
            if (failed) {
              session->inflight.erase(it);
            } else {
              it->second.released = true;
            }
          }
        }
        if (failed) {
          delivery_wake.cancel();
        } else {
          send(wire::ack(6, *id, version, known ? 0 : kV5PacketIdNotFound));
        }
        return true;
      }
      case codec::PacketType::Pubrel: {
        auto id = wire::ack_packet_id(frame);
        if (!id) return false;
        bool known = false;
        {
          std::lock_guard lock(session->mutex);
          known = session->incoming_qos2.erase(*id) > 0;
        }
        send(wire::ack(7, *id, version, known ? 0 : kV5PacketIdNotFound));
        return true;
      }
      case codec::PacketType::Subscribe:
        return handle_subscribe(frame, refused);
      case codec::PacketType::Unsubscribe:
        return handle_unsubscribe(frame);
      case codec::PacketType::Pingreq:
        send(wire::pingresp());
        return true;
      case codec::PacketType::Disconnect: {
        const bool keep_will = version == Version::V5 && frame.size() > 2 &&
                               static_cast<std::uint8_t>(frame[2]) == kV5DisconnectWithWill;
        will_due = keep_will;
        if (version == Version::V5) {
          // The client may change the interval on leaving, but not from zero.
          if (auto expiry = wire::disconnect_session_expiry(frame); expiry && session_expiry != 0) {
            session_expiry = *expiry;
            persistent = session_expiry > 0;
          }
        }
        return false;
      }
      default:
        disconnect_with(kV5ProtocolError);
        return false;
    }
  }

  bool handle_publish(std::string_view frame, bool refused) {
    auto view = codec::view_publish(frame, version);
    if (!view) {
      disconnect_with(kV5Malformed);
      return false;
    }
    if (version == Version::V5 && !view->properties.empty()) {
      auto full = codec::read_publish(frame, version);
      if (!full) {
        disconnect_with(kV5Malformed);
        return false;
      }
      for (const auto& p : full->properties) {
        if (p.id == codec::property::kTopicAlias) {
          disconnect_with(kV5TopicAliasInvalid);
          return false;
        }
      }
    }
    if (view->topic.empty() || view->topic.find_first_of("+#") != std::string_view::npos) {
      disconnect_with(kV5TopicNameInvalid);
      return false;
    }
    const std::uint16_t id = view->packet_id;
    const bool allowed = topic_allowed(view->topic) && !refused;
    bool duplicate = false;
    bool over_receive_maximum = false;
    if (view->qos == 2) {
      std::lock_guard lock(session->mutex);
      // A QoS 2 PUBLISH stays unacknowledged until its PUBCOMP; QoS 1 is acknowledged at once,
      // so only these count against the Receive Maximum the CONNACK offered.
      duplicate = session->incoming_qos2.contains(id);
      over_receive_maximum = !duplicate && version == Version::V5 &&
                             session->incoming_qos2.size() >= receive_maximum();
      if (!duplicate && !over_receive_maximum) session->incoming_qos2.insert(id);
    }
    if (over_receive_maximum) {
      CORVANE_DEBUG(kBrokerTarget, "MQTT broker closed a connection over its Receive Maximum",
                    {"client_id", session->client_id},
                    {"receive_maximum", static_cast<std::uint64_t>(receive_maximum())});
      disconnect_with(kV5ReceiveMaximumExceeded);
      return false;
    }
    if (allowed && !duplicate) {
      realtime::Message message;
      message.topic = std::string(view->topic);
      message.payload = std::make_shared<const std::string>(view->payload);
      message.qos = view->qos;
      message.retain = view->retain;
      if (!view->properties.empty()) {
        message.properties = std::make_shared<const std::string>(view->properties);
        stamp_expiry(message);
      }
      if (auto routed = session->link->publish(std::move(message)); !routed) {
        disconnect_with(kV5TopicNameInvalid);
        return false;
      }
    }
    const std::uint8_t reason = allowed ? 0 : kV5NotAuthorized;
    if (view->qos == 1) send(wire::ack(4, id, version, reason));
    if (view->qos == 2) send(wire::ack(5, id, version, reason));
    return true;
  }

  bool handle_subscribe(std::string_view frame, const std::vector<bool>& refused) {
    auto subscribe = codec::read_subscribe(frame, version);
    if (!subscribe) {
      disconnect_with(kV5Malformed);
      return false;
    }
    const std::uint32_t subscription_id = property_number(
        subscribe->properties, codec::property::kSubscriptionIdentifier, 0);
    codec::Suback suback;
    suback.packet_id = subscribe->packet_id;
    for (std::size_t i = 0; i < subscribe->subscriptions.size(); ++i) {
      const auto& s = subscribe->subscriptions[i];
      if (!filter_allowed(s.filter) || (i < refused.size() && refused[i])) {
        suback.codes.push_back(version == Version::V5 ? kV5NotAuthorized
                                                      : codec::kSubackFailure);
        continue;
      }
      realtime::SubscribeOptions options;
      options.max_qos = static_cast<std::uint8_t>(s.options & 0x03);
      if (version == Version::V5) {
        options.no_local = (s.options & 0x04) != 0;
        options.retain_as_published = (s.options & 0x08) != 0;
        options.retain_handling = static_cast<realtime::RetainHandling>((s.options >> 4) & 0x03);
        options.subscription_id = subscription_id;
      }
      auto outcome = session->link->subscribe(s.filter, options);
      if (!outcome) {
        suback.codes.push_back(version == Version::V5 ? kV5TopicFilterInvalid
                                                      : codec::kSubackFailure);
      } else {
        suback.codes.push_back(options.max_qos);
      }
    }
    send(codec::write_suback(suback, version));
    return true;
  }

  bool handle_unsubscribe(std::string_view frame) {
    auto unsubscribe = codec::read_unsubscribe(frame, version);
    if (!unsubscribe) {
      disconnect_with(kV5Malformed);
      return false;
    }
    std::vector<std::uint8_t> reasons;
    for (const auto& filter : unsubscribe->filters) {
      reasons.push_back(session->link->unsubscribe(filter) ? 0 : kV5NoSubscriptionExisted);
    }
    send(wire::unsuback(unsubscribe->packet_id, version, reasons));
    return true;
  }

  asio::awaitable<void> finish() {
    if (will && will_due) release_will(std::move(*will));
    will.reset();
    co_await flush_and_close();
    bool drop = false;
    {
      std::lock_guard lock(broker->mutex);
      auto it = broker->sessions.find(session->key);
      const bool ours = it != broker->sessions.end() && it->second == session &&
                        session->generation == generation;
      if (ours) {
        session->owner.reset();
        if (!persistent) {
          broker->sessions.erase(it);
          drop = true;
        }
      }
    }
    if (drop) session->link->disconnect();
    if (!drop && persistent && session_expiry != 0xFFFFFFFF && session->generation == generation) {
      // The wait holds the broker, not this connection, which may be gone by then.
      asio::co_spawn(socket.get_executor(),
                     expire_session(broker, session, generation, session_expiry), asio::detached);
    }
  }

  // Publishes the will of a connection that ended without a normal DISCONNECT: at once, or
  // after its delay (MQTT 5), which the session's end cuts short and a new connection to the
  // session cancels.
  void release_will(realtime::Message message) {
    const std::uint32_t session_left = persistent ? session_expiry : 0;
    const std::uint32_t delay = std::min(will_delay, session_left);
    bool publish_now = delay == 0;
    std::uint64_t sequence = 0;
    if (!publish_now) {
      std::lock_guard lock(broker->mutex);
      auto it = broker->sessions.find(session->key);
      const bool session_lives = it != broker->sessions.end() && it->second == session;
      if (!session_lives) {
        publish_now = true;  // taken over by a clean start: the session has ended
      } else if (session->generation != generation) {
        return;  // a new connection already holds the session
      } else {
        std::lock_guard session_lock(session->mutex);
        session->pending_will = std::move(message);
        sequence = ++session->will_sequence;
      }
    }
    if (publish_now) {
      publish_will(*session->link, std::move(message));
      return;
    }
    asio::co_spawn(socket.get_executor(), publish_will_later(session, sequence, delay),
                   asio::detached);
  }

  static asio::awaitable<void> publish_will_later(std::shared_ptr<Session> s,
                                                  std::uint64_t sequence, std::uint32_t seconds) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::seconds(seconds));
    auto wait = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await std::move(wait);
    std::optional<realtime::Message> pending;
    {
      std::lock_guard lock(s->mutex);
      if (s->will_sequence == sequence) {
        pending = std::move(s->pending_will);
        s->pending_will.reset();
      }
    }
    if (pending) publish_will(*s->link, std::move(*pending));
  }
};

// Ends a persistent session that nobody took back within its expiry interval.
asio::awaitable<void> expire_session(std::shared_ptr<BrokerState> broker,
                                     std::shared_ptr<Session> s, std::uint64_t gen,
                                     std::uint32_t seconds) {
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
  timer->expires_after(std::chrono::seconds(seconds));
  {
    std::lock_guard lock(broker->mutex);
    if (broker->stopped) co_return;
    std::erase_if(broker->expiry_timers, [](const auto& weak) { return weak.expired(); });
    broker->expiry_timers.push_back(timer);
  }
  auto wait = timer->async_wait(asio::as_tuple(asio::use_awaitable));
  co_await std::move(wait);
  bool drop = false;
  {
    std::lock_guard lock(broker->mutex);
    auto it = broker->sessions.find(s->key);
    if (it != broker->sessions.end() && it->second == s && s->generation == gen &&
        s->owner.expired()) {
      broker->sessions.erase(it);
      drop = true;
    }
  }
  if (drop) {
    // The session ends: a will still waiting goes out first.
    if (auto pending = s->take_pending_will()) publish_will(*s->link, std::move(*pending));
    s->link->disconnect();
  }
}

}  // namespace

asio::awaitable<void> BrokerState::accept_loop(tcp::acceptor& acceptor, Version version) {
  auto self = shared_from_this();
  auto executor = co_await asio::this_coro::executor;
  core::WarnThrottle refused;
  while (!stopped) {
    // Each connection on a strand of the next lane: the connections spread over the threads.
    auto strand =
        asio::make_strand(core::next_lane(asio::query(executor, asio::execution::context)));
    auto accept = acceptor.async_accept(strand, asio::as_tuple(asio::use_awaitable));
    auto [ec, socket] = co_await std::move(accept);
    if (ec) {
      if (stopped || ec == asio::error::operation_aborted) co_return;
      // Out of descriptors and the like: wait before the next attempt instead of spinning; the
      // clients waiting meanwhile are closed with a spare descriptor each.
      CORVANE_DEBUG(kBrokerTarget, "MQTT broker cannot accept a connection",
                    {"error", ec.message()});
      if (core::out_of_descriptors(ec)) {
        core::DescriptorReserve::process().turn_away(acceptor.native_handle(), kTurnedAwayAtOnce);
      }
      asio::steady_timer pause(executor, kAcceptErrorPause);
      auto waiting = pause.async_wait(asio::as_tuple(asio::use_awaitable));
      co_await std::move(waiting);
      continue;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    const auto peer = socket.remote_endpoint(ignored);
    // At the cap a connection still waiting for its CONNECT makes room; without one the newcomer
    // is turned away.
    if (connections.load() >= settings.max_connections && !pending->evict_oldest()) {
      if (auto count = refused.note()) {
        CORVANE_WARN(kBrokerTarget,
                     "MQTT broker connection limit reached: new connections are closed until "
                     "some end",
                     {"limit", static_cast<std::uint64_t>(settings.max_connections)},
                     {"refused", *count});
      }
      socket.close(ignored);
      continue;
    }
    ++connections;
    auto connection = std::make_shared<Connection>(self, std::move(socket), version);
    connection->peer_address = peer.address().to_string();
    {
      std::lock_guard lock(mutex);
      std::erase_if(live, [](const auto& weak) { return weak.expired(); });
      live.push_back(connection);
    }
    std::weak_ptr<Connection> weak = connection;
    connection->pending = pending->admit(peer.address().to_string(), [weak] {
      auto c = weak.lock();
      if (!c) return;
      c->uncount();
      asio::post(c->socket.get_executor(), [c] {
        if (c->connected || c->closed) return;
        CORVANE_DEBUG(kBrokerTarget, "MQTT broker closed a connection still without CONNECT",
                      {"reason", "too many connections waiting for their CONNECT"});
        c->close();
      });
    });
    auto run = [](std::shared_ptr<Connection> c) -> asio::awaitable<void> {
      try {
        co_await c->run();
      } catch (const std::exception& e) {
        CORVANE_DEBUG(kBrokerTarget, "MQTT broker connection failed", {"error", e.what()});
        c->close();
      }
      c->pending.release();
      c->uncount();
    };
    asio::co_spawn(strand, run(connection), asio::detached);
  }
}

Broker::Broker(std::shared_ptr<BrokerState> state) : state_(std::move(state)) {}
Broker::~Broker() { stop(); }

std::expected<std::shared_ptr<Broker>, std::string> Broker::start(asio::any_io_executor executor,
                                                                  BrokerSettings settings) {
  auto state = std::make_shared<BrokerState>();
  state->settings = std::move(settings);
  realtime::RouterLimits limits;
  limits.link_queue_packets = state->settings.queue_packets;
  limits.link_queue_bytes = state->settings.queue_bytes;
  state->router = realtime::Router::create(limits);
  auto bind = [&](std::uint16_t port) -> std::expected<tcp::acceptor, std::string> {
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(state->settings.address, ec);
    if (ec) return std::unexpected("invalid listen address " + state->settings.address);
    tcp::acceptor acceptor(executor);
    const tcp::endpoint endpoint(address, port);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      return std::unexpected(fmt::format("cannot listen on {}:{}: {}", state->settings.address,
                                         port, ec.message()));
    }
    return acceptor;
  };
  // Each listener stands on its own: one whose port is taken leaves the other serving.
  auto listen = [&](std::uint16_t port, std::string_view name, std::optional<tcp::acceptor>& slot,
                    std::uint16_t& bound) {
    auto acceptor = bind(port);
    if (!acceptor) {
      CORVANE_ERROR(kBrokerTarget, "MQTT broker listener failed", {"listener", name},
                    {"error", acceptor.error()});
      return acceptor.error();
    }
    bound = acceptor->local_endpoint().port();
    slot.emplace(std::move(*acceptor));
    return std::string();
  };
  const auto v4_error =
      listen(state->settings.v4_port, "mqtt-unified-backend-v4", state->v4_acceptor, state->v4_port);
  const auto v5_error =
      listen(state->settings.v5_port, "mqtt-unified-backend-v5", state->v5_acceptor, state->v5_port);
  if (state->settings.every_listener && (!state->v4_acceptor || !state->v5_acceptor)) {
    return std::unexpected(v4_error.empty() ? v5_error : v4_error);
  }
  if (!state->v4_acceptor && !state->v5_acceptor) {
    return std::unexpected(v4_error + "; " + v5_error);
  }
  state->pending.emplace(state->settings.pending);
  state->lifetime =
      core::ContextLifetime::of(asio::query(executor, asio::execution::context));
  std::weak_ptr<BrokerState> weak = state;
  state->watch = state->lifetime->watch([weak] {
    auto s = weak.lock();
    if (!s) return;
    s->v4_acceptor.reset();
    s->v5_acceptor.reset();
    s->end_run();
  });
  if (state->v4_acceptor) {
    asio::co_spawn(executor, state->accept_loop(*state->v4_acceptor, Version::V311),
                   asio::detached);
  }
  if (state->v5_acceptor) {
    asio::co_spawn(executor, state->accept_loop(*state->v5_acceptor, Version::V5), asio::detached);
  }
  return std::make_shared<Broker>(state);
}

std::uint16_t Broker::v4_port() const { return state_->v4_port; }
std::uint16_t Broker::v5_port() const { return state_->v5_port; }
std::size_t Broker::session_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->sessions.size();
}

void Broker::stop() {
  if (state_->stopped.exchange(true)) return;
  auto state = state_;
  bool context_ended = false;
  if (state->watch) {
    context_ended = true;
    state->lifetime->forget(*state->watch, [&context_ended] { context_ended = false; });
    state->watch.reset();
  }
  if (context_ended) {
    // The runtime is gone: its shut-down closed the listeners and ended every connection and
    // timer. What is left are the sessions and their links.
    std::unordered_map<std::string, std::shared_ptr<Session>> sessions;
    {
      std::lock_guard lock(state->mutex);
      sessions.swap(state->sessions);
    }
    for (auto& [key, session] : sessions) session->link->disconnect();
    return;
  }
  auto close_acceptor = [&state](std::optional<tcp::acceptor>& acceptor) {
    if (!acceptor) return;
    asio::post(acceptor->get_executor(), [state, &acceptor] {
      boost::system::error_code ignored;
      acceptor->close(ignored);
    });
  };
  close_acceptor(state->v4_acceptor);
  close_acceptor(state->v5_acceptor);
  state->end_run();
  std::vector<std::shared_ptr<Connection>> connections;
  std::unordered_map<std::string, std::shared_ptr<Session>> sessions;
  std::vector<std::shared_ptr<asio::steady_timer>> timers;
  {
    std::lock_guard lock(state->mutex);
    for (auto& weak : state->live) {
      if (auto c = weak.lock()) connections.push_back(std::move(c));
    }
    sessions.swap(state->sessions);
    for (auto& weak : state->expiry_timers) {
      if (auto t = weak.lock()) timers.push_back(std::move(t));
    }
    state->expiry_timers.clear();
  }
  for (auto& c : connections) {
    asio::post(c->socket.get_executor(), [c] { c->close(); });
  }
  // The sessions end with the broker: their links leave the router (ending the deliveries that
  // wait on them) and the persistent ones wait for no expiry.
  for (auto& [key, session] : sessions) session->link->disconnect();
  for (auto& t : timers) {
    asio::post(t->get_executor(), [t] { t->cancel(); });
  }
}

}  // namespace corvane::mqtt
