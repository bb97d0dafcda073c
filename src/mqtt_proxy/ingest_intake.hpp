#pragma once
// The ingest intake: the bounded queue between the proxy, which puts every enriched publish to an
// interface topic into it, and the ingest workers of the MQTT system, which run the interfaces.
// Many connections send at once; a send waits while the queue is full, so a publisher that
// outruns the workers is slowed down (its connection is not read meanwhile) instead of buffered.
//
// The queue is shared out by owner (the publishing connection's share key: an organization's
// UUID value, or the address of a client without credentials): an owner holds at most a quarter
// of it, waits alone when it would hold more, and is handed to the workers in turn with the
// others, at most `running_per_owner` of its items at once. So one owner's flood slows down that
// owner's connections only, and never takes the workers from another's messages.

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
  std::string owner;    // the publishing connection's share key
  // The publishing connection's client address (ProxiedConnection::client_address): whom the
  // interface's run is for.
  std::string client;
};

class IngestIntake {
 public:
  // An item handed to a worker; it counts as running under its owner until this goes.
  class Running {
   public:
    Running() = default;
    Running(Running&& other) noexcept;
    Running& operator=(Running&& other) noexcept;
    ~Running();

   private:
    friend class IngestIntake;
    struct Slot;
    explicit Running(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
    std::shared_ptr<Slot> slot_;
  };
  struct Taken {
    IngestItem item;
    Running running;
  };

  // At least one item; `running_per_owner` 0: no bound on an owner's items at work.
  explicit IngestIntake(std::size_t capacity, std::size_t running_per_owner = 0);
  ~IngestIntake();
  IngestIntake(const IngestIntake&) = delete;
  IngestIntake& operator=(const IngestIntake&) = delete;

  // Queues the item, waiting while the queue is full; false once the intake is closed (the item
  // is dropped). Cancellable while it waits.
  boost::asio::awaitable<bool> send(IngestItem item);
  // The next owner's oldest item, the owners taking turns, past those with their most items at
  // work; waits while there is none; nothing once the intake is closed. Cancellable while it
  // waits.
  boost::asio::awaitable<std::optional<Taken>> receive();
  // The same without waiting, and without counting the item as running.
  std::optional<IngestItem> try_receive();

  // Refuses every later send and wakes every waiter; items queued are dropped.
  void close();

  std::size_t size() const;
  std::size_t capacity() const;
  bool is_full() const;
  // The most items one owner may have queued.
  std::size_t owner_share() const;
  // Owners with items queued or at work.
  std::size_t owners() const;

  struct State;  // defined in the .cpp

 private:
  std::shared_ptr<State> state_;
};

}  // namespace corvane::mqtt_proxy
