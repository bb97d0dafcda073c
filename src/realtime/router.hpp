#pragma once
// The in-process publish/subscribe router: the routing core of the realtime hub and of the MQTT
// broker's network sessions. It has no socket. Its users open local links; a link subscribes to
// topic filters, publishes messages, and receives the messages routed to it from its own queue,
// which is bounded in packets and in bytes (a message that does not fit is dropped for that link
// and counted). The router keeps the last retained message of every topic and hands the matching
// ones to a new subscription. Quality-of-service flows, sessions and wills belong to the users:
// the router only carries the QoS a delivery was granted.
//
// Routing runs on the publisher's thread under the router's locks (in-memory work only), so a
// publish completes once every matching link's queue holds the message; receivers wait on their
// own queue as coroutines. One publisher's messages reach every link in publish order.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace corvane::realtime {

struct RouterLimits {
  std::size_t max_links = 100'000;
  // Each link's queue; a link may be opened with other bounds.
  std::size_t link_queue_packets = 1024;
  std::size_t link_queue_bytes = std::size_t{5} << 20;
};

struct LinkQueueLimits {
  std::size_t packets = 0;  // 0: the router's default
  std::size_t bytes = 0;    // 0: the router's default
};

using Payload = std::shared_ptr<const std::string>;

// A text made from a message by its first receiver that needs it and shared by the others (the
// frame a WebSocket connection sends for it), so that a message reaching many receivers is
// encoded once. A copy of the message starts without it.
class MessageText {
 public:
  MessageText() = default;
  MessageText(const MessageText&) noexcept {}
  MessageText& operator=(const MessageText&) noexcept {
    text_.store(nullptr, std::memory_order_release);
    return *this;
  }
  Payload get() const { return text_.load(std::memory_order_acquire); }
  // Keeps `made` unless another receiver kept one first; gives the text kept.
  Payload keep(Payload made) const {
    Payload expected;
    if (text_.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) return made;
    return expected;
  }

 private:
  mutable std::atomic<Payload> text_;
};

struct Message {
  std::string topic;
  Payload payload;  // null counts as empty
  std::uint8_t qos = 0;
  bool retain = false;
  // The publisher's MQTT 5 properties in their encoded form, carried unread.
  Payload properties;
  // When an MQTT 5 message expires (its Message Expiry Interval after it was received); the
  // router carries it unread, the broker delivers nothing past it.
  std::optional<std::chrono::steady_clock::time_point> expires_at;
  MessageText encoded;

  std::size_t size() const;
};
using SharedMessage = std::shared_ptr<const Message>;

// One message as a link receives it.
struct Delivery {
  SharedMessage message;
  // The smaller of the message's QoS and the highest granted by the matching subscriptions.
  std::uint8_t qos = 0;
  // Set for retained messages handed to a new subscription, and for live ones when a matching
  // subscription keeps the publisher's flag (`retain_as_published`).
  bool retain = false;
  // The identifiers of the matching subscriptions that carry one, ascending.
  std::vector<std::uint32_t> subscription_ids;
};

enum class RetainHandling : std::uint8_t { SendOnSubscribe = 0, SendIfNew = 1, DoNotSend = 2 };

struct SubscribeOptions {
  std::uint8_t max_qos = 0;
  bool no_local = false;  // never deliver this link's own publishes
  bool retain_as_published = false;
  RetainHandling retain_handling = RetainHandling::SendOnSubscribe;
  std::uint32_t subscription_id = 0;  // 0: none
};

struct SubscribeOutcome {
  bool replaced = false;         // the link held the same filter already; its options changed
  std::size_t retained_sent = 0;
};

struct PublishOutcome {
  std::size_t delivered = 0;  // links whose queue took the message
  std::size_t dropped = 0;    // links whose queue was full
};

struct LinkStats {
  std::size_t queued_packets = 0;
  std::size_t queued_bytes = 0;
  std::uint64_t delivered = 0;
  std::uint64_t dropped = 0;
  std::size_t subscriptions = 0;
};

namespace detail {
struct RouterCore;
struct LinkCore;
}  // namespace detail

class WakeBatch;

// Takes a link's deliveries in place of the link's own queue: the router hands each one over on
// the publisher's thread, and a receiver of the sink that is to wake goes into the batch, which
// resumes it once the router's locks are released. For users that keep one queue of their own
// for everything they send (a WebSocket connection's outbound frames).
class LinkSink {
 public:
  virtual ~LinkSink() = default;
  // False when the sink is full or closed: the delivery is lost for this link and counted.
  virtual bool offer(Delivery delivery, WakeBatch& wake) = 0;
};

// A client's connection to the router. Every member may be called from any thread; `receive`
// is meant for one consumer at a time. Dropping the last reference disconnects.
class Link {
 public:
  Link(std::shared_ptr<detail::RouterCore> router, std::shared_ptr<detail::LinkCore> core);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  const std::string& client_id() const;

  // Adds the filter (or replaces its options) and queues the retained messages it matches, as
  // the options' retain handling says; shared filters ("$share/g/f") get none.
  std::expected<SubscribeOutcome, std::string> subscribe(std::string_view filter,
                                                         SubscribeOptions options = {});
  // Whether the link held the filter.
  bool unsubscribe(std::string_view filter);

  // Routes the message to every matching subscription. A retained message also replaces the
  // topic's retained message (an empty payload removes it). Fails only on an invalid topic, a
  // QoS above 2 or a disconnected link.
  std::expected<PublishOutcome, std::string> publish(Message message);

  // The next delivery; nothing once the link is disconnected. Cancellable. A link opened with a
  // sink queues nothing of its own.
  boost::asio::awaitable<std::optional<Delivery>> receive();
  std::optional<Delivery> try_receive();

  // Ends the link: its subscriptions go, its queue is emptied and a waiting receive ends.
  void disconnect();
  bool connected() const;
  LinkStats stats() const;

 private:
  std::shared_ptr<detail::RouterCore> router_;
  std::shared_ptr<detail::LinkCore> core_;
};

class Router {
 public:
  static std::shared_ptr<Router> create(RouterLimits limits = {});
  explicit Router(std::shared_ptr<detail::RouterCore> core);

  // Fails with "router link capacity reached (N links)" when every link is taken. With a sink,
  // the deliveries go to it and the queue limits are the sink's own.
  std::expected<std::shared_ptr<Link>, std::string> open_link(
      std::string client_id, LinkQueueLimits queue = {}, std::shared_ptr<LinkSink> sink = nullptr);

  std::size_t link_count() const;
  std::size_t retained_count() const;
  // The retained message of a topic.
  SharedMessage retained(std::string_view topic) const;
  const RouterLimits& limits() const;

 private:
  std::shared_ptr<detail::RouterCore> core_;
};

}  // namespace corvane::realtime
