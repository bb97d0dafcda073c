/*
 * Publishes one heap-allocated value through an atomic pointer, so readers see either null or a
 * fully built cell.
 */
#include "core/sealed_config.hpp"

#include <atomic>

namespace corvane::core {

namespace {
std::atomic<DecryptedConfig*> g_decrypted{nullptr};
}

const DecryptedConfig* decrypted_config() { return g_decrypted.load(std::memory_order_acquire); }

bool store_decrypted_config(boost::json::value value) {
  auto* cell = new DecryptedConfig;  // lives for the rest of the process
  cell->value = std::move(value);
  DecryptedConfig* expected = nullptr;
  // Only a null pointer is replaced; a later or racing store frees its own cell.
  if (!g_decrypted.compare_exchange_strong(expected, cell, std::memory_order_acq_rel)) {
    delete cell;
    return false;
  }
  return true;
}

}  // namespace corvane::core
