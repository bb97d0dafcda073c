#include "mqtt_proxy/admission.hpp"

#include "core/client_network.hpp"
#include "core/uuid.hpp"

#include <algorithm>
#include <list>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace corvane::mqtt_proxy {

std::size_t mqtt_connection_cap(const core::DescriptorBudget& budget) {
  return std::max<std::size_t>(1, budget.mqtt_descriptors / kDescriptorsPerConnection);
}

std::size_t broker_connection_cap(std::size_t fixed, const core::DescriptorBudget& budget) {
  return std::max<std::size_t>(1, std::min(fixed, mqtt_connection_cap(budget) + budget.broker_own));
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
    std::optional<OpenConnections::Slot> slot;
  };

  PendingLimits limits;
  mutable std::mutex mutex;
  std::list<Entry> order;  // oldest first
  std::unordered_map<std::uint64_t, std::list<Entry>::iterator> by_id;
  std::unordered_map<std::string, std::size_t> per_address;
  std::uint64_t next_id = 0;
  std::uint64_t evicted = 0;

  // What leaves with an entry: its eviction callback and its descriptors, both used (or given
  // back) after the lock.
  struct Removed {
    std::function<void()> evict;
    std::optional<OpenConnections::Slot> slot;
  };

  // Unfiles the entry.
  Removed remove(std::list<Entry>::iterator it) {
    auto count = per_address.find(it->address);
    if (count != per_address.end() && --count->second == 0) per_address.erase(count);
    by_id.erase(it->id);
    Removed removed{std::move(it->evict), std::move(it->slot)};
    order.erase(it);
    return removed;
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

void PendingConnections::Ticket::release() { (void)leave(); }

std::optional<OpenConnections::Slot> PendingConnections::Ticket::leave() {
  if (!table_) return std::nullopt;
  Table::Removed removed;
  {
    std::lock_guard lock(table_->mutex);
    if (auto it = table_->by_id.find(id_); it != table_->by_id.end()) {
      removed = table_->remove(it->second);
    }
  }
  table_.reset();
  return std::move(removed.slot);
}

PendingConnections::PendingConnections(PendingLimits limits)
    : table_(std::make_shared<Ticket::Table>()) {
  table_->limits.total = std::max<std::size_t>(limits.total, 1);
  table_->limits.per_address = std::max<std::size_t>(limits.per_address, 1);
}

PendingConnections::Ticket PendingConnections::admit(std::string address,
                                                     std::function<void()> evict,
                                                     std::optional<OpenConnections::Slot> slot) {
  std::vector<Ticket::Table::Removed> evictions;
  std::uint64_t id = 0;
  {
    address = core::client_network(address);
    auto& t = *table_;
    std::lock_guard lock(t.mutex);
    id = ++t.next_id;
    auto it = t.order.insert(t.order.end(), {id, address, std::move(evict), std::move(slot)});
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
    if (e.evict) e.evict();
  }
  return Ticket(table_, id);
}

bool PendingConnections::evict_oldest() {
  Ticket::Table::Removed removed;
  {
    std::lock_guard lock(table_->mutex);
    if (table_->order.empty()) return false;
    removed = table_->remove(table_->order.begin());
    ++table_->evicted;
  }
  if (removed.evict) removed.evict();
  return true;
}

std::optional<OpenConnections::Slot> PendingConnections::take_oldest_slot() {
  Ticket::Table::Removed removed;
  {
    auto& t = *table_;
    std::lock_guard lock(t.mutex);
    auto oldest = std::find_if(t.order.begin(), t.order.end(), [](const auto& e) {
      return e.slot && e.slot->descriptors() > 0;
    });
    if (oldest == t.order.end()) return std::nullopt;
    removed = t.remove(oldest);
    ++t.evicted;
  }
  if (removed.evict) removed.evict();
  return std::move(removed.slot);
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
