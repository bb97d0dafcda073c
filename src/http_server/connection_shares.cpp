#include "http_server/connection_shares.hpp"

#include <algorithm>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

#include "core/even_share.hpp"
#include "http_server/giving_way_order.hpp"

namespace corvane::http_server {

struct ConnectionShares::State {
  struct Address {
    std::uint64_t share = 0;
    std::size_t connections = 0;
  };
  explicit State(GivingWayOrder* o) : order(o) {}
  GivingWayOrder* order;
  mutable std::mutex mutex;
  std::uint64_t next_share = 1;
  std::unordered_map<std::string, Address> addresses;  // only addresses holding connections
  // The same by how many each holds, for the heaviest at the cap without a walk over them all.
  std::set<std::pair<std::size_t, std::uint64_t>> by_count;

  // Under the lock: the address's count moved by `step`.
  Held step(const std::string& address, int step) {
    auto [it, added] = addresses.try_emplace(address);
    Address& held = it->second;
    if (added) held.share = next_share++;
    if (held.connections > 0) by_count.erase({held.connections, held.share});
    held.connections = step > 0 ? held.connections + 1 : held.connections - 1;
    const Held now{held.share, held.connections};
    if (order) order->count(held.share, held.connections);
    if (held.connections == 0) {
      addresses.erase(it);
    } else {
      by_count.insert({held.connections, held.share});
    }
    return now;
  }

  // Under mutex: for a newcomer whose address held `before` connections under `own_share`
  // (0: none), with `spread` addresses holding connections, the newcomer's counted.
  AtTheCap at_the_cap(std::size_t before, std::uint64_t own_share, std::size_t spread,
                      std::size_t cap) const {
    AtTheCap out;
    out.under_even_share = core::under_even_share(before, spread, cap);
    if (!out.under_even_share) return out;
    // More than cap / addresses: the least count over it, cap / spread + 1 in whole numbers.
    out.heavier_from = cap / std::max<std::size_t>(spread, 1) + 1;
    out.except = own_share;
    // The two holding the most are enough to know whether one besides the newcomer's is over.
    auto it = by_count.rbegin();
    for (int i = 0; i < 2 && it != by_count.rend(); ++i, ++it) {
      if (!core::over_even_share(it->first, spread, cap)) break;
      if (it->second != own_share) {
        out.heavier = true;
        break;
      }
    }
    return out;
  }
};

ConnectionShares& ConnectionShares::process() {
  // Never destroyed: connections may end at exit.
  static auto* shares = new ConnectionShares(&GivingWayOrder::process());
  return *shares;
}

ConnectionShares::ConnectionShares(GivingWayOrder* order)
    : state_(std::make_unique<State>(order)) {}
ConnectionShares::~ConnectionShares() = default;

ConnectionShares::Held ConnectionShares::count(const std::string& address) {
  std::lock_guard lock(state_->mutex);
  return state_->step(address, 1);
}

std::optional<ConnectionShares::Held> ConnectionShares::count_within(const std::string& address,
                                                                     std::size_t most) {
  std::lock_guard lock(state_->mutex);
  if (const auto it = state_->addresses.find(address);
      it != state_->addresses.end() ? it->second.connections >= most : most == 0) {
    return std::nullopt;
  }
  return state_->step(address, 1);
}

ConnectionShares::Held ConnectionShares::held_by(const std::string& address) const {
  std::lock_guard lock(state_->mutex);
  const auto it = state_->addresses.find(address);
  if (it == state_->addresses.end()) return {};
  return {it->second.share, it->second.connections};
}

void ConnectionShares::uncount(const std::string& address) {
  std::lock_guard lock(state_->mutex);
  if (!state_->addresses.contains(address)) return;
  state_->step(address, -1);
}

ConnectionShares::AtTheCap ConnectionShares::at_the_cap(const std::string& address,
                                                        std::size_t cap) const {
  std::lock_guard lock(state_->mutex);
  const auto own = state_->addresses.find(address);
  const std::size_t before = own == state_->addresses.end() ? 0 : own->second.connections - 1;
  const std::uint64_t own_share = own == state_->addresses.end() ? 0 : own->second.share;
  return state_->at_the_cap(before, own_share, state_->addresses.size(), cap);
}

ConnectionShares::AtTheCap ConnectionShares::at_the_cap_of_an_unknown_client(
    std::size_t cap) const {
  std::lock_guard lock(state_->mutex);
  return state_->at_the_cap(0, 0, state_->addresses.size() + 1, cap);
}

}  // namespace corvane::http_server
