#include "http_client/outbound_connections.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "core/descriptors.hpp"
#include "core/env_settings.hpp"

namespace corvane::http_client::detail {

namespace {

constexpr const char* kBoundSetting = "CORVANE__HTTP_CLIENT_MAX_CONNECTIONS";
constexpr const char* kIdleSetting = "CORVANE__HTTP_CLIENT_IDLE_TIMEOUT_MS";
// How long a connection waits idle before it is closed, when the setting names no time.
constexpr std::chrono::milliseconds kDefaultIdleTimeout{118'000};
// Rounds of making room before a connection is refused: another opener may take the place an
// idle connection left before this one does.
constexpr int kRoomRounds = 4;

// Half of what the descriptor budget leaves the rest of the process (113 at 1,024 for a node of
// four worker threads): the other half stays for databases, files, logs and the runtime's own.
// The budget is the one measured at start once the first call asks.
std::size_t default_bound() {
  return std::max<std::size_t>(1, core::process_descriptor_budget().rest / 2);
}

}  // namespace

struct IdleHolderLink::Shared {
  std::mutex mutex;  // held while the bound calls into the holder
  IdleHolder* holder = nullptr;
  OutboundConnections* bound = nullptr;
};

void OutboundSlot::release() {
  if (auto* bound = std::exchange(bound_, nullptr)) bound->closed(*count_);
}

IdleHolderLink::~IdleHolderLink() {
  OutboundConnections* bound = nullptr;
  {
    // Waits for a call into the holder under way; none comes after.
    std::lock_guard lock(shared_->mutex);
    shared_->holder = nullptr;
    bound = shared_->bound;
  }
  if (bound) bound->remove_holder(shared_);
}

OutboundConnections::OutboundConnections(std::size_t bound, std::chrono::milliseconds idle_timeout)
    : bound_(std::max<std::size_t>(bound, 1)),
      share_(std::max<std::size_t>(bound_ / 2, 1)),
      idle_timeout_(std::max(idle_timeout, std::chrono::milliseconds(1))) {}

OutboundConnections::~OutboundConnections() {
  if (sweeper_.joinable()) {
    sweeper_.request_stop();
    sweeper_.join();
  }
}

OutboundConnections& OutboundConnections::node() {
  static auto* node = new OutboundConnections(
      env::env_usize(kBoundSetting, default_bound()),
      std::chrono::milliseconds(env::env_usize(
          kIdleSetting, static_cast<std::uint64_t>(kDefaultIdleTimeout.count()))));
  return *node;
}

OwnerCount* OutboundConnections::try_take(const Owner& owner) {
  std::lock_guard lock(mutex_);
  if (open_ >= bound_) return nullptr;
  const auto it = held_.find(owner.key());
  if (owner.kind() != Owner::Kind::Node && it != held_.end() && it->second >= share_)
    return nullptr;
  auto& count = it != held_.end() ? *it : *held_.try_emplace(owner.key(), 0).first;
  ++count.second;
  ++open_;
  return &count;
}

void OutboundConnections::closed(OwnerCount& count) {
  std::lock_guard lock(mutex_);
  --open_;
  if (--count.second == 0) held_.erase(held_.find(count.first));
}

std::vector<std::shared_ptr<IdleHolderLink::Shared>> OutboundConnections::listed() const {
  std::lock_guard lock(mutex_);
  return holders_;
}

// The owner's connection idle longest, wherever it waits, closed.
bool OutboundConnections::close_oldest_of(const std::string& owner) {
  for (int round = 0; round < 2; ++round) {
    std::shared_ptr<IdleHolderLink::Shared> oldest;
    IdleClock::time_point since{};
    for (const auto& link : listed()) {
      std::lock_guard lock(link->mutex);
      if (!link->holder) continue;
      const auto idle = link->holder->oldest_idle(owner);
      if (idle && (!oldest || *idle < since)) {
        oldest = link;
        since = *idle;
      }
    }
    if (!oldest) return false;
    std::lock_guard lock(oldest->mutex);
    // Taken again meanwhile: the next oldest is looked for once more.
    if (oldest->holder && oldest->holder->close_oldest_idle(owner)) return true;
  }
  return false;
}

std::expected<OutboundSlot, std::string> OutboundConnections::open(const Owner& owner) {
  const bool node_owned = owner.kind() == Owner::Kind::Node;
  for (int round = 0; round < kRoomRounds; ++round) {
    if (auto* count = try_take(owner)) return OutboundSlot(this, count);
    bool at_share = false;
    std::vector<std::pair<std::size_t, std::string>> others;
    {
      std::lock_guard lock(mutex_);
      const auto own = held_.find(owner.key());
      at_share = !node_owned && own != held_.end() && own->second >= share_;
      for (const auto& [key, held] : held_)
        if (key != owner.key()) others.emplace_back(held, key);
    }
    if (close_oldest_of(owner.key())) continue;
    if (at_share) {
      return std::unexpected(fmt::format(
          "outbound connection refused: its owner holds {} of the node's {} outbound connections, "
          "its share, and none of them is idle ({})",
          share_, bound_, kBoundSetting));
    }
    // The owner holding the most gives way first.
    std::sort(others.begin(), others.end(), std::greater<>());
    const bool made_room = std::any_of(others.begin(), others.end(), [&](const auto& other) {
      return close_oldest_of(other.second);
    });
    if (!made_room) break;
  }
  return std::unexpected(fmt::format(
      "outbound connection refused: the node's {} outbound connections are all in use ({})",
      bound_, kBoundSetting));
}

std::unique_ptr<IdleHolderLink> OutboundConnections::add_holder(IdleHolder& holder) {
  auto shared = std::make_shared<IdleHolderLink::Shared>();
  shared->holder = &holder;
  shared->bound = this;
  std::lock_guard lock(mutex_);
  holders_.push_back(shared);
  if (!sweeper_.joinable())
    sweeper_ = std::jthread([this](std::stop_token stop) { sweep_until_stopped(std::move(stop)); });
  return std::unique_ptr<IdleHolderLink>(new IdleHolderLink(std::move(shared)));
}

void OutboundConnections::remove_holder(const std::shared_ptr<IdleHolderLink::Shared>& link) {
  std::lock_guard lock(mutex_);
  std::erase(holders_, link);
}

// Every holder looked at a few times per time-out, so that a connection goes within a quarter of
// it past its time (and within 5 s at the most).
void OutboundConnections::sweep_until_stopped(std::stop_token stop) {
  const auto period = std::clamp<std::chrono::milliseconds>(
      idle_timeout_ / 4, std::chrono::milliseconds(25), std::chrono::milliseconds(5000));
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  for (;;) {
    wake.wait_for(lock, stop, period, [] { return false; });
    if (stop.stop_requested()) return;
    const auto cutoff = IdleClock::now() - idle_timeout_;
    for (const auto& link : listed()) {
      std::lock_guard held(link->mutex);
      if (link->holder) link->holder->close_idle_before(cutoff);
    }
  }
}

std::size_t OutboundConnections::open_count() const {
  std::lock_guard lock(mutex_);
  return open_;
}

std::size_t OutboundConnections::open_count(const Owner& owner) const {
  std::lock_guard lock(mutex_);
  const auto it = held_.find(owner.key());
  return it == held_.end() ? 0 : it->second;
}

std::string out_of_descriptors_text(const std::string& host, const std::string& port, int error) {
  const std::string where = port.empty() ? host : host + " port " + port;
  return fmt::format("cannot connect to {}: the process is out of file descriptors ({})", where,
                     std::strerror(error));
}

}  // namespace corvane::http_client::detail
