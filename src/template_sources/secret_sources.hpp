#pragma once
// Secrets named in a configuration's global block: fetching one from its source, the cache that
// keeps fetched values for their `ttl`, and the resolution of "secret::" references.

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "config/types/secret.hpp"
#include "core/run_mode.hpp"
#include "template_sources/clock.hpp"
#include "templates/template_value.hpp"

namespace corvane::config {
struct GlobalConfig;
}

namespace corvane::template_sources {

class HttpSender;

struct FetchedSecret {
  config::Secret secret;  // the settings as they were when fetched; their ttl judges expiry
  boost::json::value value;
  std::chrono::system_clock::time_point fetched_at;
};

// Sends a vault secret's `http` request and takes the value at body.data.data. Messages:
// "!!!! unknown secret kind", "secret '<name>' http config missing",
// "secret <name> unable to find body", or the sender's message unchanged.
boost::asio::awaitable<std::expected<FetchedSecret, std::string>> fetch_secret(
    std::string name, config::Secret settings, const HttpSender& sender, SystemClock clock);

// Fetched secrets by name, kept per their ttl: none (fetched at every use), "false" (kept for the
// life of the process) or a duration text. The map is guarded by a plain mutex that is never held
// while fetching; two tasks that miss at once both fetch and the later store stays.
class SecretCache {
 public:
  SecretCache(std::shared_ptr<const HttpSender> sender, SystemClock clock);

  boost::asio::awaitable<std::expected<boost::json::value, std::string>> value(
      std::string name, config::Secret settings);

 private:
  std::shared_ptr<const HttpSender> sender_;
  SystemClock clock_;
  std::mutex lock_;
  std::map<std::string, FetchedSecret> entries_;
};

// Resolves "secret::NAME", "secret::NAME::MEMBER" (3 parts: that member's text) and longer forms
// (the whole value's JSON text). In the server and cli run modes values come through the cache,
// in every other mode they are fetched at every resolution. Without global settings the
// reference is unresolved (an empty message list). An unknown secret, a failed fetch or an
// unreadable ttl is a failure whose message names the secret (never its value), logged at ERROR.
class SecretSource {
 public:
  SecretSource(RunMode mode, std::shared_ptr<const HttpSender> sender, SystemClock clock = {});

  boost::asio::awaitable<std::expected<std::string, templates::Messages>> resolve(
      std::string reference, std::shared_ptr<const config::GlobalConfig> global);

 private:
  RunMode mode_;
  std::shared_ptr<const HttpSender> sender_;
  SystemClock clock_;
  SecretCache cache_;
};

}  // namespace corvane::template_sources
