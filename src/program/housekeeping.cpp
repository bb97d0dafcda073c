#include "program/housekeeping.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/container_hash/hash.hpp>

#include "discovery/discovery.hpp"

namespace corvane::program {

namespace {

std::atomic<HostedVariables*> g_hosted{nullptr};

std::size_t random_seed() {
  std::random_device device;
  return (static_cast<std::size_t>(device()) << 32) ^ device();
}

}  // namespace

std::size_t VariableKeyHash::operator()(const VariableCompositeKey& key) const {
  std::size_t hash = seed;
  boost::hash_combine(hash, key.organization_uuid);
  boost::hash_combine(hash, key.role_uuid.has_value());
  if (key.role_uuid) boost::hash_combine(hash, *key.role_uuid);
  boost::hash_combine(hash, key.key_name);
  return hash;
}

// A fresh seed per map, so that keys chosen from outside cannot aim at one bucket.
HostedVariables::HostedVariables() : entries_(16, VariableKeyHash{random_seed()}) {}

void HostedVariables::insert(VariableCompositeKey key, VariableStore store) {
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(std::move(key), std::move(store));
}

std::optional<VariableStore> HostedVariables::find(const VariableCompositeKey& key) const {
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(key); it != entries_.end()) return it->second;
  return std::nullopt;
}

std::size_t HostedVariables::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void HostedVariables::sweep(std::int64_t now) {
  std::vector<VariableCompositeKey> stale;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [key, store] : entries_) {
      if (store.last_used <= now && now - store.last_used >= kStaleSeconds) stale.push_back(key);
    }
  }
  // Removal by key after the scan: an entry used in between goes as well and is fetched again.
  for (const auto& key : stale) {
    std::lock_guard lock(mutex_);
    entries_.erase(key);
  }
}

void create_hosted_variables() {
  auto* map = new HostedVariables;  // lives for the rest of the process
  HostedVariables* expected = nullptr;
  if (!g_hosted.compare_exchange_strong(expected, map, std::memory_order_acq_rel)) {
    std::fprintf(stderr, "HOSTED_VARIABLES was already set\n");
    std::abort();
  }
}

HostedVariables* hosted_variables() { return g_hosted.load(std::memory_order_acquire); }

void sweep_stale_entries() {
  auto* map = hosted_variables();
  if (map == nullptr) return;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  map->sweep(now);
}

boost::asio::awaitable<void> housekeeping_ticker() {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  while (true) {
    timer.expires_at(next);
    co_await timer.async_wait(boost::asio::use_awaitable);
    sweep_stale_entries();
    discovery::sweep_discovery_cache();
    // Missed ticks are not skipped: each fires at once until the schedule has caught up.
    next += std::chrono::seconds(60);
  }
}

config::Database control_plane_database(std::string host, std::uint16_t port, std::string user,
                                        std::string pass, std::string dbname) {
  config::Database database;
  database.driver = "postgres";
  database.host = std::move(host);
  database.port = port;
  database.user = std::move(user);
  database.pass = std::move(pass);
  database.dbname = std::move(dbname);
  database.max_open_conns = 5;
  database.max_idle_conns = 3;
  return database;
}

}  // namespace corvane::program
