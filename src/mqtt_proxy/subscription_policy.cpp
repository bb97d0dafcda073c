#include "mqtt_proxy/subscription_policy.hpp"

#include "http_server/api_counter.hpp"

#include <algorithm>
#include <limits>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/json.hpp>

#include "config/types/integration_config.hpp"
#include "core/log.hpp"
#include "core/timeout.hpp"
#include "core/unicode_text.hpp"
#include "mqtt_proxy/log_targets.hpp"
#include "mqtt_proxy/namespacing.hpp"
#include "realtime/settings.hpp"
#include "runners/default_services.hpp"
#include "runners/interface_run.hpp"

namespace corvane::mqtt_proxy {

namespace asio = boost::asio;

namespace {

std::shared_ptr<const runners::RunServices> authorizer_run_services(const ProxyServices& services) {
  if (services.run_services) return services.run_services;
  static const std::shared_ptr<const runners::RunServices> fallback =
      runners::default_run_services(RunMode::Server);
  return fallback;
}

asio::awaitable<AuthorizerVerdict> authorizer_body(std::shared_ptr<const ProxyServices> services,
                                                   std::string organization_uuid,
                                                   std::vector<std::string> filters) {
  if (!services->subscription_allowed) co_return AuthorizerVerdict::Allowed;
  for (const auto& filter : filters) {
    auto parsed = parse_interface_topic(filter);
    if (!parsed) continue;
    std::string environment = parsed->environment;
    auto lookup = services->subscription_allowed(organization_uuid, std::move(*parsed));
    auto target = co_await std::move(lookup);
    if (!target || !target->config) continue;
    const auto& interfaces = target->config->interfaces;
    auto found = interfaces.find(target->interface_name);
    if (found == interfaces.end() || !found->second || !found->second->subscribe_authorizer) {
      continue;
    }
    const std::string& authorizer = *found->second->subscribe_authorizer;
    if (!interfaces.contains(authorizer)) {
      CORVANE_WARN(kAuthzTarget, "mqtt subscribe_authorizer interface not found in config; denying",
                   {"authorizer", authorizer}, {"interface", target->interface_name});
      co_return AuthorizerVerdict::Denied;
    }
    runners::RunRequest request;
    request.organization_uuid = organization_uuid;
    request.environment = std::move(environment);
    request.interface_name = authorizer;
    request.config = target->config;
    request.input.method = "SUBSCRIBE";
    request.input.path = authorizer;
    boost::json::object body;
    body["channel"] = filter;
    body["topic"] = filter;
    request.input.body = std::move(body);
    request.api_counter = services->api_counter ? services->api_counter
                                                : std::make_shared<http_server::ApiCounter>();
    auto run = runners::run_interface(std::move(request), authorizer_run_services(*services));
    const auto result = co_await std::move(run);
    if (result.http_code && (*result.http_code < 200 || *result.http_code > 299)) {
      co_return AuthorizerVerdict::Denied;
    }
  }
  co_return AuthorizerVerdict::Allowed;
}

// One authorizer check running on its own strand; the waiting side may give up on it.
struct AuthorizerRun {
  realtime::CloseSignal done;
  AuthorizerVerdict verdict = AuthorizerVerdict::Denied;
  asio::cancellation_signal cancel;
};

asio::awaitable<void> run_authorizers(std::shared_ptr<AuthorizerRun> run,
                                      std::shared_ptr<const ProxyServices> services,
                                      std::string organization_uuid,
                                      std::vector<std::string> filters) {
  try {
    auto body = authorizer_body(std::move(services), std::move(organization_uuid),
                                std::move(filters));
    run->verdict = co_await std::move(body);
  } catch (...) {
    // A run that failed (or was cancelled) allows nothing.
    run->verdict = AuthorizerVerdict::Denied;
  }
  run->done.fire();
}

bool has_wildcard(std::string_view level) {
  return level.find_first_of("+#") != std::string_view::npos;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

SubscribeDecision decision(SubscribeDecision::Kind kind) {
  SubscribeDecision d;
  d.kind = kind;
  return d;
}

// The SUBACK refusing every filter of the SUBSCRIBE: 0x80 in 3.1.1, `v5_reason` in MQTT 5.
SubscribeDecision failure_suback(std::string_view packet, const ProxiedConnection& c,
                                 std::size_t filters, std::uint8_t v5_reason) {
  auto subscribe = parse_subscribe_packet(packet, c.protocol_version);
  codec::Suback suback;
  suback.packet_id = subscribe ? subscribe->packet_id : 0;
  const bool v5 = packet_layout(c.protocol_version) == codec::Version::V5;
  suback.codes.assign(std::max<std::size_t>(filters, 1), v5 ? v5_reason : codec::kSubackFailure);
  auto d = decision(SubscribeDecision::Kind::Refuse);
  d.packet = codec::write_suback(suback, packet_layout(c.protocol_version));
  return d;
}

}  // namespace

namespace {

// Whether an authorizer can be asked about any of the filters: only interface topics have one.
bool authorizers_may_apply(const ProxyServices& services, const std::vector<std::string>& filters) {
  if (!services.subscription_allowed) return false;
  return std::any_of(filters.begin(), filters.end(), [](const std::string& filter) {
    return parse_interface_topic(filter).has_value();
  });
}

}  // namespace

asio::awaitable<AuthorizerVerdict> authorize_subscribe_filters(
    std::shared_ptr<const ProxyServices> services, std::string organization_uuid,
    std::vector<std::string> filters, asio::any_io_executor executor,
    std::chrono::steady_clock::duration limit) {
  // Nothing to ask (no filter is an interface topic): allowed at once. The run on a strand of its
  // own, with its time limit, would hold the SUBSCRIBE back for nothing, long enough for a publish
  // another client sends right after it to reach the broker first and miss the new subscriber.
  if (!services || !authorizers_may_apply(*services, filters)) co_return AuthorizerVerdict::Allowed;
  auto run = std::make_shared<AuthorizerRun>();
  auto strand = asio::make_strand(executor);
  auto body = run_authorizers(run, std::move(services), std::move(organization_uuid),
                              std::move(filters));
  // The completion keeps the run (and its signal) until the task's frame has cleared its slot,
  // which happens after the coroutine itself has ended.
  asio::co_spawn(strand, std::move(body),
                 asio::bind_cancellation_slot(run->cancel.slot(), [run](std::exception_ptr) {}));
  auto waited = core::with_timeout(run->done.wait(), limit);
  auto outcome = co_await std::move(waited);
  if (!outcome) {
    // Abandoned where it stands: the run in progress is cancelled at its next wait.
    asio::post(strand, [run] { run->cancel.emit(asio::cancellation_type::terminal); });
    co_return AuthorizerVerdict::TimedOut;
  }
  co_return run->verdict;
}

bool anonymous_filter_stays_public(std::string_view filter) {
  if (!has_wildcard(filter)) return true;
  std::vector<std::string_view> levels;
  for (std::size_t start = 0;;) {
    const auto slash = filter.find('/', start);
    levels.push_back(filter.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (levels.size() < 3 || has_wildcard(levels[0]) || has_wildcard(levels[1])) return false;
  const bool literal_trigger_start =
      !has_wildcard(levels[2]) && !text::trim_unicode_whitespace(levels[2]).empty();
  // "#" also matches its parent level, so a match may have one level fewer than the filter.
  const std::size_t fewest_levels = levels.size() - (levels.back() == "#" ? 1 : 0);
  return literal_trigger_start || fewest_levels >= 4;
}

asio::awaitable<SubscribeDecision> decide_subscribe(std::string_view packet,
                                                    ConnectionRef connection,
                                                    std::uint64_t subscription_count,
                                                    std::shared_ptr<const ProxyServices> services,
                                                    asio::any_io_executor executor) {
  using Kind = SubscribeDecision::Kind;
  const auto& c = *connection;
  const bool namespacing = org_namespacing_enabled();
  if (namespacing) {
    auto subscribe = parse_subscribe_packet(packet, c.protocol_version);
    if (!subscribe) {
      auto d = decision(Kind::Close);
      d.reason = "unreadable SUBSCRIBE: " + subscribe.error();
      co_return d;
    }
    bool reserved = false;
    bool global = false;
    for (const auto& s : subscribe->subscriptions) {
      const auto filter = effective_filter(s.filter);
      reserved = reserved || is_reserved_topic(filter);
      // "$share/{name}" without a filter part is no shared subscription: it is global itself.
      global = global || is_global_topic(filter);
    }
    if (reserved) {
      CORVANE_WARN(kProxyTarget, "rejected client SUBSCRIBE to reserved $cx namespace (dropped)",
                   {"client_id", c.client_id}, {"organization_uuid", c.organization_uuid});
      co_return decision(Kind::Drop);
    }
    if (global) {
      CORVANE_WARN(kProxyTarget, "rejected client SUBSCRIBE to a global $ topic (dropped)",
                   {"client_id", c.client_id}, {"organization_uuid", c.organization_uuid});
      co_return decision(Kind::Drop);
    }
  }
  auto filters = subscribe_filters(packet, c.protocol_version);
  const std::uint64_t requested = filters.size();

  const auto cap = realtime::subscription_limit();
  const bool cap_refused = saturating_add(subscription_count, requested) > cap;
  if (cap_refused) {
    CORVANE_WARN(kProxyTarget,
                 "rejected client SUBSCRIBE: per-connection subscription cap reached (SUBACK failure)",
                 {"client_id", c.client_id}, {"organization_uuid", c.organization_uuid},
                 {"current", subscription_count}, {"requested", requested}, {"cap", cap});
  }

  bool wildcard_refused = false;
  bool anonymous_denied = false;
  if (namespacing && c.is_anonymous) {
    for (const auto& filter : filters) {
      if (!anonymous_filter_stays_public(filter)) {
        wildcard_refused = true;
        CORVANE_WARN(kProxyTarget,
                     "rejected anonymous SUBSCRIBE: a wildcard filter may reach non-public "
                     "topics (SUBACK failure)",
                     {"client_id", c.client_id}, {"organization_uuid", c.organization_uuid},
                     {"filter", filter});
        break;
      }
    }
    for (std::size_t i = 0; !wildcard_refused && i < filters.size(); ++i) {
      auto check = authorize_subscription(services, c.organization_uuid, filters[i]);
      if (!co_await std::move(check)) {
        anonymous_denied = true;
        CORVANE_WARN(kProxyTarget, "rejected anonymous SUBSCRIBE to a non-public interface (dropped)",
                     {"client_id", c.client_id}, {"organization_uuid", c.organization_uuid});
        break;
      }
    }
  }

  auto authorize = authorize_subscribe_filters(services, c.organization_uuid, filters, executor);
  auto verdict = co_await std::move(authorize);
  if (verdict == AuthorizerVerdict::TimedOut) {
    CORVANE_WARN(kProxyTarget, "mqtt subscribe authorizer timed out; denying subscribe (fail-closed)",
                 {"client_id", c.client_id}, {"organization_uuid", c.organization_uuid});
    verdict = AuthorizerVerdict::Denied;
  }
  // Over the cap the client is told so (a SUBSCRIBE left unanswered keeps it waiting); the
  // wildcard refusal of anonymous clients is answered the same way.
  if (cap_refused) co_return failure_suback(packet, c, requested, codec::kSubackQuotaExceeded);
  if (anonymous_denied) co_return decision(Kind::Drop);
  if (wildcard_refused) {
    co_return failure_suback(packet, c, requested, codec::kSubackNotAuthorized);
  }
  if (verdict == AuthorizerVerdict::Denied) {
    CORVANE_WARN(kProxyTarget, "rejected client SUBSCRIBE: denied by subscribe_authorizer (dropped)",
                 {"client_id", c.client_id}, {"organization_uuid", c.organization_uuid});
    co_return decision(Kind::Drop);
  }
  auto d = decision(Kind::Forward);
  d.filter_count = requested;
  d.filters = std::move(filters);
  if (namespacing) {
    auto rewritten = namespace_subscribe(packet, c.organization_uuid, c.protocol_version);
    if (!rewritten) {
      auto closing = decision(Kind::Close);
      closing.reason = "SUBSCRIBE cannot be written in the namespace";
      co_return closing;
    }
    d.packet = std::move(*rewritten);
  } else {
    d.packet = packet;
  }
  co_return d;
}

}  // namespace corvane::mqtt_proxy
