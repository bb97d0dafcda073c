#include "mqtt_proxy/admission.hpp"

#include "core/client_network.hpp"
#include "core/uuid.hpp"
#include "core/warn_throttle.hpp"
#include "http_server/connection_shares.hpp"
#include "http_server/giving_way_order.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <list>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace corvane::mqtt_proxy {

using http_server::GivingWayOrder;

std::size_t mqtt_connection_cap(const core::DescriptorBudget& budget) {
  return std::max<std::size_t>(1, budget.mqtt_descriptors / kDescriptorsPerConnection);
}

std::size_t broker_connection_cap(std::size_t fixed, const core::DescriptorBudget& budget) {
  return std::max<std::size_t>(1, std::min(fixed, mqtt_connection_cap(budget) + budget.broker_own));
}

namespace {

// Where the descriptors of connections that give way go: to the connection making room on this
// thread, when one is.
thread_local std::size_t* t_handed_over = nullptr;

// Catches, while it lives, the descriptors handed over on this thread.
class HandedOver {
 public:
  HandedOver() : previous_(std::exchange(t_handed_over, &count_)) {}
  ~HandedOver() { t_handed_over = previous_; }
  HandedOver(const HandedOver&) = delete;
  HandedOver& operator=(const HandedOver&) = delete;
  std::size_t count() const { return count_; }

 private:
  std::size_t count_ = 0;
  std::size_t* previous_;
};

// No connection holds its place for this long, so that a rule by this grace looks only at those
// waiting for their CONNECT, which give way whatever the grace.
constexpr auto kOnlyTheSilent = std::chrono::hours(24 * 365 * 10);

}  // namespace

struct OpenConnections::State {
  explicit State(std::size_t connections)
      : cap(std::max<std::size_t>(connections, 1)),
        limit(cap * kDescriptorsPerConnection),
        shares(&order) {}

  // `n` more, or none when the share has not that many free.
  bool reserve(std::size_t n) {
    if (held.fetch_add(n, std::memory_order_relaxed) + n > limit) {
      held.fetch_sub(n, std::memory_order_relaxed);
      return false;
    }
    return true;
  }
  void give_back(std::size_t n) {
    if (n > 0) held.fetch_sub(n, std::memory_order_relaxed);
  }

  // Room made for a connection of network `key` (counted in `share`): the descriptors handed over
  // by the connection that gave way, none when none did. The oldest connection still waiting for
  // its CONNECT goes first, whoever's it is, so that silent sockets never lock out a client that
  // sends its CONNECT; else a login waiting for its turn, by the even shares.
  std::size_t make_room(const std::string& key, std::uint64_t share) {
    HandedOver handed;
    const auto now = GivingWayOrder::Clock::now();
    if (!order.give_way(now, http_server::by_the_grace(0, kOnlyTheSilent, false))) {
      http_server::make_room_at_the_cap(shares, order, key, share, false, cap,
                                        std::chrono::milliseconds(0), false);
    }
    return handed.count();
  }

  const std::size_t cap;    // connections
  const std::size_t limit;  // descriptors
  std::atomic<std::size_t> held{0};
  GivingWayOrder order;  // before `shares`, which tells it every count
  http_server::ConnectionShares shares;
  std::mutex refusals_mutex;
  core::WarnThrottle refusals;
};

namespace {

// One connection's descriptors and place (OpenConnections::Place). Its counts and its `end` are
// under its mutex, which is taken under the order's lock and never held across a call to the
// order.
class ConnectionPlace final : public OpenConnections::Place,
                              public GivingWayOrder::Holder,
                              public std::enable_shared_from_this<ConnectionPlace> {
 public:
  using State = OpenConnections::State;

  ConnectionPlace(std::shared_ptr<State> state, std::string key, std::uint64_t share,
                  std::function<void()> end)
      : state_(std::move(state)), key_(std::move(key)), share_(share), end_(std::move(end)) {}
  ~ConnectionPlace() override {
    state_->order.remove(*this);
    std::size_t held = 0;
    bool counted = false;
    {
      std::lock_guard lock(mutex_);
      held = std::exchange(held_, 0);
      counted = std::exchange(counted_, false);
    }
    state_->give_back(held);
    if (counted) state_->shares.uncount(key_);
  }

  // Enters the order, waiting for its CONNECT, with the descriptor it was admitted with.
  void enter() {
    {
      std::lock_guard lock(mutex_);
      held_ = 1;
    }
    state_->order.add(*this, share_);
    state_->order.wait(*this, now());
  }

  bool connect_arrived() override {
    state_->order.leave(*this, GivingWayOrder::Kind::waiting);
    return !gave_way();
  }
  void queue() override { state_->order.hold(*this, GivingWayOrder::Kind::idle, now()); }
  bool unqueue() override {
    state_->order.leave(*this, GivingWayOrder::Kind::idle);
    return !gave_way();
  }

  bool grow(std::size_t more) override {
    if (gave_way()) return false;
    if (state_->reserve(more)) return add(more);
    while (more > 0) {
      if (state_->reserve(1)) {
        add(1);
        --more;
        continue;
      }
      const std::size_t handed = state_->make_room(key_, share_);
      if (handed == 0) return false;
      const std::size_t used = std::min(handed, more);
      add(used);
      more -= used;
      state_->give_back(handed - used);
    }
    return true;
  }

  std::size_t descriptors() const override {
    std::lock_guard lock(mutex_);
    return held_;
  }

 private:
  static GivingWayOrder::Rep now() {
    return GivingWayOrder::Clock::now().time_since_epoch().count();
  }

  bool gave_way() const {
    std::lock_guard lock(mutex_);
    return chosen_;
  }
  bool add(std::size_t n) {
    std::lock_guard lock(mutex_);
    held_ += n;
    return true;
  }

  // Under the order's lock; the hand-over comes once it is let go.
  // The reference taken here goes with the hand-over, so that the place never ends under the lock.
  Ending give_way(GivingWayOrder::Kind) override {
    if (gave_way()) return {};
    auto self = weak_from_this().lock();
    if (!self) return {};  // ending already: it leaves the order once the lock is let go
    {
      std::lock_guard lock(mutex_);
      chosen_ = true;
    }
    return {true, [self = std::move(self)] { self->hand_over(); }};
  }

  // Its descriptors to the connection that takes its place, its count off its network's, and its
  // connection closed.
  void hand_over() {
    std::size_t held = 0;
    bool counted = false;
    std::function<void()> end;
    {
      std::lock_guard lock(mutex_);
      held = std::exchange(held_, 0);
      counted = std::exchange(counted_, false);
      end = std::exchange(end_, nullptr);
    }
    if (t_handed_over) {
      *t_handed_over += held;
    } else {
      state_->give_back(held);
    }
    if (counted) state_->shares.uncount(key_);
    if (end) end();
  }

  const std::shared_ptr<State> state_;
  const std::string key_;
  const std::uint64_t share_;
  mutable std::mutex mutex_;
  std::size_t held_ = 0;
  bool counted_ = true;  // one connection of its network in `shares`
  bool chosen_ = false;  // gave way
  std::function<void()> end_;
};

}  // namespace

OpenConnections::OpenConnections(std::size_t cap) : state_(std::make_shared<State>(cap)) {}
OpenConnections::~OpenConnections() = default;

std::shared_ptr<OpenConnections::Place> OpenConnections::admit(std::string_view address,
                                                               std::function<void()> end) {
  std::string key = core::client_network(address);
  const std::uint64_t share = state_->shares.count(key).share;
  auto place = std::make_shared<ConnectionPlace>(state_, key, share, std::move(end));
  if (!state_->reserve(1)) {
    const std::size_t handed = state_->make_room(key, share);
    if (handed == 0) return nullptr;
    state_->give_back(handed - 1);
  }
  place->enter();
  return place;
}

std::size_t OpenConnections::cap() const { return state_->cap; }

std::size_t OpenConnections::descriptors_held() const {
  return state_->held.load(std::memory_order_relaxed);
}

std::optional<std::uint64_t> OpenConnections::note_refusal() {
  std::lock_guard lock(state_->refusals_mutex);
  return state_->refusals.note();
}

namespace {

struct Shares {
  std::mutex mutex;
  std::unordered_map<Owner, std::uint64_t, OwnerHash> held;
};

Shares& shares() {
  static Shares table;
  return table;
}

}  // namespace

ConnectionShares::Share::~Share() {
  if (!owner_) return;
  auto& table = shares();
  std::lock_guard lock(table.mutex);
  auto it = table.held.find(*owner_);
  if (it != table.held.end() && --it->second == 0) table.held.erase(it);
}

std::optional<ConnectionShares::Share> ConnectionShares::take(const Owner& owner,
                                                              std::uint64_t limit) {
  auto& table = shares();
  std::lock_guard lock(table.mutex);
  auto& held = table.held[owner];
  if (held >= std::max<std::uint64_t>(limit, 1)) {
    if (held == 0) table.held.erase(owner);
    return std::nullopt;
  }
  ++held;
  return Share(owner);
}

std::uint64_t ConnectionShares::held(const Owner& owner) {
  auto& table = shares();
  std::lock_guard lock(table.mutex);
  auto it = table.held.find(owner);
  return it == table.held.end() ? 0 : it->second;
}

Owner connection_owner(std::string_view organization_uuid, bool anonymous,
                       std::string_view client_ip) {
  if (!anonymous) {
    if (auto uuid = parse_uuid(organization_uuid)) return Owner::organization(*uuid);
  }
  return Owner::anonymous(core::client_network(client_ip));
}

struct PendingConnections::Ticket::Table {
  struct Entry {
    std::uint64_t id = 0;
    std::string address;
    std::function<void()> evict;
  };

  PendingLimits limits;
  mutable std::mutex mutex;
  std::list<Entry> order;  // oldest first
  std::unordered_map<std::uint64_t, std::list<Entry>::iterator> by_id;
  std::unordered_map<std::string, std::size_t> per_address;
  std::uint64_t next_id = 0;
  std::uint64_t evicted = 0;

  // Unfiles the entry: its eviction callback, to be called (or dropped) after the lock.
  std::function<void()> remove(std::list<Entry>::iterator it) {
    auto count = per_address.find(it->address);
    if (count != per_address.end() && --count->second == 0) per_address.erase(count);
    by_id.erase(it->id);
    auto evict = std::move(it->evict);
    order.erase(it);
    return evict;
  }
};

PendingConnections::Ticket::Ticket(Ticket&& other) noexcept
    : table_(std::move(other.table_)), id_(std::exchange(other.id_, 0)) {}

PendingConnections::Ticket& PendingConnections::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    release();
    table_ = std::move(other.table_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void PendingConnections::Ticket::release() {
  if (!table_) return;
  std::function<void()> unused;  // dropped after the lock
  {
    std::lock_guard lock(table_->mutex);
    if (auto it = table_->by_id.find(id_); it != table_->by_id.end()) {
      unused = table_->remove(it->second);
    }
  }
  table_.reset();
}

PendingConnections::PendingConnections(PendingLimits limits)
    : table_(std::make_shared<Ticket::Table>()) {
  table_->limits.total = std::max<std::size_t>(limits.total, 1);
  table_->limits.per_address = std::max<std::size_t>(limits.per_address, 1);
}

PendingConnections::Ticket PendingConnections::admit(std::string address,
                                                     std::function<void()> evict) {
  std::vector<std::function<void()>> evictions;
  std::uint64_t id = 0;
  {
    address = core::client_network(address);
    auto& t = *table_;
    std::lock_guard lock(t.mutex);
    id = ++t.next_id;
    auto it = t.order.insert(t.order.end(), {id, address, std::move(evict)});
    t.by_id.emplace(id, it);
    const std::size_t from_address = ++t.per_address[address];
    if (from_address > t.limits.per_address) {
      // The new entry is the last of its address, so an older one is found first.
      auto oldest = std::find_if(t.order.begin(), t.order.end(),
                                 [&](const auto& e) { return e.address == address; });
      evictions.push_back(t.remove(oldest));
    }
    while (t.order.size() > t.limits.total) evictions.push_back(t.remove(t.order.begin()));
    t.evicted += evictions.size();
  }
  for (auto& e : evictions) {
    if (e) e();
  }
  return Ticket(table_, id);
}

bool PendingConnections::evict_oldest() {
  std::function<void()> evict;
  {
    std::lock_guard lock(table_->mutex);
    if (table_->order.empty()) return false;
    evict = table_->remove(table_->order.begin());
    ++table_->evicted;
  }
  if (evict) evict();
  return true;
}

std::size_t PendingConnections::size() const {
  std::lock_guard lock(table_->mutex);
  return table_->order.size();
}

std::size_t PendingConnections::size(const std::string& address) const {
  std::lock_guard lock(table_->mutex);
  auto it = table_->per_address.find(address);
  return it == table_->per_address.end() ? 0 : it->second;
}

std::uint64_t PendingConnections::evicted() const {
  std::lock_guard lock(table_->mutex);
  return table_->evicted;
}

}  // namespace corvane::mqtt_proxy
