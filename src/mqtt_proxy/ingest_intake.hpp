#pragma once
// The ingest intake: the bounded queue between the proxy, which puts every enriched publish to an
// interface topic into it, and the ingest workers of the MQTT system, which run the interfaces.
// Many connections send at once; a send waits while the queue is full, so a publisher that
// outruns the workers is slowed down (its connection is not read meanwhile) instead of buffered.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace corvane::mqtt_proxy {

struct IngestItem {
  std::string client_id;
  std::string topic;    // as the client wrote it, before namespacing
  std::string payload;  // the JSON of an EnrichedMqttPayload
};

class IngestIntake {
 public:
  // At least one item.
  explicit IngestIntake(std::size_t capacity);
  ~IngestIntake();
  IngestIntake(const IngestIntake&) = delete;
  IngestIntake& operator=(const IngestIntake&) = delete;

  // Queues the item, waiting while the queue is full; false once the intake is closed (the item
  // is dropped). Cancellable while it waits.
  boost::asio::awaitable<bool> send(IngestItem item);
  // The oldest item, waiting while the queue is empty; nothing once the intake is closed.
  // Cancellable while it waits.
  boost::asio::awaitable<std::optional<IngestItem>> receive();
  std::optional<IngestItem> try_receive();

  // Refuses every later send and wakes every waiter; items queued are dropped.
  void close();
  bool is_closed() const;

  std::size_t size() const;
  std::size_t capacity() const;
  bool is_full() const;

  struct State;  // defined in the .cpp

 private:
  std::shared_ptr<State> state_;
};

}  // namespace corvane::mqtt_proxy
