/*
 * Turns a secret reference into text: the reference is split at "::", its second part is looked up
 * among the global secrets, and the configured HTTP request fetches the value. In self-hosted
 * modes the fetch goes through SecretCache, which keeps answers as the secret's ttl allows; in
 * other modes each resolve sends a request. The result is one member of the value or the whole
 * value as JSON text. Failures come back as messages, not exceptions, from the ttl, fetch and
 * lookup steps. The cache's entries are shared state guarded by a lock that is released before a
 * request is awaited.
 */
#include "template_sources/secret_sources.hpp"

#include <fmt/format.h>

#include "config/types/global_config.hpp"
#include "core/duration_text.hpp"
#include "core/json_write.hpp"
#include "core/log.hpp"
#include "template_sources/http_sender.hpp"
#include "templates/escaping.hpp"

namespace corvane::template_sources {

namespace {

constexpr std::string_view kLogTarget = "corvane_interpolate::variable";

// Replaces an unset clock by the system one, so the code below can call its clock without testing
// it.
SystemClock or_system(SystemClock clock) {
  if (clock) return clock;
  return [] { return std::chrono::system_clock::now(); };
}

enum class Keep { Never, Forever, Until };

// The length has meaning only with Keep::Until; the defaults stand for a secret that is not kept.
struct TtlRule {
  Keep keep = Keep::Never;
  std::chrono::nanoseconds length{};
};

// The secret's ttl: none keeps nothing, "false" keeps for ever, else a duration text.
std::expected<TtlRule, std::string> ttl_rule(const config::Secret& secret) {
  if (!secret.ttl) return TtlRule{};
  // Only this exact spelling means no expiry; any other text has to parse as a duration.
  if (*secret.ttl == "false") return TtlRule{Keep::Forever, {}};
  auto d = parse_duration(*secret.ttl, http_durations);
  if (!d) {
    return std::unexpected(fmt::format("its ttl '{}' is neither false nor a duration such as 30s "
                                       "or 15min: {}",
                                       *secret.ttl, d.error()));
  }
  return TtlRule{Keep::Until, d->to_chrono()};
}

// An entry is still good at the exact end of its ttl: fetched at second 100 with 30s, it serves at
// 130 and is expired at 131.
bool expired(const FetchedSecret& entry, const TtlRule& rule,
             std::chrono::system_clock::time_point now) {
  if (rule.keep != Keep::Until) return false;
  using TP = std::chrono::system_clock::time_point;
  // Compared by subtraction because adding a very long ttl to the fetch time first could overflow
  // the clock's representation.
  const auto length = std::chrono::duration_cast<TP::duration>(rule.length);
  // A ttl reaching past the clock's range never runs out.
  if (length > TP::max() - entry.fetched_at) return false;
  return now > entry.fetched_at + length;
}

// Empty parts are kept, so "x::" gives "x" and "", and a text without "::" gives one part.
// "x::db::user" gives three.
std::vector<std::string> split_parts(std::string_view reference) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const auto at = reference.find("::", start);
    parts.emplace_back(reference.substr(start, at == std::string_view::npos ? std::string_view::npos
                                                                            : at - start));
    if (at == std::string_view::npos) break;
    start = at + 2;
  }
  return parts;
}

}  // namespace

// The name and settings are taken by value because the coroutine may be suspended during the
// request; the sender is only referenced and must outlive the await.
boost::asio::awaitable<std::expected<FetchedSecret, std::string>> fetch_secret(
    std::string name, config::Secret settings, const HttpSender& sender, SystemClock clock) {
  clock = or_system(std::move(clock));
  if (settings.kind != config::SecretKind::Vault) {
    co_return std::unexpected(std::string("!!!! unknown secret kind"));
  }
  if (!settings.http) co_return std::unexpected(fmt::format("secret '{}' http config missing", name));
  auto response = co_await sender.send(*settings.http);
  if (!response) co_return std::unexpected(std::move(response.error()));
  // Follows body.data.data, the nesting of Vault's key-value version 2 answers. A level that is
  // absent or not an object, such as a body that was not JSON, leaves this null. It points into
  // the response, which therefore has to live until the value is copied.
  const boost::json::value* inner = nullptr;
  if (const auto* top = response->if_object()) {
    if (auto b = top->find("body"); b != top->end()) {
      if (const auto* body = b->value().if_object()) {
        if (auto d = body->find("data"); d != body->end()) {
          if (const auto* data = d->value().if_object()) {
            if (auto dd = data->find("data"); dd != data->end()) inner = &dd->value();
          }
        }
      }
    }
  }
  if (!inner) co_return std::unexpected(fmt::format("secret {} unable to find body", name));
  // The fetch time is taken once the answer is in.
  co_return FetchedSecret{std::move(settings), *inner, clock()};
}

SecretCache::SecretCache(std::shared_ptr<const HttpSender> sender, SystemClock clock)
    : sender_(std::move(sender)), clock_(or_system(std::move(clock))) {}

// Looks up a copy under the lock, then fetches without it, so calls that miss at the same time may
// each send a request and the last to finish sets the entry. An expired entry stays in the map
// until a successful fetch overwrites it, but is not served when the fetch fails.
boost::asio::awaitable<std::expected<boost::json::value, std::string>> SecretCache::value(
    std::string name, config::Secret settings) {
  std::optional<FetchedSecret> cached;
  {
    std::lock_guard guard(lock_);
    if (auto it = entries_.find(name); it != entries_.end()) cached = it->second;
  }
  if (cached) {
    // The ttl comes from the settings stored with the entry when it was fetched, not from those
    // passed to this call.
    auto rule = ttl_rule(cached->secret);
    if (!rule) co_return std::unexpected(rule.error());
    if (rule->keep != Keep::Never && !expired(*cached, *rule, clock_())) {
      co_return std::move(cached->value);
    }
  }
  auto fetched = co_await fetch_secret(name, std::move(settings), *sender_, clock_);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  // An unreadable ttl fails the call even though the request succeeded, and nothing is stored.
  auto rule = ttl_rule(fetched->secret);
  if (!rule) co_return std::unexpected(rule.error());
  // Copied before the fetched secret is moved into the map.
  boost::json::value out = fetched->value;
  if (rule->keep != Keep::Never) {
    std::lock_guard guard(lock_);
    entries_.insert_or_assign(name, std::move(*fetched));
  }
  co_return out;
}

// The cache is built from clock_, not from the moved-out parameter, so clock_ must be declared
// before cache_: members are initialized in declaration order.
SecretSource::SecretSource(RunMode mode, std::shared_ptr<const HttpSender> sender, SystemClock clock)
    : mode_(mode), sender_(sender), clock_(or_system(std::move(clock))), cache_(sender, clock_) {}

boost::asio::awaitable<std::expected<std::string, templates::Messages>> SecretSource::resolve(
    std::string reference, std::shared_ptr<const config::GlobalConfig> global) {
  using Result = std::expected<std::string, templates::Messages>;
  const auto parts = split_parts(reference);
  // No global settings or no name part gives an error with an empty message list, and nothing is
  // logged.
  if (!global || parts.size() < 2) co_return Result(std::unexpected(templates::Messages{}));
  const std::string& name = parts[1];
  auto fail = [&](std::string message) -> Result {
    CORVANE_ERROR(kLogTarget, message, {"secret", name});
    return std::unexpected(templates::Messages{std::move(message)});
  };
  // Points into the global settings, which the shared pointer parameter keeps alive across the
  // awaits below.
  const config::Secret* settings = nullptr;
  if (global->secrets) {
    if (auto it = global->secrets->find(name); it != global->secrets->end()) settings = &it->second;
  }
  if (!settings) co_return fail(fmt::format("secret '{}' not found", name));

  std::expected<boost::json::value, std::string> value;
  if (is_self_hosted_command(mode_)) {
    value = co_await cache_.value(name, *settings);
  } else {
    // This path does not read the ttl, so a malformed one causes no failure here.
    auto fetched = co_await fetch_secret(name, *settings, *sender_, clock_);
    if (fetched) {
      value = std::move(fetched->value);
    } else {
      value = std::unexpected(std::move(fetched.error()));
    }
  }
  if (!value) {
    // Only a vault secret has a source to fetch from; say so beside the fetch's own message.
    std::string detail = std::move(value.error());
    if (settings->kind != config::SecretKind::Vault) {
      detail += fmt::format(" (kind `{}`: only `vault` secrets are fetched)",
                            config::word_of(settings->kind));
    }
    co_return fail(fmt::format("secret '{}' could not be read: {}", name, detail));
  }

  // For the value {"user": "a"}, "x::db::user" gives the text of user.
  if (parts.size() == 3) {
    const boost::json::value* member = nullptr;
    if (const auto* obj = value->if_object()) {
      if (auto it = obj->find(parts[2]); it != obj->end()) member = &it->value();
    }
    auto text = member ? templates::json_value_as_text(*member) : std::nullopt;
    // A value that is not an object, a missing member and a member without a text form share this
    // message, which is returned without being logged.
    if (!text) co_return Result(std::unexpected(templates::Messages{"unable to find: " + parts[2]}));
    co_return std::move(*text);
  }
  co_return json::to_text(*value);
}

}  // namespace corvane::template_sources
