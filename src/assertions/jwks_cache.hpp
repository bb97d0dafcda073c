#pragma once
// JWK Sets fetched from configured addresses, kept per address for 300 seconds, and the fetch
// that fills them. The fetch goes through a small interface so the HTTP client can be swapped.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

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

  explicit JwksCache(Clock clock = [] { return std::chrono::steady_clock::now(); })
      : clock_(std::move(clock)) {}

  // The set of the address when it was stored less than 300 seconds ago.
  std::shared_ptr<const JwkSet> get(const std::string& url) const;
  void put(const std::string& url, std::shared_ptr<const JwkSet> set);

  // The cache every assertion of the process shares.
  static const std::shared_ptr<JwksCache>& process_wide();

 private:
  struct Entry {
    std::shared_ptr<const JwkSet> set;
    std::chrono::steady_clock::time_point fetched;
  };
  Clock clock_;
  mutable std::shared_mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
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

// Makes sure a fresh set for the address is cached: fetched with a 5-second limit when missing.
boost::asio::awaitable<std::expected<void, std::string>> fetch_jwks(std::string url,
                                                                    JwksCache& cache,
                                                                    JwksFetcher& fetcher);

}  // namespace corvane::assertions
