#pragma once
// The process-wide cache as the MQTT system reaches it: one get-or-fetch slot that the cache
// fills when it starts. Empty, every call fails with "Global cache not initialized", which the
// callers treat as their own case (an API-key client is refused, a managed lookup finds nothing).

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

inline constexpr std::string_view kCacheNotInitialized = "Global cache not initialized";

// The first function stays; false when one was set already.
bool set_cached_fetch(CachedFetch fetch);

boost::asio::awaitable<std::expected<std::string, std::string>> get_or_fetch_cached(
    std::string organization, std::string key, std::chrono::seconds ttl, CacheFetch fetch);

}  // namespace corvane::mqtt
