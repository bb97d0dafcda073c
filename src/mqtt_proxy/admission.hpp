#pragma once
// How many connections the MQTT listeners take: all of them together within a share of the
// process's descriptors, shared evenly among client networks, counted by what each holds, and, of
// those, the ones that have not yet sent their CONNECT bounded per peer address and in total.
//
// Admission goes by what has arrived. A connection just accepted holds one descriptor (its
// socket); once its CONNECT is in, and for a login once its turn at the login checks has come, it
// takes the two of its broker link. A login waiting for its turn holds no broker link. When the
// share is held, the oldest connection still waiting for its CONNECT gives its descriptors up,
// whoever's it is: to a newcomer, which may itself be silent, and to a connection whose CONNECT has
// arrived, so that silent sockets never lock out a client that sends its CONNECT. When none is
// left, logins waiting for their turn give way by the connection cap's rule
// (http_server::make_room_at_the_cap): to a connection of a network holding less than an even
// share of the listeners' connections, one of the network holding the most beyond its even share
// (else any); to one of a network at its even share or more, one of its own. A connection whose
// login is being checked or was admitted, or whose client is connected, is never pushed out, and
// only when no connection may give way is a newcomer turned away.
//
// The connections that have been accepted but have not yet sent their CONNECT, bounded per peer
// address and in total. Accepting never waits: a new connection is always taken, and when it
// pushes its address (or the whole table) over the bound, the oldest waiting connection of that
// address (or of all) is evicted and closed by its owner. A client that sends its CONNECT at once
// leaves the table before anybody can push it out; silent sockets only push out each other, so
// they cannot lock honest clients out, and the memory they hold stays bounded.
//
// Thread-safe; the tables' locks guard map work only and eviction callbacks run after they are
// released.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/descriptors.hpp"
#include "core/owner.hpp"

namespace corvane::mqtt_proxy {

// A client connection of the proxy holds three descriptors: its socket, the proxy's link to the
// broker and the broker's end of that link.
inline constexpr std::size_t kDescriptorsPerConnection = 3;

// The connections the proxy's listeners hold together: their part of the process's descriptor
// budget (core::process_descriptor_budget: a quarter of what the limit leaves once the process is
// up), at three descriptors each, so that the HTTP listener and the rest of the process keep
// theirs however many MQTT clients come. At least 1.
std::size_t mqtt_connection_cap(
    const core::DescriptorBudget& budget = core::process_descriptor_budget());
// The broker's connections: the proxy's links and the node's own clients, within `fixed`.
std::size_t broker_connection_cap(
    std::size_t fixed, const core::DescriptorBudget& budget = core::process_descriptor_budget());

// The descriptors the proxy's listeners hold against their share, and who holds them (above).
// Thread-safe.
class OpenConnections {
 public:
  // One connection's descriptors, counted under its client network, given back when it ends, and
  // its place among those that may give way while it waits. The calls are its owner's; giving way
  // comes from whichever thread makes room.
  class Place {
   public:
    virtual ~Place() = default;
    // Its CONNECT is in: it waits for it no more. False when it gave way meanwhile (its
    // descriptors went to another connection).
    virtual bool connect_arrived() = 0;
    // Its login waits for its turn at the login checks from now on: it may give way.
    virtual void queue() = 0;
    // Its login waits no more. False when it gave way meanwhile.
    virtual bool unqueue() = 0;
    // `more` descriptors beside those it holds (its broker link), taken from those free or made
    // room for; false when the share has not that many, even by giving way.
    virtual bool grow(std::size_t more) = 0;
    virtual std::size_t descriptors() const = 0;
  };

  // `cap` connections of kDescriptorsPerConnection descriptors each.
  explicit OpenConnections(std::size_t cap = mqtt_connection_cap());
  ~OpenConnections();
  OpenConnections(const OpenConnections&) = delete;
  OpenConnections& operator=(const OpenConnections&) = delete;

  // A connection just accepted from `address`, with its socket's descriptor, waiting for its
  // CONNECT; `end` closes it when it gives way (called once, from any thread, without a lock
  // held). Nothing when no descriptor is free and no connection may give way.
  std::shared_ptr<Place> admit(std::string_view address, std::function<void()> end);

  // Connections, at kDescriptorsPerConnection each.
  std::size_t cap() const;
  std::size_t descriptors_held() const;

  // Whether a refusal is to be logged now (at most once every 10 s for both listeners), with the
  // refusals it stands for.
  std::optional<std::uint64_t> note_refusal();

  // What the connections' places share with it (admission.cpp).
  struct State;

 private:
  std::shared_ptr<State> state_;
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

   private:
    friend class PendingConnections;
    struct Table;
    Ticket(std::shared_ptr<Table> table, std::uint64_t id) : table_(std::move(table)), id_(id) {}
    std::shared_ptr<Table> table_;
    std::uint64_t id_ = 0;
  };

  // Bounds below 1 count as 1.
  explicit PendingConnections(PendingLimits limits);

  // Files a connection from `address` (counted by its network, core::client_network); `evict` is
  // called (once, from any thread, without a lock held) when a newer connection pushes this one
  // out before its ticket is released.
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
