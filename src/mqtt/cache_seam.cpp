#include "mqtt/cache_seam.hpp"

#include <memory>
#include <mutex>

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

}  // namespace corvane::mqtt
