#pragma once
// The process-wide cache as the MQTT system reaches it: one get-or-fetch slot, filled by the
// start-up of a process that builds the message cache (`use_process_cache`). Empty, every call
// fails with the cache's own "Global cache not initialized - call init_global_cache() first",
// which the callers treat as their own case (an API-key client is refused, a managed lookup
// finds nothing).

#include <chrono>
#include <expected>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace corvane::mqtt {

// The value to store on a miss (the cache stores it as text), or the fetch's error.
using CacheFetch = std::function<boost::asio::awaitable<std::expected<std::string, std::string>>()>;

// The value under the key in the organization's namespace, fetched and stored on a miss.
using CachedFetch = std::function<boost::asio::awaitable<std::expected<std::string, std::string>>(
    std::string organization, std::string key, std::chrono::seconds ttl, CacheFetch fetch)>;

inline constexpr std::string_view kCacheNotInitialized =
    "Global cache not initialized - call init_global_cache() first";

// The first function stays; false when one was set already.
bool set_cached_fetch(CachedFetch fetch);

boost::asio::awaitable<std::expected<std::string, std::string>> get_or_fetch_cached(
    std::string organization, std::string key, std::chrono::seconds ttl, CacheFetch fetch);

// The get-or-fetch of the process's message cache (`cache::get_or_fetch_cached`: the value kept
// as a JSON text under the organization's namespace). An organization that is not a UUID is
// the UUID parser's error; before the cache is built it is the cache's own error.
CachedFetch process_cache_fetch();
// Fills the slot with `process_cache_fetch`; false when it was filled already.
bool use_process_cache();

}  // namespace corvane::mqtt
