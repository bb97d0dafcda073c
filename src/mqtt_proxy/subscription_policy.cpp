/*
 * Decides what becomes of a client's SUBSCRIBE: forwarded whole, forwarded without its refused
 * filters, answered by the proxy's own SUBACK, or ended by closing the connection.
 * decide_subscribe drives the checks in order: the subscription cap, the reserved and global
 * topics, the reach of anonymous clients and last the configured authorizers. All of them write
 * into one list of refusal codes indexed like the client's filters, and a filter refused early is
 * not asked about again. Authorizers run on a strand of their own under a time limit, and a run
 * that fails or times out refuses the filters it was asked about.
 */
#include "mqtt_proxy/subscription_policy.hpp"

#include "telemetry/api_counter.hpp"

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
  // Built on the first call that needs it and then shared by later runs without services of their
  // own.
  static const std::shared_ptr<const runners::RunServices> fallback =
      runners::default_run_services(RunMode::Server);
  return fallback;
}

// The verdict on one filter: Allowed unless an authorizer of its interface refuses it.
asio::awaitable<AuthorizerVerdict> authorize_filter(const ProxyServices& services,
                                                    const std::string& organization_uuid,
                                                    const std::optional<templates::ClientIp>& client,
                                                    const std::string& filter) {
  auto parsed = parse_interface_topic(filter);
  if (!parsed) co_return AuthorizerVerdict::Allowed;
  // Copied out first, because the lookup below takes the parsed topic by move.
  std::string environment = parsed->environment;
  auto lookup = services.subscription_allowed(organization_uuid, std::move(*parsed));
  auto target = co_await std::move(lookup);
  // A topic that no configuration serves has no authorizer to refuse it. Keeping anonymous clients
  // from it is the task of anonymous_reach, not of this function.
  if (!target || !target->config) co_return AuthorizerVerdict::Allowed;
  const auto& interfaces = target->config->interfaces;
  auto found = interfaces.find(target->interface_name);
  if (found == interfaces.end() || !found->second || !found->second->subscribe_authorizer) {
    co_return AuthorizerVerdict::Allowed;
  }
  const std::string& authorizer = *found->second->subscribe_authorizer;
  // An authorizer that is named but absent from the same configuration denies: a misspelt name
  // must not open the interface it was meant to guard.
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
  // The authorizer runs for the subscribing connection's client.
  request.input.ip = client;
  request.api_counter = services.api_counter ? services.api_counter
                                             : std::make_shared<telemetry::ApiCounter>();
  auto run = runners::run_interface(std::move(request), authorizer_run_services(services));
  const auto result = co_await std::move(run);
  // A refusal needs a code outside 200 to 299: 204 allows, while 302 and 403 deny.
  if (result.http_code && (*result.http_code < 200 || *result.http_code > 299)) {
    co_return AuthorizerVerdict::Denied;
  }
  co_return AuthorizerVerdict::Allowed;
}

// Asks about the filters one after another and stores each verdict at its filter's index. The
// parameters are held by value in this coroutine's frame because authorize_filter takes references
// to them across its waits. An exception from one filter ends the whole run, and run_authorizers
// then discards the verdicts already gathered.
asio::awaitable<std::vector<AuthorizerVerdict>> authorizer_body(
    std::shared_ptr<const ProxyServices> services, std::string organization_uuid,
    std::optional<templates::ClientIp> client, std::vector<std::string> filters) {
  std::vector<AuthorizerVerdict> verdicts(filters.size(), AuthorizerVerdict::Allowed);
  if (!services->subscription_allowed) co_return verdicts;
  for (std::size_t i = 0; i < filters.size(); ++i) {
    auto check = authorize_filter(*services, organization_uuid, client, filters[i]);
    verdicts[i] = co_await std::move(check);
  }
  co_return verdicts;
}

// One authorizer check running on its own strand; the waiting side may give up on it.
struct AuthorizerRun {
  realtime::CloseSignal done;
  std::vector<AuthorizerVerdict> verdicts;  // empty: the run failed, which allows nothing
  // Emitted only from a task posted to the run's strand, so that it does not race with the
  // coroutine that uses the slot.
  asio::cancellation_signal cancel;
};

asio::awaitable<void> run_authorizers(std::shared_ptr<AuthorizerRun> run,
                                      std::shared_ptr<const ProxyServices> services,
                                      std::string organization_uuid,
                                      std::optional<templates::ClientIp> client,
                                      std::vector<std::string> filters) {
  try {
    auto body = authorizer_body(std::move(services), std::move(organization_uuid),
                                std::move(client), std::move(filters));
    run->verdicts = co_await std::move(body);
  } catch (...) {
    // A run that failed (or was cancelled) allows nothing.
    run->verdicts.clear();
  }
  // Reached after success and failure alike, so the waiter is released without sitting out its
  // limit. The verdicts are complete before the signal fires, which lets the waiter read them
  // without a lock.
  run->done.fire();
}

// Looks for the characters anywhere in the level, so a malformed level such as "a+" counts as a
// wildcard too.
bool has_wildcard(std::string_view level) {
  return level.find_first_of("+#") != std::string_view::npos;
}

// The levels of a filter or topic, split at each "/".
std::vector<std::string_view> filter_levels(std::string_view filter) {
  // Empty levels are kept: "a//b" gives "a", "" and "b", and an empty filter gives one empty
  // level, so callers may read levels[0] unchecked. The views point into the caller's text, which
  // must outlive them.
  std::vector<std::string_view> levels;
  for (std::size_t start = 0;;) {
    const auto slash = filter.find('/', start);
    levels.push_back(filter.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return levels;
}

// Stops at the largest value instead of wrapping: the maximum plus 1 would wrap to 0 and slip
// under the subscription cap.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

SubscribeDecision decision(SubscribeDecision::Kind kind) {
  SubscribeDecision d;
  d.kind = kind;
  return d;
}

// The proxy's own SUBACK: every filter refused, each with its code.
std::string refusal_suback(std::uint16_t packet_id,
                           const std::vector<std::optional<std::uint8_t>>& refusals,
                           MqttProtocolVersion version) {
  codec::Suback suback;
  suback.packet_id = packet_id;
  for (const auto& code : refusals) suback.codes.push_back(code.value_or(codec::kSubackFailure));
  // A SUBACK needs at least one code, so a SUBSCRIBE without filters is still answered with a
  // failure.
  if (suback.codes.empty()) suback.codes.push_back(codec::kSubackFailure);
  return codec::write_suback(suback, packet_layout(version));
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

// Gives one verdict for each filter, in the order of `filters`. The limit covers the whole run and
// not each filter, so when it passes, filters that were already allowed are reported as timed out
// as well.
asio::awaitable<std::vector<AuthorizerVerdict>> authorize_each_subscribe_filter(
    std::shared_ptr<const ProxyServices> services, std::string organization_uuid,
    std::optional<templates::ClientIp> client, std::vector<std::string> filters,
    asio::any_io_executor executor, std::chrono::steady_clock::duration limit) {
  // Nothing to ask (no filter is an interface topic): allowed at once. The run on a strand of its
  // own, with its time limit, would hold the SUBSCRIBE back for nothing, long enough for a publish
  // another client sends right after it to reach the broker first and miss the new subscriber.
  if (!services || !authorizers_may_apply(*services, filters)) {
    co_return std::vector<AuthorizerVerdict>(filters.size(), AuthorizerVerdict::Allowed);
  }
  // Taken before `filters` is moved into the run; the results below are sized by it.
  const std::size_t count = filters.size();
  // Shared between this waiter and the task, since either may finish first: after a timeout the
  // task still writes to it when nobody waits any more.
  auto run = std::make_shared<AuthorizerRun>();
  auto strand = asio::make_strand(executor);
  auto body = run_authorizers(run, std::move(services), std::move(organization_uuid),
                              std::move(client), std::move(filters));
  // The completion keeps the run (and its signal) until the task's frame has cleared its slot,
  // which happens after the coroutine itself has ended.
  asio::co_spawn(strand, std::move(body),
                 asio::bind_cancellation_slot(run->cancel.slot(), [run](std::exception_ptr) {}));
  auto waited = core::with_timeout(run->done.wait(), limit);
  auto outcome = co_await std::move(waited);
  // The emit is posted to the strand because the coroutine may be running there on another thread.
  // If the run has ended by then, its slot is empty and the emit does nothing.
  if (!outcome) {
    // Abandoned where it stands: the run in progress is cancelled at its next wait.
    asio::post(strand, [run] { run->cancel.emit(asio::cancellation_type::terminal); });
    co_return std::vector<AuthorizerVerdict>(count, AuthorizerVerdict::TimedOut);
  }
  // A failed run leaves no verdicts, so with three filters asked the sizes are 0 and 3 and all
  // three are denied. `count` is at least 1 here, because an empty list was answered above.
  if (run->verdicts.size() != count) {
    co_return std::vector<AuthorizerVerdict>(count, AuthorizerVerdict::Denied);
  }
  co_return std::move(run->verdicts);
}

// Folds the verdicts into one, taking the first in filter order that is not Allowed: Allowed,
// TimedOut, Denied gives TimedOut.
asio::awaitable<AuthorizerVerdict> authorize_subscribe_filters(
    std::shared_ptr<const ProxyServices> services, std::string organization_uuid,
    std::optional<templates::ClientIp> client, std::vector<std::string> filters,
    asio::any_io_executor executor, std::chrono::steady_clock::duration limit) {
  const bool none = filters.empty();
  auto each = authorize_each_subscribe_filter(std::move(services), std::move(organization_uuid),
                                              std::move(client), std::move(filters),
                                              std::move(executor), limit);
  const auto verdicts = co_await std::move(each);
  if (none) co_return AuthorizerVerdict::Allowed;
  for (const auto verdict : verdicts) {
    if (verdict != AuthorizerVerdict::Allowed) co_return verdict;
  }
  co_return AuthorizerVerdict::Allowed;
}

// Whether each topic the filter can match belongs to the one interface named by its first two
// levels. True for a filter without wildcards says only that it cannot reach further; whether that
// interface is public is checked elsewhere.
bool anonymous_filter_stays_public(std::string_view filter) {
  if (!has_wildcard(filter)) return true;
  const auto levels = filter_levels(filter);
  // A wildcard in the environment or interface level could match other interfaces, and with fewer
  // than three levels there is no trigger to hold the filter to interface topics.
  if (levels.size() < 3 || has_wildcard(levels[0]) || has_wildcard(levels[1])) return false;
  const bool literal_trigger_start =
      !has_wildcard(levels[2]) && !text::trim_unicode_whitespace(levels[2]).empty();
  // "#" also matches its parent level, so a match may have one level fewer than the filter.
  const std::size_t fewest_levels = levels.size() - (levels.back() == "#" ? 1 : 0);
  // The trigger must be non-blank in each match. "dev/chat/room/#" passes by its literal third
  // level, and "dev/chat/+/+" because four levels put a "/" into the trigger. "dev/chat/+" fails,
  // as "+" can match an empty level, and "dev/chat/+/#" fails because it also matches three-level
  // topics.
  return literal_trigger_start || fewest_levels >= 4;
}

namespace {

// Whether a topic that a filter of at least three levels matches can have a trigger (what follows
// the second level) that is not blank.
bool trigger_may_be_set(const std::vector<std::string_view>& levels) {
  const auto third = levels[2];
  if (has_wildcard(third) || !text::trim_unicode_whitespace(third).empty()) return true;
  // With a blank third level a further level still helps: the "/" between them is part of the
  // trigger and makes it non-blank.
  return levels.size() > 3;
}

}  // namespace

// Whether some topic the filter matches could be an interface topic of `interface_name`. It goes
// level by level and returns as soon as one settles the answer: "dev/+/room" may reach "chat",
// while "dev/news/room" cannot. Doubtful forms count as reaching, since a yes here leads to a
// refusal.
bool filter_may_reach_interface(std::string_view filter, std::string_view interface_name) {
  auto levels = filter_levels(filter);
  constexpr std::string_view kTracePrefix = "trace::";
  std::string_view environment = levels[0];
  if (environment == "#") return true;
  // The prefix is cut off before the environment is judged, so "trace::dev" is treated as "dev"
  // and a bare "trace::" as blank.
  if (environment.starts_with(kTracePrefix)) environment.remove_prefix(kTracePrefix.size());
  if (environment != "+" && text::trim_unicode_whitespace(environment).empty()) return false;
  // One level that is not "#" matches only one-level topics, which have no interface part; "+"
  // alone ends here.
  if (levels.size() < 2) return false;
  if (levels[1] == "#") return true;
  // The level is trimmed before the comparison, so a name with blanks around it cannot pass as a
  // different interface.
  if (levels[1] != "+" && text::trim_unicode_whitespace(levels[1]) != interface_name) return false;
  if (levels.size() < 3) return false;
  return trigger_may_be_set(levels);
}

namespace {

// Works by exclusion: a filter is allowed unless it may reach one of the listed private
// interfaces, and the first one reached decides. With "secret" listed, "dev/secret/room" gives
// NotPublic and "#" gives WildcardBeyondPublic.
AnonymousReach reach_without_namespaces(const ProxyServices& services, std::string_view filter) {
  if (!services.private_interfaces) return AnonymousReach::Allowed;
  for (const auto& name : services.private_interfaces()) {
    if (!filter_may_reach_interface(filter, name)) continue;
    return anonymous_filter_stays_public(filter) ? AnonymousReach::NotPublic
                                                 : AnonymousReach::WildcardBeyondPublic;
  }
  return AnonymousReach::Allowed;
}

}  // namespace

asio::awaitable<AnonymousReach> anonymous_reach(std::shared_ptr<const ProxyServices> services,
                                                std::string organization_uuid,
                                                std::string filter) {
  if (!org_namespacing_enabled()) co_return reach_without_namespaces(*services, filter);
  // The wildcard check must come first: authorize_subscription looks up one interface, so its
  // answer holds for the filter only when no match can lie outside that interface.
  if (!anonymous_filter_stays_public(filter)) co_return AnonymousReach::WildcardBeyondPublic;
  auto check = authorize_subscription(std::move(services), std::move(organization_uuid),
                                      std::move(filter));
  co_return co_await std::move(check) ? AnonymousReach::Allowed : AnonymousReach::NotPublic;
}

asio::awaitable<SubscribeDecision> decide_subscribe(std::string_view packet,
                                                    ConnectionRef connection,
                                                    std::uint64_t subscription_count,
                                                    std::shared_ptr<const ProxyServices> services,
                                                    asio::any_io_executor executor) {
  using Kind = SubscribeDecision::Kind;
  const auto& c = *connection;
  const bool namespacing = org_namespacing_enabled();
  auto subscribe = parse_subscribe_packet(packet, c.protocol_version);
  if (!subscribe) {
    // With namespaces on, each filter must be checked and rewritten for the organization. A packet
    // that cannot be read can be neither, so it must not reach the broker.
    if (namespacing) {
      auto d = decision(Kind::Close);
      d.reason = "unreadable SUBSCRIBE: " + subscribe.error();
      co_return d;
    }
    // Without namespaces the broker judges what it cannot read here.
    auto d = decision(Kind::Forward);
    d.packet = packet;
    co_return d;
  }
  std::vector<std::string> filters;
  filters.reserve(subscribe->subscriptions.size());
  // The checks use the result of effective_filter, while `subscribe` keeps the filters as the
  // client wrote them for the packet sent on.
  for (const auto& s : subscribe->subscriptions) filters.emplace_back(effective_filter(s.filter));
  const std::uint64_t requested = filters.size();
  const bool v5 = packet_layout(c.protocol_version) == codec::Version::V5;
  const std::uint8_t not_authorized = v5 ? codec::kSubackNotAuthorized : codec::kSubackFailure;
  // Parallel to `filters`: an empty entry means not refused so far, and the later steps skip
  // entries that hold a code.
  std::vector<std::optional<std::uint8_t>> refusals(filters.size());
  // Each kind of refusal is logged once per SUBSCRIBE, naming the first filter it refused.
  const auto refuse = [&](std::size_t i, std::string_view message, std::uint8_t code,
                          bool& logged) {
    refusals[i] = code;
    if (logged) return;
    logged = true;
    CORVANE_WARN(kProxyTarget, message, {"client_id", c.client_id},
                 {"organization_uuid", c.organization_uuid}, {"filter", filters[i]});
  };

  const auto cap = realtime::subscription_limit();
  // The cap is applied to the packet as a whole, before any lookup or authorizer runs. With a cap
  // of 100 and 98 held, two more filters pass (100 is not above 100), while three are all refused.
  if (saturating_add(subscription_count, requested) > cap) {
    CORVANE_WARN(kProxyTarget,
                 "rejected client SUBSCRIBE: per-connection subscription cap reached (SUBACK failure)",
                 {"client_id", c.client_id}, {"organization_uuid", c.organization_uuid},
                 {"current", subscription_count}, {"requested", requested}, {"cap", cap});
    std::fill(refusals.begin(), refusals.end(), v5 ? codec::kSubackQuotaExceeded
                                                   : codec::kSubackFailure);
    auto d = decision(Kind::Refuse);
    d.packet = refusal_suback(subscribe->packet_id, refusals, c.protocol_version);
    co_return d;
  }

  // These prefixes are refused only with namespaces on, and ahead of the other checks, so that no
  // lookup or authorizer is spent on such a filter.
  if (namespacing) {
    bool reserved_logged = false, global_logged = false;
    for (std::size_t i = 0; i < filters.size(); ++i) {
      if (is_reserved_topic(filters[i])) {
        refuse(i, "rejected client SUBSCRIBE to reserved $cx namespace (SUBACK failure)",
               not_authorized, reserved_logged);
      } else if (is_global_topic(filters[i])) {
        // "$share/{name}" without a filter part is no shared subscription: it is global itself.
        refuse(i, "rejected client SUBSCRIBE to a global $ topic (SUBACK failure)", not_authorized,
               global_logged);
      }
    }
  }
  if (c.is_anonymous) {
    bool wildcard_logged = false, public_logged = false;
    for (std::size_t i = 0; i < filters.size(); ++i) {
      // Keeps the first refusal's code and avoids a lookup whose answer could change nothing.
      if (refusals[i]) continue;
      auto check = anonymous_reach(services, c.organization_uuid, filters[i]);
      const auto reach = co_await std::move(check);
      if (reach == AnonymousReach::WildcardBeyondPublic) {
        refuse(i,
               "rejected anonymous SUBSCRIBE: a wildcard filter may reach non-public topics "
               "(SUBACK failure)",
               not_authorized, wildcard_logged);
      } else if (reach == AnonymousReach::NotPublic) {
        refuse(i, "rejected anonymous SUBSCRIBE to a non-public interface (SUBACK failure)",
               not_authorized, public_logged);
      }
    }
  }

  // Maps the authorizers' answers back to the client's positions: if filter 1 of 0, 1 and 2 is
  // already refused, `asked` is {0, 2} and the second verdict belongs to filter 2.
  std::vector<std::size_t> asked;
  std::vector<std::string> asked_filters;
  for (std::size_t i = 0; i < filters.size(); ++i) {
    if (refusals[i]) continue;
    asked.push_back(i);
    asked_filters.push_back(filters[i]);
  }
  auto authorize =
      authorize_each_subscribe_filter(services, c.organization_uuid,
                                      templates::address_client(c.client_address),
                                      std::move(asked_filters), executor);
  const auto verdicts = co_await std::move(authorize);
  bool denied_logged = false, timed_out_logged = false;
  for (std::size_t k = 0; k < asked.size() && k < verdicts.size(); ++k) {
    if (verdicts[k] == AuthorizerVerdict::TimedOut) {
      refuse(asked[k], "mqtt subscribe authorizer timed out; denying subscribe (fail-closed)",
             not_authorized, timed_out_logged);
    } else if (verdicts[k] == AuthorizerVerdict::Denied) {
      refuse(asked[k], "rejected client SUBSCRIBE: denied by subscribe_authorizer (SUBACK failure)",
             not_authorized, denied_logged);
    }
  }

  // What the broker is sent: the accepted subscriptions, in the client's order.
  codec::Subscribe accepted = *subscribe;
  // The copy keeps the packet's other fields, such as its id; only the list of subscriptions is
  // built anew.
  accepted.subscriptions.clear();
  auto d = decision(Kind::Forward);
  d.packet_id = subscribe->packet_id;
  for (std::size_t i = 0; i < filters.size(); ++i) {
    if (refusals[i]) continue;
    accepted.subscriptions.push_back(subscribe->subscriptions[i]);
    d.filters.push_back(filters[i]);
  }
  const bool all_accepted = d.filters.size() == filters.size();
  // With no filter left there is nothing for the broker to do, so the proxy answers itself. A
  // SUBSCRIBE that had no filters from the start is not caught here and goes on as a forward.
  if (d.filters.empty() && !filters.empty()) {
    auto refused = decision(Kind::Refuse);
    refused.packet = refusal_suback(subscribe->packet_id, refusals, c.protocol_version);
    co_return refused;
  }
  d.filter_count = d.filters.size();
  // After a partial refusal the broker sees only the accepted filters, so the codes travel with
  // the decision, still indexed by the client's original list.
  if (!all_accepted) d.refusals = std::move(refusals);
  if (namespacing) {
    // Done last, on the filters as the client wrote them, so the checks and `d.filters` stay free
    // of the organization's namespace.
    for (auto& s : accepted.subscriptions) s.filter = namespace_filter(s.filter, c.organization_uuid);
  }
  // The client's own bytes can be sent only if nothing was removed or renamed; otherwise the
  // packet is written again from `accepted`.
  if (!namespacing && all_accepted) {
    d.packet = packet;
  } else if (auto written = codec::write_subscribe(accepted, packet_layout(c.protocol_version))) {
    d.packet = std::move(*written);
  } else {
    // Sending the original instead would carry filters outside the namespace or already refused,
    // so a packet that cannot be written ends the connection.
    auto closing = decision(Kind::Close);
    closing.reason = "SUBSCRIBE cannot be written in the namespace";
    co_return closing;
  }
  co_return d;
}

}  // namespace corvane::mqtt_proxy
