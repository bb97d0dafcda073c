/*
 * Runs one MQTT 3.1.1 client inside the process and lets many threads publish through it.
 * Producers put requests on a bounded queue guarded by a mutex; a single coroutine takes them off,
 * encodes them and writes them to the broker, while a reader coroutine handles the answers. Both
 * coroutines run on one strand, so the connection state they share needs no lock, and a timer
 * serves as the signal that wakes the writer. The start must come first: a publish before it is
 * dropped. A connection that ends is replaced by a new one, while the queue carries on.
 */
#include "mqtt/internal_publisher.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <deque>
#include <mutex>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/log.hpp"
#include "core/log_throttle.hpp"
#include "mqtt/log_targets.hpp"
#include "mqtt/wire.hpp"
#include "mqtt_proxy/codec.hpp"
#include "mqtt_proxy/namespacing.hpp"
#include "mqtt_proxy/settings.hpp"

namespace corvane::mqtt {

namespace asio = boost::asio;
namespace codec = mqtt_proxy::codec;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr std::uint16_t kKeepAlive = 30;
// Requests of QoS 1 and 2 sent but not yet finished by the broker. At this number the writer takes
// nothing more off the queue, so the queue fills up behind it and producers feel the broker's
// pace.
constexpr std::size_t kMaxInflight = 100;

// `topic` is the name as the broker gets it, already namespaced and checked for wildcards.
struct Request {
  std::string topic;
  std::string payload;
  std::uint8_t qos = 0;
  bool retain = false;
};

// Wakes one caller waiting for room in the queue.
using Wakeup = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// The request queue: many producers, the connection task consumes.
struct Publisher {
  // Guards `queue` and `waiting` only. `wake` is touched on the strand alone once the client runs.
  std::mutex mutex;
  std::deque<Request> queue;
  // Callers waiting for room, in the order they came; each request taken wakes the first.
  std::deque<std::shared_ptr<Wakeup>> waiting;
  std::optional<asio::steady_timer> wake;  // created on the client's executor
  asio::any_io_executor executor;

  // Leaves `request` untouched when the queue is full, and lists nobody to be told of room.
  bool try_push(Request& request) { return push_or_listen(request, nullptr); }

  // Queues the request, or, when the queue is full, lists `wakeup` (when given) to be told of room.
  bool push_or_listen(Request& request, const std::shared_ptr<Wakeup>& wakeup) {
    {
      std::lock_guard lock(mutex);
      if (queue.size() >= kPublisherQueue) {
        // A waiter woken by its deadline may still be listed when it tries again; the search keeps
        // it from being listed twice.
        if (wakeup && std::find(waiting.begin(), waiting.end(), wakeup) == waiting.end())
          waiting.push_back(wakeup);
        return false;
      }
      // Moved from only here, after the size check, so that a caller refused for lack of room can
      // offer the same request again.
      queue.push_back(std::move(request));
    }
    // Producers come from any thread, and a timer may not be used from two at once, so the cancel
    // is posted to the strand. Capturing `this` is sound because the publisher is never deleted.
    asio::post(executor, [this] { wake->cancel(); });
    return true;
  }

  std::optional<Request> pop() {
    std::optional<Request> r;
    std::shared_ptr<Wakeup> next;
    {
      std::lock_guard lock(mutex);
      if (queue.empty()) return std::nullopt;
      r = std::move(queue.front());
      queue.pop_front();
      if (!waiting.empty()) {
        next = std::move(waiting.front());
        waiting.pop_front();
      }
    }
    // Sent after the lock is released, so that the woken caller does not run into a mutex still
    // held. `next` shares ownership of the channel, which therefore exists even if its waiter has
    // just gone.
    if (next) next->try_send(boost::system::error_code{});
    return r;
  }

  // A waiter that gives up leaves the list; when the room of a taken request was already given to
  // it, that room goes on to the next waiter, so that none waits for room that is there.
  void forget(const std::shared_ptr<Wakeup>& wakeup) {
    std::shared_ptr<Wakeup> next;
    {
      std::lock_guard lock(mutex);
      if (auto it = std::find(waiting.begin(), waiting.end(), wakeup); it != waiting.end()) {
        waiting.erase(it);
        return;
      }
      if (!waiting.empty()) {
        next = std::move(waiting.front());
        waiting.pop_front();
      }
    }
    if (next) next->try_send(boost::system::error_code{});
  }

  bool empty() {
    std::lock_guard lock(mutex);
    return queue.empty();
  }
};

// Queues the request, waiting for room until `until`; false when none came in time or the wait
// was cancelled, and the caller then leaves the list of waiters.
asio::awaitable<bool> push_within(Publisher& publisher, Request request,
                                  std::chrono::steady_clock::time_point until) {
  auto executor = co_await asio::this_coro::executor;
  // Room for one message: a wake sent between the failed push and the receive below is kept in the
  // channel and not lost.
  auto wakeup = std::make_shared<Wakeup>(executor, 1);
  // A guard and not a call before each return, because a cancelled or destroyed coroutine leaves
  // without reaching one. It is declared after `wakeup`, to which it holds a reference, and so is
  // destroyed before it.
  struct GiveUp {
    Publisher& publisher;
    const std::shared_ptr<Wakeup>& wakeup;
    bool queued = false;
    ~GiveUp() {
      if (!queued) publisher.forget(wakeup);
    }
  } give_up{publisher, wakeup};
  // The deadline wakes the waiter through the same channel, so one wait serves both.
  asio::steady_timer deadline(executor, until);
  deadline.async_wait([wakeup](boost::system::error_code ec) {
    if (!ec) wakeup->try_send(boost::system::error_code{});
  });
  // The push comes before the look at the clock, so a caller whose time is already up still gets
  // one try. A wake is only a hint: another producer may have taken the room first, and the loop
  // then lists this caller again, at the back.
  while (!publisher.push_or_listen(request, wakeup)) {
    if (std::chrono::steady_clock::now() >= until) co_return false;
    auto woken = wakeup->async_receive(asio::as_tuple(asio::use_awaitable));
    auto [ec] = co_await std::move(woken);
    if (ec) co_return false;
  }
  give_up.queued = true;
  co_return true;
}

// Null until the client is set up, then set once and never reset. Producers read it without the
// start's mutex.
std::atomic<Publisher*> g_publisher{nullptr};

// The state of one connection, shared with its reader task.
struct Link {
  explicit Link(asio::any_io_executor executor) : socket(std::move(executor)) {}
  tcp::socket socket;
  // Bytes received that do not yet make up a whole packet.
  std::string buffer;
  std::size_t inflight = 0;
  bool broken = false;
  // Set by an accepting CONNACK; no request leaves the queue before it.
  bool acknowledged = false;
  std::string reason;

  void fail(Publisher& publisher, std::string why) {
    // The first reason wins. Closing the socket makes a pending read fail too, and the reader then
    // calls this again with an error that is only a consequence.
    if (!broken) reason = std::move(why);
    broken = true;
    boost::system::error_code ignored;
    socket.close(ignored);
    // The writer may be asleep on the timer; this brings it back to its loop, where it sees
    // `broken`.
    publisher.wake->cancel();
  }
};

// Reads CONNACK, PUBACK, PUBREC (answered with PUBREL), PUBCOMP and PINGRESP.
asio::awaitable<void> read_acknowledgements(std::shared_ptr<Link> link, Publisher& publisher) {
  char chunk[4096];
  while (!link->broken) {
    auto reading =
        link->socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    auto [ec, n] = co_await std::move(reading);
    if (ec || n == 0) {
      link->fail(publisher, ec ? ec.message() : "connection closed by the broker");
      co_return;
    }
    link->buffer.append(chunk, n);
    // One read may bring several packets or part of one, so whole packets are taken until the rest
    // is too short. With 3 bytes of a 4-byte PUBACK the buffer stays as it is and the next read
    // completes it.
    for (;;) {
      auto header = codec::read_fixed_header(link->buffer, kPublisherMaxPacket);
      if (!header) {
        if (header.error().kind == codec::FrameFault::Kind::InsufficientBytes) break;
        link->fail(publisher, header.error().text());
        co_return;
      }
      if (link->buffer.size() < header->frame_length()) break;
      const std::string frame = link->buffer.substr(0, header->frame_length());
      link->buffer.erase(0, header->frame_length());
      switch (codec::packet_type(header->first_byte)) {
        case codec::PacketType::Connack:
          // A 3.1.1 CONNACK has 4 bytes, the last being the return code, where 0 means accepted.
          // The size is tested first so that the index stays inside the frame.
          if (frame.size() < 4 || frame[3] != 0) {
            link->fail(publisher, "the broker refused the connection");
            co_return;
          }
          link->acknowledged = true;
          publisher.wake->cancel();
          break;
        case codec::PacketType::Puback:
        case codec::PacketType::Pubcomp:
          // PUBACK ends a QoS 1 exchange and PUBCOMP a QoS 2 one; PUBREC is only halfway and frees
          // no place. The test keeps an unexpected acknowledgement from wrapping the unsigned
          // count below 0.
          if (link->inflight > 0) --link->inflight;
          publisher.wake->cancel();
          break;
        case codec::PacketType::Pubrec:
          if (auto id = wire::ack_packet_id(frame)) {
            auto rel = std::make_shared<std::string>(wire::ack(6, *id, codec::Version::V311));
            asio::async_write(link->socket, asio::buffer(*rel),
                              [rel](boost::system::error_code, std::size_t) {});
          }
          break;
        default:
          break;
      }
    }
  }
}

// Yields an empty string on success, otherwise the error's text. `bytes` is a reference, so the
// caller must keep the string alive until the await ends.
asio::awaitable<std::string> write_all(std::shared_ptr<Link> link, const std::string& bytes) {
  auto writing =
      asio::async_write(link->socket, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  auto [ec, n] = co_await std::move(writing);
  co_return ec ? ec.message() : std::string();
}

// One connection: CONNECT, then requests out and acknowledgements in, until it breaks. Yields
// why it ended.
asio::awaitable<std::string> serve_connection(Publisher& publisher, std::uint16_t port) {
  auto executor = co_await asio::this_coro::executor;
  auto link = std::make_shared<Link>(executor);
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  {
    asio::steady_timer deadline(executor, 5s);
    deadline.async_wait([link](boost::system::error_code ec) {
      if (!ec) {
        link->reason = "connection timed out";
        boost::system::error_code ignored;
        link->socket.close(ignored);
      }
    });
    auto connecting = link->socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
    auto [ec] = co_await std::move(connecting);
    deadline.cancel();
    // Looked at before `ec`: the timeout closes the socket, which makes the connect fail with an
    // abort error that would hide the real cause.
    if (!link->reason.empty()) co_return link->reason;
    if (ec) co_return ec.message();
  }
  boost::system::error_code ignored;
  link->socket.set_option(tcp::no_delay(true), ignored);
  codec::Connect connect;
  // The broker keeps no session from an earlier connection, which fits packet identifiers and the
  // in-flight count both starting afresh here.
  connect.clean_start = true;
  connect.keep_alive = kKeepAlive;
  connect.client_id = std::string(kInternalPublisherId);
  connect.username = std::string(kInternalPublisherId);
  connect.password = mqtt_proxy::internal_client_password();
  auto connect_bytes = codec::write_connect(connect, codec::Version::V311);
  if (!connect_bytes) co_return connect_bytes.error();
  if (auto error = co_await write_all(link, *connect_bytes); !error.empty()) co_return error;
  // The reader shares ownership of the link, so the link stays alive until the reader ends, even
  // after this function has returned.
  asio::co_spawn(executor, read_acknowledgements(link, publisher), asio::detached);

  std::uint16_t next_id = 1;
  auto last_sent = std::chrono::steady_clock::now();
  while (!link->broken) {
    if (link->acknowledged && link->inflight < kMaxInflight) {
      if (auto request = publisher.pop()) {
        std::uint16_t id = 0;
        if (request->qos > 0) {
          id = next_id;
          // 0 is no valid packet identifier, so 65535 is followed by 1.
          next_id = next_id == 65535 ? 1 : next_id + 1;
        }
        const std::string bytes = wire::publish(codec::Version::V311, request->topic,
                                                request->payload, request->qos, request->retain,
                                                false, id, {}, {});
        // The caller has already been told that this request was queued, so the log line is the
        // only trace of the drop. It comes before the in-flight count is raised, since no
        // acknowledgement will follow.
        if (bytes.size() > kPublisherMaxPacket) {
          CORVANE_WARN(kPublisherTarget, "mqtt publish: packet above the size limit (dropped)",
                       {"topic", request->topic}, {"size", bytes.size()});
          continue;
        }
        // Counted before the write, because the reader can run while the write is awaited. Were a
        // PUBACK handled first, it would find 0 and take nothing off, and the later increment
        // would hold a place for good.
        if (request->qos > 0) ++link->inflight;
        if (auto error = co_await write_all(link, bytes); !error.empty()) {
          link->fail(publisher, error);
          break;
        }
        last_sent = std::chrono::steady_clock::now();
        // Back to the queue without sleeping, so that the timer is waited on only when nothing can
        // be sent.
        continue;
      }
    }
    if (link->acknowledged &&
        std::chrono::steady_clock::now() - last_sent >= std::chrono::seconds(kKeepAlive)) {
      // PINGREQ. The length is given because the second byte is zero and would otherwise end the
      // string after one byte.
      static const std::string ping("\xC0\x00", 2);
      if (auto error = co_await write_all(link, ping); !error.empty()) {
        link->fail(publisher, error);
        break;
      }
      last_sent = std::chrono::steady_clock::now();
    }
    // Expiry and cancellation both just start the loop again, so the result of the wait is not
    // looked at.
    publisher.wake->expires_after(std::chrono::seconds(kKeepAlive));
    auto waiting = publisher.wake->async_wait(asio::as_tuple(asio::use_awaitable));
    co_await std::move(waiting);
  }
  // After a break or a failure seen by the reader this keeps the reason already recorded.
  link->fail(publisher, "connection closed");
  co_return link->reason;
}

// Each round builds a new link, while the queue belongs to the publisher and outlasts it: requests
// queued during the pause go out on the next connection.
asio::awaitable<void> run_internal_publisher(Publisher& publisher, std::uint16_t port) {
  for (;;) {
    auto serving = serve_connection(publisher, port);
    std::string error = co_await std::move(serving);
    CORVANE_WARN(kPublisherTarget, "internal mqtt publisher eventloop error; retrying",
                 {"error", error});
    asio::steady_timer pause(co_await asio::this_coro::executor, 1s);
    auto waiting = pause.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await std::move(waiting);
  }
}

class InternalSink final : public realtime::MqttPublishSink {
 public:
  asio::awaitable<realtime::MqttPublishOutcome> publish(std::string org,
                                                        std::vector<std::string> topics,
                                                        std::string payload, std::uint8_t qos,
                                                        bool retain,
                                                        std::chrono::milliseconds wait) override {
    auto publishing = publish_internal_within(std::move(org), std::move(topics),
                                              std::move(payload), qos, retain, wait);
    co_return co_await std::move(publishing);
  }
};

// A busy publisher drops on every call: one line a period says so, with the count of the rest.
void warn_dropped(std::string_view topic) {
  CORVANE_WARN_THROTTLED(kPublisherTarget, "mqtt publish: try_publish failed (dropped)",
                         {"topic", topic}, {"error", "Failed to send mqtt requests to eventloop"});
}

// QoS 0, 1 and 2 pass unchanged; 3, for example, becomes 1 with a warning.
std::uint8_t checked_qos(std::uint8_t qos) {
  if (qos <= 2) return qos;
  CORVANE_WARN(kPublisherTarget, "mqtt publish: invalid qos, defaulting to 1", {"qos", qos});
  return 1;
}

// The topic as the broker gets it: under the organization when namespacing is on and the topic
// does not begin with "$"; none for a topic with a wildcard, which no PUBLISH may name.
std::optional<std::string> broker_topic(std::string_view organization, std::string_view topic,
                                        bool namespacing) {
  // With namespacing on, "a/b" of organization "acme" becomes "acme/a/b", while "$x/b" stays as it
  // is.
  std::string out = namespacing && !topic.starts_with('$')
                        ? std::string(organization) + "/" + std::string(topic)
                        : std::string(topic);
  // Searches the composed name, so a wildcard in the organization counts as well.
  if (out.find_first_of("+#") != std::string::npos) return std::nullopt;
  return out;
}

}  // namespace

void start_internal_publisher_on(asio::any_io_executor executor, std::uint16_t port) {
  static std::mutex start_mutex;
  std::lock_guard lock(start_mutex);
  if (g_publisher.load() != nullptr) {
    CORVANE_WARN(kPublisherTarget, "internal mqtt publisher already started; ignoring duplicate start");
    return;
  }
  // Lives for the process: the publisher has no stopped state.
  auto* publisher = new Publisher();
  // The executor given may be run by several threads; the strand keeps the writer, the reader and
  // the timer from running at the same time.
  publisher->executor = asio::make_strand(executor);
  publisher->wake.emplace(publisher->executor);
  asio::co_spawn(publisher->executor, run_internal_publisher(*publisher, port), asio::detached);
  // Stored last: a producer that sees the pointer posts to `executor` and cancels `wake`, so both
  // must exist by then.
  g_publisher.store(publisher);
  CORVANE_INFO(kPublisherTarget, "MQTT internal publisher started", {"backend_port", port});
}

asio::awaitable<void> start_internal_publisher() {
  const auto settings = mqtt_proxy::proxy_settings();
  // Only the executor is taken from the calling coroutine; the client runs on after that coroutine
  // has ended.
  start_internal_publisher_on(co_await asio::this_coro::executor, settings.v4_backend_port);
}

std::size_t publish_internal(std::string_view organization, const std::vector<std::string>& topics,
                             std::string_view payload, std::uint8_t qos, bool retain) {
  Publisher* publisher = g_publisher.load();
  if (publisher == nullptr) {
    CORVANE_DEBUG(kPublisherTarget, "mqtt internal publisher not started; publish dropped");
    return 0;
  }
  qos = checked_qos(qos);
  const bool namespacing = mqtt_proxy::org_namespacing_enabled();
  std::size_t queued = 0;
  for (const auto& topic : topics) {
    auto final_topic = broker_topic(organization, topic, namespacing);
    Request request{final_topic.value_or(std::string()), std::string(payload), qos, retain};
    // The empty topic put in for a refused one never reaches the queue, as the first test stops
    // before the push.
    if (!final_topic || !publisher->try_push(request)) {
      warn_dropped(topic);
      continue;
    }
    ++queued;
  }
  return queued;
}

asio::awaitable<realtime::MqttPublishOutcome> publish_internal_within(
    std::string organization, std::vector<std::string> topics, std::string payload,
    std::uint8_t qos, bool retain, std::chrono::milliseconds wait) {
  realtime::MqttPublishOutcome out;
  Publisher* publisher = g_publisher.load();
  if (publisher == nullptr) {
    CORVANE_DEBUG(kPublisherTarget, "mqtt internal publisher not started; publish dropped");
    out.dropped = topics.size();
    // A QoS 0 caller learns of the loss by the count alone; an error text is for QoS 1 and 2.
    if (qos > 0 && !topics.empty()) out.error = "the node's MQTT publisher has not started";
    co_return out;
  }
  qos = checked_qos(qos);
  const bool namespacing = mqtt_proxy::org_namespacing_enabled();
  // One deadline for the whole call and not one per topic: with a wait of 200 ms, if the first
  // topic takes 150, the others share the remaining 50.
  const auto until = std::chrono::steady_clock::now() + wait;
  for (const auto& topic : topics) {
    auto final_topic = broker_topic(organization, topic, namespacing);
    bool queued = false;
    if (final_topic) {
      Request request{std::move(*final_topic), payload, qos, retain};
      if (qos == 0 || wait <= std::chrono::milliseconds(0)) {
        queued = publisher->try_push(request);
      } else {
        auto pushing = push_within(*publisher, std::move(request), until);
        queued = co_await std::move(pushing);
      }
    }
    if (queued) {
      // Delivered to the queue; the broker's acknowledgement is not waited for.
      ++out.delivered;
      continue;
    }
    warn_dropped(topic);
    ++out.dropped;
    // Only the first failure is described, while `dropped` counts them all.
    if (qos > 0 && out.error.empty()) {
      // The string inside `final_topic` may have been moved out, but the optional still holds a
      // value, so it still tells a full queue from a wildcard.
      out.error = final_topic ? "the node's MQTT publisher stayed busy (its queue of " +
                                    std::to_string(kPublisherQueue) + " requests full) for " +
                                    std::to_string(wait.count()) + "ms"
                              : "the topic \"" + topic + "\" holds a wildcard";
    }
  }
  co_return out;
}

// The sink holds no state, so every one made here feeds the same publisher, and it may be made
// before the start.
std::shared_ptr<realtime::MqttPublishSink> make_internal_publisher_sink() {
  return std::make_shared<InternalSink>();
}

}  // namespace corvane::mqtt
