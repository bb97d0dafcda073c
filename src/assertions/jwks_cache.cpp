/*
 * Loads key sets over HTTP and keeps them in a cache per owner and URL. fetch_jwks looks in the
 * cache first and, on a miss, awaits the fetcher, checks the status, parses the body with
 * parse_jwk_set and stores the set. It returns only success or an error text, so a caller reads
 * the keys through JwksCache::get afterwards. Sets are shared as pointers to const, so readers
 * cannot change what others hold.
 */
#include "assertions/jwks_cache.hpp"

#include <mutex>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "core/json_read.hpp"

namespace corvane::assertions {

namespace bj = boost::json;

namespace {

// The index counts from 0 and serves only the message, so that a bad entry can be found in a long
// set.
std::expected<std::string, std::string> member_text(const bj::object& key, std::string_view name,
                                                    std::size_t index) {
  const auto* v = key.if_contains(name);
  if (!v) return std::unexpected(fmt::format("key {}: missing field `{}`", index, name));
  if (!v->is_string()) {
    return std::unexpected(fmt::format("key {}: field `{}` is not a string", index, name));
  }
  return std::string(v->get_string());
}

}  // namespace

// All or nothing: one malformed key or unknown key type rejects the whole set. An empty `keys`
// array is accepted and gives an empty set, and repeated `kid` values are kept in document order.
std::expected<JwkSet, std::string> parse_jwk_set(std::string_view body) {
  auto doc = json::read_json(body);
  if (!doc) return std::unexpected(doc.error().text());
  if (!doc->is_object()) return std::unexpected(std::string("expected a JSON object"));
  const auto* keys = doc->get_object().if_contains("keys");
  if (!keys) return std::unexpected(std::string("missing field `keys`"));
  if (!keys->is_array()) return std::unexpected(std::string("`keys` is not an array"));
  JwkSet set;
  std::size_t index = 0;
  for (const auto& item : keys->get_array()) {
    if (!item.is_object()) return std::unexpected(fmt::format("key {}: not an object", index));
    const auto& obj = item.get_object();
    Jwk jwk;
    auto kty = member_text(obj, "kty", index);
    if (!kty) return std::unexpected(kty.error());
    jwk.kty = *kty;
    // A key without a `kid` is accepted and the field keeps its default, but a `kid` that is
    // present must be a string, so null is rejected.
    if (const auto* kid = obj.if_contains("kid")) {
      if (!kid->is_string())
        return std::unexpected(fmt::format("key {}: field `kid` is not a string", index));
      jwk.kid = std::string(kid->get_string());
    }
    // Copies one required member into the key, or returns the error that names it.
    auto take = [&](std::string_view name, std::string& out) -> std::expected<void, std::string> {
      auto v = member_text(obj, name, index);
      if (!v) return std::unexpected(v.error());
      out = std::move(*v);
      return {};
    };
    std::expected<void, std::string> ok;
    if (jwk.kty == "RSA") {
      // Each step runs only if the one before it succeeded, so ok ends up holding the first
      // failure, which is returned after the chain.
      if (ok = take("n", jwk.n); ok) ok = take("e", jwk.e);
    } else if (jwk.kty == "EC") {
      if (ok = take("crv", jwk.crv); ok) {
        if (ok = take("x", jwk.x); ok) ok = take("y", jwk.y);
      }
    } else if (jwk.kty == "OKP") {
      if (ok = take("crv", jwk.crv); ok) ok = take("x", jwk.x);
    } else if (jwk.kty == "oct") {
      ok = take("k", jwk.k);
    } else {
      return std::unexpected(fmt::format("key {}: unknown key type `{}`", index, jwk.kty));
    }
    if (!ok) return std::unexpected(ok.error());
    set.keys.push_back(std::move(jwk));
    ++index;
  }
  return set;
}

std::shared_ptr<const JwkSet> JwksCache::get(const Owner& owner, const std::string& url) const {
  // A miss is a null pointer, which fetch_jwks tests directly.
  auto found = sets_.find(owner, url, fresh_for, clock_());
  return found ? std::move(*found) : nullptr;
}

void JwksCache::put(const Owner& owner, const std::string& url, std::shared_ptr<const JwkSet> set) {
  // One reading of the clock serves both the sweep and the store, so they agree on what is stale.
  const auto now = clock_();
  // A full cache lets go of the stale sets before it refuses a new one.
  if (sets_.size() >= sets_.capacity()) sets_.sweep(now);
  sets_.store(owner, url, fresh_for, std::move(set), now);
}

const std::shared_ptr<JwksCache>& JwksCache::process_wide() {
  // Built on first use; C++ makes this initialisation happen once even when several threads arrive
  // together.
  static const std::shared_ptr<JwksCache> cache = std::make_shared<JwksCache>();
  return cache;
}

// The owner and URL are taken by value because the coroutine is suspended during the transfer. The
// cache and the fetcher are references and must stay alive until it finishes.
boost::asio::awaitable<std::expected<void, std::string>> fetch_jwks(Owner owner, std::string url,
                                                                    JwksCache& cache,
                                                                    JwksFetcher& fetcher) {
  if (cache.get(owner, url)) co_return std::expected<void, std::string>{};
  auto request = fetcher.get(url, std::chrono::seconds(5));
  auto response = co_await std::move(request);
  if (!response) {
    if (response.error().kind == HttpGetError::Kind::BodyRead) {
      co_return std::unexpected(
          fmt::format("GET {} body read failed: {}", url, response.error().text));
    }
    co_return std::unexpected(fmt::format("GET {} failed: {}", url, response.error().text));
  }
  // Only 2xx counts as success, so a redirect that reaches this point is an error too. The blank
  // before the reason is left out when there is none: "returned status 404 Not Found" or just
  // "returned status 404".
  if (response->status < 200 || response->status > 299) {
    co_return std::unexpected(fmt::format("GET {} returned status {}{}{}", url, response->status,
                                          response->reason.empty() ? "" : " ", response->reason));
  }
  auto set = parse_jwk_set(response->body);
  if (!set) co_return std::unexpected(fmt::format("invalid JWKS from {}: {}", url, set.error()));
  // Reached only with a fully parsed set. Failures are not stored, so the next call for this URL
  // tries the fetch again.
  cache.put(owner, url, std::make_shared<const JwkSet>(std::move(*set)));
  co_return std::expected<void, std::string>{};
}

}  // namespace corvane::assertions
