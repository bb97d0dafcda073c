#pragma once
// How many connections the MQTT listeners take: all of them together within a share of the
// process's descriptors, counted by what each holds, and, of those, the ones that have not yet
// sent their CONNECT bounded per peer address and in total.
//
// Admission goes by what has arrived. A connection just accepted holds one descriptor (its
// socket); once its CONNECT is in it takes the two of its broker link. When the share is held, a
// connection still waiting for its CONNECT gives its descriptors up, the oldest first: to a
// newcomer, which may itself be silent, and to a connection whose CONNECT has arrived. A
// connection that has sent its CONNECT is never pushed out, and only when every descriptor is
// held by such connections is a newcomer turned away.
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
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/descriptors.hpp"
#include "core/owner.hpp"
#include "core/warn_throttle.hpp"

namespace corvane::mqtt_proxy {

// A client connection of the proxy holds three descriptors: its socket, the proxy's link to the
// broker and the broker's end of that link.
inline constexpr std::size_t kDescriptorsPerConnection = 3;
// Connections of the node's own clients beside the proxy's links that the broker keeps room for
// (the internal publisher).
inline constexpr std::size_t kOwnBrokerClients = core::kBrokerOwnClients;

// The connections the proxy's listeners hold together: their part of the process's descriptor
// budget (core::process_descriptor_budget: a quarter of what the limit leaves once the process is
// up), at three descriptors each, so that the HTTP listener and the rest of the process keep
// theirs however many MQTT clients come. At least 1.
std::size_t mqtt_connection_cap(
    const core::DescriptorBudget& budget = core::process_descriptor_budget());
// The broker's connections: the proxy's links and the node's own clients, within `fixed`.
std::size_t broker_connection_cap(
    std::size_t fixed, const core::DescriptorBudget& budget = core::process_descriptor_budget());

// The descriptors the proxy's listeners hold against their share. Thread-safe.
class OpenConnections {
 public:
  // Descriptors held for one connection, given back when it ends.
  class Slot {
   public:
    Slot(Slot&& other) noexcept
        : count_(std::exchange(other.count_, nullptr)), held_(std::exchange(other.held_, 0)) {}
    Slot& operator=(Slot&& other) noexcept {
      if (this != &other) {
        give_back();
        count_ = std::exchange(other.count_, nullptr);
        held_ = std::exchange(other.held_, 0);
      }
      return *this;
    }
    ~Slot() { give_back(); }
    std::size_t descriptors() const { return held_; }
    // Takes over what `other` holds (of the same OpenConnections).
    void merge(Slot&& other) {
      if (!count_) count_ = other.count_;
      held_ += std::exchange(other.held_, 0);
      other.count_.reset();
    }

   private:
    friend class OpenConnections;
    Slot(std::shared_ptr<std::atomic<std::size_t>> count, std::size_t held)
        : count_(std::move(count)), held_(held) {}
    void give_back() {
      if (count_ && held_ > 0) count_->fetch_sub(held_, std::memory_order_relaxed);
      held_ = 0;
    }
    std::shared_ptr<std::atomic<std::size_t>> count_;
    std::size_t held_ = 0;
  };

  // `cap` connections of kDescriptorsPerConnection descriptors each.
  explicit OpenConnections(std::size_t cap = mqtt_connection_cap())
      : cap_(cap < 1 ? 1 : cap), count_(std::make_shared<std::atomic<std::size_t>>(0)) {}

  // `descriptors` more, or nothing when the share has not that many free.
  std::optional<Slot> take(std::size_t descriptors) {
    if (!reserve(descriptors)) return std::nullopt;
    return Slot(count_, descriptors);
  }
  // Adds `descriptors` to `slot`; false when the share has not that many free.
  bool grow(Slot& slot, std::size_t descriptors) {
    if (!reserve(descriptors)) return false;
    slot.merge(Slot(count_, descriptors));
    return true;
  }

  // Connections, at kDescriptorsPerConnection each.
  std::size_t cap() const { return cap_; }
  std::size_t descriptors_held() const { return count_->load(std::memory_order_relaxed); }

  // Whether a refusal is to be logged now (at most once every 10 s for both listeners), with the
  // refusals it stands for.
  std::optional<std::uint64_t> note_refusal() {
    std::lock_guard lock(refusals_mutex_);
    return refusals_.note();
  }

 private:
  bool reserve(std::size_t descriptors) {
    const std::size_t limit = cap_ * kDescriptorsPerConnection;
    if (count_->fetch_add(descriptors, std::memory_order_relaxed) + descriptors > limit) {
      count_->fetch_sub(descriptors, std::memory_order_relaxed);
      return false;
    }
    return true;
  }

  std::size_t cap_;
  std::shared_ptr<std::atomic<std::size_t>> count_;
  std::mutex refusals_mutex_;
  core::WarnThrottle refusals_;
};

// The proxy's connections per owner, against CX_MQTT_MAX_CONNECTIONS_PER_ORG: an organization's
// logged-in clients under its UUID as a value (every spelling of it one owner) once the broker has
// admitted them, clients without credentials under their address, never under the organization
// they name; a login the broker is still checking counts under its address apart from those. Process-wide, so
// that both listeners count together; the check and the count are one step.
class ConnectionShares {
 public:
  // One connection counted under its owner until it ends.
  class Share {
   public:
    Share(Share&& other) noexcept : owner_(std::move(other.owner_)) { other.owner_.reset(); }
    Share& operator=(Share&&) = delete;
    ~Share();

   private:
    friend class ConnectionShares;
    explicit Share(Owner owner) : owner_(std::move(owner)) {}
    std::optional<Owner> owner_;
  };

  // A place under `owner`, or nothing when it holds `limit` connections already (a limit of 0
  // admits one).
  static std::optional<Share> take(const Owner& owner, std::uint64_t limit);
  static std::uint64_t held(const Owner& owner);
};

// Whom a client counts under: its organization when it logged in, else its address's network
// (core::client_network).
Owner connection_owner(std::string_view organization_uuid, bool anonymous,
                       std::string_view client_ip);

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
    // Leaves the table with the descriptors filed with the place; nothing when the place was
    // evicted (and its descriptors given to another connection) or none were filed.
    std::optional<OpenConnections::Slot> leave();

   private:
    friend class PendingConnections;
    struct Table;
    Ticket(std::shared_ptr<Table> table, std::uint64_t id) : table_(std::move(table)), id_(id) {}
    std::shared_ptr<Table> table_;
    std::uint64_t id_ = 0;
  };

  // Bounds below 1 count as 1.
  explicit PendingConnections(PendingLimits limits);

  // Files a connection from `address` (counted by its network, core::client_network), with the
  // descriptors it holds while it waits; `evict` is called (once, from any thread, without a lock
  // held) when a newer connection pushes this one out before its ticket is released.
  Ticket admit(std::string address, std::function<void()> evict,
               std::optional<OpenConnections::Slot> slot = std::nullopt);

  // Evicts the oldest waiting connection, when there is one (a full listener makes room).
  bool evict_oldest();
  // Evicts the oldest waiting connection that holds descriptors and hands them over; nothing when
  // no waiting connection holds any.
  std::optional<OpenConnections::Slot> take_oldest_slot();

  std::size_t size() const;
  std::size_t size(const std::string& address) const;
  // How many connections were evicted so far.
  std::uint64_t evicted() const;

 private:
  std::shared_ptr<Ticket::Table> table_;
};

}  // namespace corvane::mqtt_proxy
