/*
 * Holds two process-wide pools in separate slots that are filled at most once and read through an
 * atomic pointer. The exported functions only forward to the slot concerned.
 */
#include "postgres/pool_slots.hpp"

#include <atomic>

namespace corvane::postgres {
namespace {

// Set once, then read without a lock; the pool lives as long as the process.
class PoolSlot {
 public:
  bool install(PgPool pool) {
    // The pool is fully built before the exchange publishes it, so a reader sees null or a
    // complete pool. A losing candidate was never visible and can be deleted.
    auto* candidate = new PgPool(std::move(pool));
    const PgPool* expected = nullptr;
    if (!pool_.compare_exchange_strong(expected, candidate, std::memory_order_acq_rel)) {
      delete candidate;
      return false;
    }
    return true;
  }
  const PgPool* get() const { return pool_.load(std::memory_order_acquire); }

 private:
  std::atomic<const PgPool*> pool_{nullptr};
};

PoolSlot& control_plane_slot() {
  static PoolSlot slot;
  return slot;
}

PoolSlot& cluster_status_slot() {
  static PoolSlot slot;
  return slot;
}

}  // namespace

bool install_control_plane_pool(PgPool pool) { return control_plane_slot().install(std::move(pool)); }
bool install_cluster_status_pool(PgPool pool) { return cluster_status_slot().install(std::move(pool)); }
const PgPool* control_plane_pool() { return control_plane_slot().get(); }
const PgPool* cluster_status_pool() { return cluster_status_slot().get(); }

std::uint64_t control_plane_owner_share(std::uint64_t pool_size) {
  // A size of 5 gives 2; sizes 1 and 0 give 1.
  return pool_size / 2 > 0 ? pool_size / 2 : 1;
}

}  // namespace corvane::postgres
