#pragma once
// JWK Sets fetched from configured addresses, kept per owner and address for 300 seconds, and the
// fetch that fills them. Each owner's sets are its own: another owner's check of the same address
// fetches it for itself, and one owner keeps at most 64 of the 1,024 sets (a self-hosted node, the
// one owner of its process, all), its own oldest first out. The fetch goes through a small
// interface so the HTTP client can be swapped.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/owner.hpp"
#include "core/owner_cache.hpp"

namespace corvane::assertions {

// One key of a set: its id and its members by key type, as texts (Base64url where the JWK says).
struct Jwk {
  std::optional<std::string> kid;
  std::string kty;        // "RSA", "EC", "OKP" or "oct"
  std::string n, e;       // RSA
  std::string crv, x, y;  // EC (crv, x, y) and OKP (crv, x)
  std::string k;          // oct
};

struct JwkSet {
  std::vector<Jwk> keys;
};

// Reads a JWK Set document as a whole; one unreadable key fails the document.
std::expected<JwkSet, std::string> parse_jwk_set(std::string_view body);

class JwksCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds fresh_for{300};
  // The sets kept in all, and by any one owner.
  static constexpr std::size_t kSets = 1024;
  static constexpr std::size_t kSetsPerOwner = 64;

  explicit JwksCache(Clock clock = [] { return std::chrono::steady_clock::now(); })
      : clock_(std::move(clock)) {}

  // The owner's set of the address when it was stored less than 300 seconds ago.
  std::shared_ptr<const JwkSet> get(const Owner& owner, const std::string& url) const;
  void put(const Owner& owner, const std::string& url, std::shared_ptr<const JwkSet> set);
  // The sets the owner keeps.
  std::size_t held(const Owner& owner) const { return sets_.held(owner); }

  // The cache every assertion of the process shares.
  static const std::shared_ptr<JwksCache>& process_wide();

 private:
  Clock clock_;
  core::OwnerCache<std::shared_ptr<const JwkSet>> sets_{kSets, kSetsPerOwner};
};

// One owner's sets of the cache, as its checks read them.
class OwnerJwks {
 public:
  OwnerJwks(const JwksCache& cache, Owner owner) : cache_(&cache), owner_(std::move(owner)) {}
  std::shared_ptr<const JwkSet> get(const std::string& url) const { return cache_->get(owner_, url); }

 private:
  const JwksCache* cache_;
  Owner owner_;
};

// The answer of a GET, or why there is none.
struct HttpGetResult {
  unsigned status = 0;
  std::string reason;
  std::string body;
};
struct HttpGetError {
  enum class Kind { Transport, BodyRead } kind = Kind::Transport;
  std::string text;
};

class JwksFetcher {
 public:
  virtual ~JwksFetcher() = default;
  virtual boost::asio::awaitable<std::expected<HttpGetResult, HttpGetError>> get(
      std::string url, std::chrono::milliseconds timeout) = 0;
};

// libcurl on the blocking pool of the caller's context; http and https only, no redirects.
std::shared_ptr<JwksFetcher> make_curl_jwks_fetcher();

// Makes sure a fresh set for the address is cached for the owner: fetched with a 5-second limit
// when missing.
boost::asio::awaitable<std::expected<void, std::string>> fetch_jwks(Owner owner, std::string url,
                                                                    JwksCache& cache,
                                                                    JwksFetcher& fetcher);

}  // namespace corvane::assertions
