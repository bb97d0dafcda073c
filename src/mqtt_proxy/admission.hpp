#pragma once
// How many connections the MQTT listeners take: all of them together within a share of the
// process's descriptors, and, of those, the ones that have not yet sent their CONNECT bounded
// per peer address and in total.
//
// The connections that have been accepted but have not yet sent their CONNECT, bounded per peer
// address and in total. Accepting never waits: a new connection is always taken, and when it
// pushes its address (or the whole table) over the bound, the oldest waiting connection of that
// address (or of all) is evicted and closed by its owner. A client that sends its CONNECT at once
// leaves the table before anybody can push it out; silent sockets only push out each other, so
// they cannot lock honest clients out, and the memory they hold stays bounded.
//
// Thread-safe; the table's lock guards map work only and eviction callbacks run after it is
// released.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/descriptors.hpp"

namespace corvane::mqtt_proxy {

// A client connection of the proxy holds three descriptors: its socket, the proxy's link to the
// broker and the broker's end of that link.
inline constexpr std::size_t kDescriptorsPerConnection = 3;
// Connections of the node's own clients beside the proxy's links that the broker keeps room for
// (the internal publisher).
inline constexpr std::size_t kOwnBrokerClients = 16;

// The connections the proxy's listeners hold together: half the descriptor limit, at three
// descriptors each (170 at 1,024), so that the HTTP listener and the rest of the process keep the
// other half however many MQTT clients come. At least 1.
std::size_t mqtt_connection_cap(std::size_t descriptor_limit = core::descriptor_limit());
// The broker's connections: the proxy's links and the node's own clients, within `fixed`.
std::size_t broker_connection_cap(std::size_t fixed,
                                  std::size_t descriptor_limit = core::descriptor_limit());

// The open connections of the proxy's listeners against their cap. Thread-safe.
class OpenConnections {
 public:
  // One open connection, given back when it ends.
  class Slot {
   public:
    Slot(Slot&& other) noexcept : count_(std::exchange(other.count_, nullptr)) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (count_) count_->fetch_sub(1, std::memory_order_relaxed);
    }

   private:
    friend class OpenConnections;
    explicit Slot(std::shared_ptr<std::atomic<std::size_t>> count) : count_(std::move(count)) {}
    std::shared_ptr<std::atomic<std::size_t>> count_;
  };

  explicit OpenConnections(std::size_t cap = mqtt_connection_cap())
      : cap_(cap < 1 ? 1 : cap), count_(std::make_shared<std::atomic<std::size_t>>(0)) {}

  // A slot, or nothing when the cap is reached.
  std::optional<Slot> take() {
    if (count_->fetch_add(1, std::memory_order_relaxed) >= cap_) {
      count_->fetch_sub(1, std::memory_order_relaxed);
      return std::nullopt;
    }
    return Slot(count_);
  }

  std::size_t cap() const { return cap_; }
  std::size_t open() const { return count_->load(std::memory_order_relaxed); }

 private:
  std::size_t cap_;
  std::shared_ptr<std::atomic<std::size_t>> count_;
};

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
