#include "websocket/connection.hpp"

#include <algorithm>
#include <exception>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "core/log.hpp"
#include "core/timeout.hpp"
#include "core/unicode_text.hpp"
#include "core/uuid.hpp"
#include "http_server/idle_upgrades.hpp"
#include "http_server/socket_caller_watch.hpp"
#include "realtime/connections.hpp"
#include "realtime/hub.hpp"
#include "realtime/limits.hpp"
#include "realtime/presence.hpp"
#include "realtime/router.hpp"
#include "realtime/topics.hpp"
#include "websocket/delivery_gate.hpp"
#include "websocket/dispatch.hpp"
#include "websocket/frame_reader.hpp"
#include "websocket/log_targets.hpp"
#include "websocket/outbound.hpp"
#include "websocket/session.hpp"
#include "websocket/settings.hpp"

namespace corvane::websocket {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;

namespace {

constexpr std::chrono::seconds kWriterDrainLimit{10};

std::string text_frame(boost::json::object frame) {
  return json::to_text(boost::json::value(std::move(frame)));
}

// The channel of a live message: its topic without the organization key and "/".
std::string_view message_channel(const realtime::Message& message, std::string_view org) {
  std::string_view topic = message.topic;
  if (topic.size() > org.size() && topic.starts_with(org) && topic[org.size()] == '/') {
    return topic.substr(org.size() + 1);
  }
  return topic;
}

// The only writer of the socket: its own frames and the live messages of the link, in the order
// they were queued. It wakes when the queue has something, takes everything at once, writes it
// frame after frame and goes back to waiting, so a quiet connection holds no writing state. Once
// the queue is finished and written, or a write fails, it sends the Close frame and ends.
// A live message the delivery gate does not let through as it is waits for the authorizer's
// answer about its channel, and what was queued after it waits with it; a refused one is dropped.
class SocketWriter : public std::enable_shared_from_this<SocketWriter> {
 public:
  SocketWriter(std::shared_ptr<WsStream> socket, std::shared_ptr<OutboundQueue> queue,
               std::shared_ptr<std::atomic<std::uint64_t>> bytes_out, std::string org)
      : socket_(std::move(socket)),
        queue_(std::move(queue)),
        bytes_out_(std::move(bytes_out)),
        org_(std::move(org)) {}

  void start() { wait(); }
  // What the session tells about the connection's subscriptions.
  DeliveryGate& gate() { return gate_; }
  // Fired once the Close frame is sent (or could not be).
  realtime::CloseSignal done;

  // Whether every item queued so far is written (or dropped), or the writer has ended.
  bool written() { return ended_ || settled() >= queue_->entered(); }
  // Runs `then` on the socket's executor once every item queued by now is written (or dropped),
  // or the writer has ended; at once when that is so already. One at a time.
  void when_written(std::function<void()> then) {
    if (written()) return then();
    until_ = queue_->entered();
    then_ = std::move(then);
  }

 private:
  std::uint64_t settled() const { return base_ + next_; }
  // Runs the caller of when_written once what it waits for is written.
  void check_written() {
    if (!then_ || (!ended_ && settled() < until_)) return;
    std::exchange(then_, nullptr)();
  }

  void wait() {
    queue_->when_ready(socket_->get_executor(), [self = shared_from_this()] { self->turn(); });
  }

  void turn() {
    if (!queue_->take_now(batch_)) return end();
    if (batch_.empty()) return wait();
    next_ = 0;
    write_next();
  }

  void write_next() {
    for (;; ++next_) {
      check_written();
      if (next_ == batch_.size()) {
        base_ += batch_.size();
        batch_.clear();
        next_ = 0;
        return turn();
      }
      auto& item = batch_[next_];
      if (item.text || gate_.open()) break;
      const std::string_view channel = message_channel(*item.message, org_);
      const auto verdict = gate_.verdict(channel);
      if (verdict == DeliveryGate::Verdict::Send) break;
      if (verdict == DeliveryGate::Verdict::Ask) return ask(std::string(channel));
      item.message.reset();
    }
    auto& item = batch_[next_];
    frame_ = item.text ? std::move(item.text) : live_frame(item.message, org_);
    item.message.reset();
    bytes_out_->fetch_add(frame_->size(), std::memory_order_relaxed);
    socket_->async_write(asio::buffer(*frame_),
                         [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                           self->frame_.reset();
                           if (ec) {
                             self->batch_.clear();
                             return self->end();
                           }
                           ++self->next_;
                           self->write_next();
                         });
  }

  // Runs the authorizer for `channel` on the connection's executor; the writer goes on with the
  // same message once it has answered (a failed run refuses).
  void ask(std::string channel) {
    auto executor = socket_->get_executor();
    auto asking = authorize_ws_subscribe(gate_.check(), channel);
    asio::co_spawn(executor, std::move(asking),
                   asio::bind_executor(executor, [self = shared_from_this(), channel](
                                                     std::exception_ptr failure, bool allowed) {
                     self->gate_.decided(channel, !failure && allowed);
                     self->write_next();
                   }));
  }

  void end() {
    queue_->close();
    ended_ = true;
    check_written();
    socket_->async_close(ws::close_reason(ws::close_code::none),
                         [self = shared_from_this()](boost::system::error_code) { self->done.fire(); });
  }

  std::shared_ptr<WsStream> socket_;
  std::shared_ptr<OutboundQueue> queue_;
  std::shared_ptr<std::atomic<std::uint64_t>> bytes_out_;
  std::string org_;
  DeliveryGate gate_;
  std::vector<OutboundItem> batch_;
  std::size_t next_ = 0;
  realtime::Payload frame_;
  // Items of the batches before this one, all written or dropped.
  std::uint64_t base_ = 0;
  bool ended_ = false;
  // What when_written waits for, and what it runs then.
  std::uint64_t until_ = 0;
  std::function<void()> then_;
};

// The connection's context for the close: everything the ordered close undoes.
struct Live {
  std::shared_ptr<realtime::ConnectionRecord> record;
  std::shared_ptr<OutboundQueue> queue;
  std::shared_ptr<SocketWriter> writer;
  std::shared_ptr<realtime::Link> link;
};

// Everything one connection holds from its set-up to its close, in one piece on the heap. Between
// its client's messages a connection is this, its writer and the socket's pending read: no task
// frame waits with it.
struct WsConnection {
  WsConnection(std::shared_ptr<WsStream> stream, HandOver given,
               std::shared_ptr<const runners::RunServices> run_services, std::shared_ptr<void> held,
               std::uint64_t held_share)
      : socket(std::move(stream)),
        hold(std::move(held)),
        share(held_share),
        handover(std::move(given)),
        services(std::move(run_services)),
        reader(*socket, handover.max_frame_bytes) {}

  std::shared_ptr<WsStream> socket;
  // The slot each message's task is spawned with: a client that leaves during a frame's run
  // cancels the run through it.
  asio::cancellation_signal frame_cancel;
  std::shared_ptr<void> hold;  // the listener's count of the connection
  std::uint64_t share = 0;     // and whose share of the cap it counts in
  HandOver handover;
  std::shared_ptr<const runners::RunServices> services;
  std::string connection_id;
  Live live;
  SessionContext session;
  std::shared_ptr<realtime::CloseSignal> close;
  MessageReader<GuardedSocket> reader;
  // Listed while the connection is open: while it waits for a message it may give way at the
  // connection cap (http_server::IdleUpgrades).
  std::shared_ptr<http_server::IdleUpgrades::Entry> idle;
  // The frame loop waits for the client's next message, or for the writer to write what the
  // last one queued before it reads the next.
  bool reading = false;
  bool flushing = false;
  // The ordered close has begun.
  bool ending = false;
};

}  // namespace

realtime::Payload live_frame(const realtime::SharedMessage& message, std::string_view org) {
  const std::string_view channel = message_channel(*message, org);
  const bool prefixed = channel.size() != message->topic.size();
  // One published message reaches many connections of its organization: the first one frames it
  // and the others share the text.
  if (prefixed) {
    if (auto kept = message->encoded.get()) return kept;
  }
  std::string_view payload = message->payload ? std::string_view(*message->payload) : "";
  std::string frame = "{\"cx_channel\":";
  json::append_quoted(frame, channel);
  frame += ",\"data\":";
  if (auto data = json::read_json(payload)) {
    json::append_text(frame, *data);
  } else {
    json::append_quoted(frame, text::utf8_lossy(payload));
  }
  frame += '}';
  auto made = std::make_shared<const std::string>(std::move(frame));
  return prefixed ? message->encoded.keep(std::move(made)) : made;
}

std::string live_message_frame(const realtime::Delivery& delivery, std::string_view org) {
  return *live_frame(delivery.message, org);
}

namespace {

// The registration refusal: its frame and a Close frame, written straight to the socket (no writer
// runs yet); failures of either are ignored. The text is taken by value: the task starts only when
// awaited, after the caller's temporaries are gone.
asio::awaitable<void> refuse_registration(WsStream& socket, std::string_view organization,
                                          std::string text) {
  CORVANE_INFO(kGatewayTarget, "WS rejecting connection", {"organization_uuid", organization},
               {"error", text});
  const std::string frame = text_frame({{"error", text}});
  boost::system::error_code unsent;
  co_await socket.async_write(asio::buffer(frame), asio::redirect_error(asio::use_awaitable, unsent));
  boost::system::error_code ignored;
  co_await socket.async_close(ws::close_reason(ws::close_code::none),
                              asio::redirect_error(asio::use_awaitable, ignored));
}

// One message from the client, handled in its own frame so that a connection waiting for its next
// message holds none of this. False when the dispatch ends the connection.
asio::awaitable<bool> handle_received(Received received, WsConnection& connection) {
  OutboundQueue& queue = *connection.live.queue;
  realtime::ConnectionRecord& record = *connection.live.record;
  if (received.binary) {
    queue.try_put(text_frame({{"cx_error", "binary frames not supported"}}));
    co_return true;
  }
  if (received.oversized) {
    queue.try_put(text_frame({{"cx_error", "frame too large"}}));
    co_return true;
  }
  record.last_active.store(realtime::unix_now_secs(), std::memory_order_relaxed);
  record.frames_in.fetch_add(1, std::memory_order_relaxed);
  record.bytes_in.fetch_add(received.text.size(), std::memory_order_relaxed);
  boost::json::value frame;
  if (auto parsed = json::read_json(received.text)) {
    frame = std::move(*parsed);
  } else {
    frame = boost::json::string(text::utf8_lossy(received.text));
  }
  if (auto message = recognize_session_message(frame)) {
    queue.hold();
    auto handling = handle_session_message(connection.session, std::move(*message));
    co_await std::move(handling);
    queue.release();
    co_return true;
  }
  auto dispatching = dispatch_ws_frame(std::move(frame), connection.handover, queue,
                                       *connection.close, connection.services);
  // The frame's run ends when its client leaves the connection, as an HTTP request's does; the
  // connection then ends with it.
  http_server::SocketCallerWatch caller(connection.socket->next_layer().next_layer(),
                                        &connection.frame_cancel);
  auto watched = http_server::unless_caller_leaves(&caller, std::move(dispatching));
  const auto outcome = co_await std::move(watched);
  co_return outcome && *outcome != DispatchOutcome::EndConnection;
}

// The ordered close, once the frame loop has ended.
asio::awaitable<void> close_connection(WsConnection& connection) {
  const std::string& organization = connection.handover.organization;
  SessionContext& session = connection.session;
  Live& live = connection.live;
  auto dropping = realtime::drop_connection_presence(connection.connection_id);
  co_await std::move(dropping);
  realtime::unregister_connection(connection.handover.owner, connection.connection_id);
  release_session_channels(session);
  if (live.link) live.link->disconnect();
  session.link.reset();
  session.outbound.reset();
  session.gate.reset();
  live.link.reset();
  live.record.reset();
  auto writer = std::move(live.writer);
  live.queue->finish();
  live.queue.reset();
  auto draining = core::with_timeout(writer->done.wait(), kWriterDrainLimit);
  if (!co_await std::move(draining)) {
    // A client that reads nothing holds its writer: the socket goes, and the writer with it.
    boost::system::error_code ignored;
    beast::get_lowest_layer(*connection.socket).close(ignored);
    auto waiting = writer->done.wait();
    co_await std::move(waiting);
  }
  CORVANE_DEBUG(kGatewayTarget, "WS connection closed", {"organization_uuid", organization},
                {"connection_id", connection.connection_id});
}

// Registration, the writer, the session and the broker link: false when the connection was
// refused (the refusal is written) and ends here.
asio::awaitable<bool> open_connection(WsConnection& connection) {
  const HandOver& handover = connection.handover;
  connection.connection_id = to_string(new_uuid_v4());
  const std::string& connection_id = connection.connection_id;
  Live& live = connection.live;
  live.queue = std::make_shared<OutboundQueue>(static_cast<std::size_t>(
      std::min<std::uint64_t>(out_queue_capacity(current_ws_settings()), SIZE_MAX)));
  live.record = realtime::new_connection_record(connection_id, handover.organization,
                                                handover.client_address, handover.owner);
  live.record->outbound = live.queue;
  connection.close = live.record->close_signal;
  if (auto registered = realtime::register_connection(live.record, handover.connection_limit);
      !registered) {
    auto refusing =
        refuse_registration(*connection.socket, handover.organization, registered.error().text());
    co_await std::move(refusing);
    co_return false;
  }
  CORVANE_DEBUG(kGatewayTarget, "WS connection established",
                {"organization_uuid", handover.organization}, {"connection_id", connection_id},
                {"interface", handover.interface_name});

  live.writer = std::make_shared<SocketWriter>(connection.socket, live.queue, live.record->bytes_out,
                                               handover.organization);
  live.writer->start();

  SessionContext& session = connection.session;
  session.check = ChannelCheck{handover.organization, handover.environment,
                               handover.interface_name, handover.credential,
                               handover.managed,    handover.unverified,
                               handover.api_counter, connection.services,
                               handover.client};
  session.connection_id = connection_id;
  session.owner = handover.owner;
  session.outbound = live.queue;
  // The writer looks at the live messages; the session tells it what was subscribed.
  session.gate = std::shared_ptr<DeliveryGate>(live.writer, &live.writer->gate());
  if (auto* router = realtime::pubsub_router(); router == nullptr) {
    CORVANE_ERROR(kGatewayTarget, "WS pub/sub attach failed; channel ops disabled for this connection",
                  {"organization_uuid", handover.organization},
                  {"error", "WS pub/sub router not initialised"});
  } else if (auto link = router->open_link(connection_id, {}, live.queue); !link) {
    CORVANE_ERROR(kGatewayTarget, "WS pub/sub attach failed; channel ops disabled for this connection",
                  {"organization_uuid", handover.organization}, {"error", "link error: " + link.error()});
  } else {
    // The link's deliveries go straight to the outbound queue, framed by the writer.
    live.link = std::move(*link);
    session.link = live.link;
  }
  session.bucket = realtime::new_rate_bucket();
  co_return true;
}

// The ordered close, in a task of its own; the connection goes once it has closed.
void end_connection(std::shared_ptr<WsConnection> connection) {
  if (std::exchange(connection->ending, true)) return;
  connection->close->fire();
  auto executor = connection->socket->get_executor();
  auto closing = close_connection(*connection);
  asio::co_spawn(executor, std::move(closing),
                 [connection = std::move(connection)](const std::exception_ptr&) {});
}

// The close signal may fire on any thread (the expiry sweep, the shut-down). A connection whose
// frame loop waits for the client's next message begins its ordered close on its own executor
// with that read still pending: cancelling the read would fail the stream, and the writer could
// then send no Close frame. The writer's Close takes over the pending read, which reads the
// client's answering Close and ends. A connection busy with a message sees the signal once that
// message is handled.
void watch_close_signal(const std::shared_ptr<WsConnection>& connection) {
  auto executor = connection->socket->get_executor();
  connection->close->on_fire([executor, weak = std::weak_ptr<WsConnection>(connection)] {
    asio::post(executor, [weak] {
      auto held = weak.lock();
      if (held && (held->reading || held->flushing)) end_connection(std::move(held));
    });
  });
}

// Listed under the client address its place in the connection cap counts under. Giving way is an
// ordered close that waits for no answer: the Close frame goes out, and the client's side is read
// no further, so that the place is free in the time it takes to write the frame, whether the
// client answers the Close or not (a client that held the place idle may well not).
void enlist_idle(const std::shared_ptr<WsConnection>& connection) {
  auto executor = connection->socket->get_executor();
  connection->idle = http_server::IdleUpgrades::process().enlist(
      connection->share, [executor, weak = std::weak_ptr<WsConnection>(connection)] {
        // On the connection's own executor, while it is still there: its socket is its own.
        asio::post(executor, [weak] {
          auto held = weak.lock();
          if (!held) return;
          held->close->fire();
          boost::system::error_code ignored;
          beast::get_lowest_layer(*held->socket).shutdown(asio::ip::tcp::socket::shutdown_receive,
                                                          ignored);
        });
      });
}

void read_next(std::shared_ptr<WsConnection> connection);

// The next read once the writer has written what the message's handling queued: reading the
// client's Close answers it at once and ends the writing, so the answers to the frames before it
// go out first.
void read_after_writes(std::shared_ptr<WsConnection> connection) {
  SocketWriter& writer = *connection->live.writer;
  if (writer.written()) return read_next(std::move(connection));
  connection->flushing = true;
  writer.when_written([connection = std::move(connection)]() mutable {
    connection->flushing = false;
    read_next(std::move(connection));
  });
}

// The frame loop: reads the client's next message and handles it in a task of its own, then reads
// the next, one message at a time, until the read fails, the close signal fires or a message ends
// the connection.
void read_next(std::shared_ptr<WsConnection> connection) {
  if (connection->close->fired()) return end_connection(std::move(connection));
  auto& reader = connection->reader;
  connection->reading = true;
  if (connection->idle) http_server::IdleUpgrades::process().idle(*connection->idle);
  reader.async_read({}, [connection = std::move(connection)](boost::system::error_code ec,
                                                              Received received) mutable {
    connection->reading = false;
    if (connection->idle) http_server::IdleUpgrades::process().active(*connection->idle);
    // Closed while this read waited: the close sent its Close frame, and this read ended with it.
    if (connection->ending) return;
    // A message that came with the close signal is not handled.
    if (connection->close->fired()) return end_connection(std::move(connection));
    if (ec) {
      if (ec != ws::error::closed && ec != asio::error::operation_aborted &&
          !connection->close->fired() && ec != asio::error::eof) {
        CORVANE_DEBUG(kGatewayTarget, "WS receive error",
                      {"organization_uuid", connection->handover.organization},
                      {"error", ec.message()});
      }
      return end_connection(std::move(connection));
    }
    auto executor = connection->socket->get_executor();
    auto handling = handle_received(std::move(received), *connection);
    auto& cancel = connection->frame_cancel;
    asio::co_spawn(executor, std::move(handling),
                   asio::bind_cancellation_slot(
                       cancel.slot(), [connection = std::move(connection)](
                                          const std::exception_ptr& failure, bool keep) mutable {
                         if (failure || !keep) return end_connection(std::move(connection));
                         read_after_writes(std::move(connection));
                       }));
  });
}

}  // namespace

std::uint64_t realtime_message_bound(std::uint64_t max_frame_bytes) {
  return std::max(kRealtimeMessageBound, max_frame_bytes);
}

asio::awaitable<boost::system::error_code> accept_upgrade(
    WsStream& stream, const UpgradeRequest& request, std::optional<std::string> subprotocol,
    std::uint64_t message_bound) {
  // The handshake keeps the suggested time limit. The server sends no pings of its own: an idle
  // connection is closed by the registry's sweep (or, behind /mqtt, by the MQTT keep-alive).
  auto timeouts = ws::stream_base::timeout::suggested(beast::role_type::server);
  timeouts.idle_timeout = ws::stream_base::none();
  timeouts.keep_alive_pings = false;
  stream.set_option(timeouts);
  // Beast refuses a message past the bound at the header that takes it there, before its payload.
  stream.read_message_max(message_bound);
  if (subprotocol) {
    stream.set_option(ws::stream_base::decorator([subprotocol](ws::response_type& response) {
      response.set(beast::http::field::sec_websocket_protocol, *subprotocol);
    }));
  }
  auto [ec] = co_await stream.async_accept(request, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

asio::awaitable<void> run_ws_connection(std::shared_ptr<WsStream> socket,
                                        std::optional<UpgradeRequest> upgrade, HandOver handover,
                                        std::shared_ptr<const runners::RunServices> services,
                                        std::shared_ptr<void> hold, std::uint64_t share) {
  // This task ends once the connection is set up, and its frame with everything it was given;
  // the frame loop goes on in completion handlers.
  auto connection = std::make_shared<WsConnection>(std::move(socket), std::move(handover),
                                                   std::move(services), std::move(hold), share);
  if (upgrade) {
    auto accepting = accept_upgrade(*connection->socket, *upgrade, std::nullopt,
                                    realtime_message_bound(connection->handover.max_frame_bytes));
    const auto refused = co_await std::move(accepting);
    upgrade.reset();
    if (refused) co_return;
  }
  auto opening = open_connection(*connection);
  if (!co_await std::move(opening)) co_return;
  watch_close_signal(connection);
  enlist_idle(connection);
  read_next(std::move(connection));
}

}  // namespace corvane::websocket
