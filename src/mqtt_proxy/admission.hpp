#pragma once
// The connections that have been accepted but have not yet sent their CONNECT, bounded per peer
// address and in total. Accepting never waits: a new connection is always taken, and when it
// pushes its address (or the whole table) over the bound, the oldest waiting connection of that
// address (or of all) is evicted and closed by its owner. A client that sends its CONNECT at once
// leaves the table before anybody can push it out; silent sockets only push out each other, so
// they cannot lock honest clients out, and the memory they hold stays bounded.
//
// Thread-safe; the table's lock guards map work only and eviction callbacks run after it is
// released.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace corvane::mqtt_proxy {

struct PendingLimits {
  std::size_t total = 1024;       // CX_MQTT_MAX_PENDING_CONNECTIONS
  std::size_t per_address = 128;  // CX_MQTT_MAX_PENDING_PER_ADDRESS
};

class PendingConnections {
 public:
  // A place in the table; leaving it (release, destruction) is what sending the CONNECT does.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& other) noexcept;
    Ticket& operator=(Ticket&& other) noexcept;
    ~Ticket() { release(); }
    void release();

   private:
    friend class PendingConnections;
    struct Table;
    Ticket(std::shared_ptr<Table> table, std::uint64_t id) : table_(std::move(table)), id_(id) {}
    std::shared_ptr<Table> table_;
    std::uint64_t id_ = 0;
  };

  // Bounds below 1 count as 1.
  explicit PendingConnections(PendingLimits limits);

  // Files a connection from `address`; `evict` is called (once, from any thread, without a lock
  // held) when a newer connection pushes this one out before its ticket is released.
  Ticket admit(std::string address, std::function<void()> evict);

  // Evicts the oldest waiting connection, when there is one (a full listener makes room).
  bool evict_oldest();

  std::size_t size() const;
  std::size_t size(const std::string& address) const;
  // How many connections were evicted so far.
  std::uint64_t evicted() const;

 private:
  std::shared_ptr<Ticket::Table> table_;
};

}  // namespace corvane::mqtt_proxy
