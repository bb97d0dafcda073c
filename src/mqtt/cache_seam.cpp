/*
 * Keeps one get-or-fetch function for the whole process and sends lookups through it. The first
 * function set stays until the process ends, so start-up has to fill the slot before a lookup can
 * succeed. A lookup takes a shared reference under the mutex and calls through it after unlocking,
 * so the lock is not held while the coroutine is suspended.
 */
#include "mqtt/cache_seam.hpp"

#include <memory>
#include <mutex>

#include "cache/get_or_fetch.hpp"
#include "core/uuid.hpp"

namespace corvane::mqtt {

namespace {

struct Slot {
  std::mutex mutex;
  std::shared_ptr<const CachedFetch> fetch;
};

Slot& slot() {
  static Slot s;
  return s;
}

}  // namespace

bool set_cached_fetch(CachedFetch fetch) {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  if (s.fetch) return false;
  s.fetch = std::make_shared<const CachedFetch>(std::move(fetch));
  return true;
}

boost::asio::awaitable<std::expected<std::string, std::string>> get_or_fetch_cached(
    std::string organization, std::string key, std::chrono::seconds ttl, CacheFetch fetch) {
  // Lives in the coroutine's frame, so the function outlasts the operation awaited below.
  std::shared_ptr<const CachedFetch> cached;
  {
    auto& s = slot();
    std::lock_guard lock(s.mutex);
    cached = s.fetch;
  }
  if (!cached || !*cached) co_return std::unexpected(std::string(kCacheNotInitialized));
  auto op = (*cached)(std::move(organization), std::move(key), ttl, std::move(fetch));
  co_return co_await std::move(op);
}

CachedFetch process_cache_fetch() {
  return [](std::string organization, std::string key, std::chrono::seconds ttl,
            CacheFetch fetch) -> boost::asio::awaitable<std::expected<std::string, std::string>> {
    auto org = parse_uuid(organization);
    if (!org) co_return std::unexpected(org.error());
    auto op = cache::get_or_fetch_cached<std::string>(*org, std::move(key), ttl, std::move(fetch));
    co_return co_await std::move(op);
  };
}

bool use_process_cache() { return set_cached_fetch(process_cache_fetch()); }

}  // namespace corvane::mqtt
