#pragma once
// An organisation's derived value kept in the message cache: read the copy stored under
// "{org}:{key}", else run the caller's fetch and store its result as compact JSON (one message,
// replaced by every write) for `ttl`. Under memory pressure the cache is neither read nor written.
// The value type is anything boost::json converts both ways (value_from / value_to).

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>

#include "cache/global_cache.hpp"

namespace corvane::cache {

namespace detail {
// The parts that do not depend on the value type.
std::string fetch_cache_key(const Uuid& org, std::string_view key);
void log_pressure_bypass(const Uuid& org, std::string_view key);
void log_cache_hit(const Uuid& org, std::string_view key);
void log_write_outcome(const Uuid& org, std::string_view key,
                       const std::expected<void, CacheError>& written);
}  // namespace detail

// The error type of a fetch: that of the std::expected its awaitable gives.
template <class Fetch>
using FetchError = typename std::invoke_result_t<Fetch&>::value_type::error_type;

// Over a given cache. `fetch` is called with no arguments and gives an awaitable of
// std::expected<T, E> (a text, or a typed failure); its error comes back unchanged. A failed
// write is only logged.
template <class T, class Fetch, class E = FetchError<Fetch>>
boost::asio::awaitable<std::expected<T, E>> get_or_fetch_in(GlobalCache& store, Uuid org,
                                                            std::string key, Clock::duration ttl,
                                                            Fetch fetch) {
  const std::string cache_key = detail::fetch_cache_key(org, key);
  if (store.under_pressure()) {
    detail::log_pressure_bypass(org, key);
    auto bypass = fetch();
    co_return co_await std::move(bypass);
  }
  if (auto stored = store.get_messages(org, cache_key, 1); stored && !stored->empty()) {
    boost::system::error_code ec;
    auto value = boost::json::parse(*stored->front(), ec);
    if (!ec) {
      auto decoded = boost::json::try_value_to<T>(value);
      if (decoded) {
        detail::log_cache_hit(org, key);
        co_return std::move(*decoded);
      }
    }
  }
  auto fetching = fetch();
  std::expected<T, E> fetched = co_await std::move(fetching);
  if (!fetched) co_return fetched;
  std::string text = boost::json::serialize(boost::json::value_from(*fetched));
  auto written = store.add_message(org, cache_key, std::move(text), ttl, 1);
  detail::log_write_outcome(org, key, written);
  co_return fetched;
}

// Over the process's cache; before init_global_cache the error is CacheNotInitialized's text and
// the fetch is not run.
template <class T, class Fetch>
boost::asio::awaitable<std::expected<T, std::string>> get_or_fetch_cached(
    Uuid org, std::string key, Clock::duration ttl, Fetch fetch) {
  auto cache = global_cache();
  if (!cache) co_return std::unexpected(std::string(cache_error_text(cache.error())));
  auto op = get_or_fetch_in<T>(**cache, org, std::move(key), ttl, std::move(fetch));
  co_return co_await std::move(op);
}

}  // namespace corvane::cache
