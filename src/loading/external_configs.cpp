/*
 * Swaps the shared list under an exclusive lock and hands readers a copy of it, so a reader sees
 * the whole old list or the whole new one.
 */
#include "loading/external_configs.hpp"

#include "loading/config_registry.hpp"

#include <mutex>
#include <utility>

namespace corvane::loading {

void ExternalConfigs::replace(std::vector<Entry> entries) {
  std::vector<Entry> old;
  {
    std::unique_lock lock(mutex_);
    old = std::exchange(entries_, std::move(entries));
    advance_configs_generation();
  }
  // Called after the lock is released, so a listener can call entries without waiting on this
  // thread.
  announce_configs_changed();
  // The replaced configurations are released here, outside the lock.
}

std::vector<ExternalConfigs::Entry> ExternalConfigs::entries() const {
  std::shared_lock lock(mutex_);
  return entries_;
}

ExternalConfigs& external_configs() {
  static ExternalConfigs list;
  return list;
}

}  // namespace corvane::loading
