#include "mqtt_proxy/termination.hpp"

#include <algorithm>
#include <chrono>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/join_all.hpp"
#include "core/log.hpp"
#include "core/timeout.hpp"
#include "mqtt_proxy/log_targets.hpp"
#include "mqtt_proxy/settings.hpp"

namespace corvane::mqtt_proxy {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// How long a termination waits for the connection's tasks to wind down.
constexpr auto kTerminationBound = std::chrono::milliseconds(100);

asio::awaitable<void> expiry_loop() {
  const auto interval =
      std::chrono::seconds(std::max<std::uint64_t>(proxy_settings().cleanup_interval_secs, 1));
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  CORVANE_INFO(kProxyTarget, "Starting connection expiry task with proper TCP cleanup",
               {"interval_secs", static_cast<std::uint64_t>(interval.count())});
  // The first tick is now; a pass that overruns makes the missed ticks follow back to back.
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    timer.expires_at(next);
    auto tick = timer.async_wait(asio::use_awaitable);
    co_await std::move(tick);
    next += interval;
    auto pass = cleanup_expired_connections();
    const auto handled = co_await std::move(pass);
    if (handled > 0) {
      CORVANE_INFO(kProxyTarget, "Cleaned up expired connections with TCP cleanup",
                   {"expired_count", handled});
    }
  }
}

}  // namespace

asio::awaitable<void> force_terminate_connection(std::shared_ptr<ConnectionControl> control) {
  CORVANE_INFO(kProxyTarget, "Starting forceful connection termination");
  control->force_close.notify_all();
  OneShotSender signal;
  {
    std::lock_guard lock(control->signal_mutex);
    signal = std::move(control->shutdown_signal);
  }
  if (signal) {
    CORVANE_DEBUG(kProxyTarget, "Sending graceful shutdown signal");
    signal.send();
  }
  std::function<void()> abort;
  {
    std::lock_guard lock(control->abort_mutex);
    abort = std::exchange(control->abort_handle, nullptr);
  }
  if (abort) {
    CORVANE_DEBUG(kProxyTarget, "Forcefully aborting connection proxy task");
    abort();
  }
  auto ended = core::with_timeout(control->finished->wait(), kTerminationBound);
  co_await std::move(ended);
  CORVANE_INFO(kProxyTarget, "Forceful connection termination complete");
}

asio::awaitable<void> terminate_connection(ConnectionRef record) {
  CORVANE_INFO(kProxyTarget, "Terminating connection with enhanced TCP cleanup",
               {"client_id", record->client_id}, {"organization_uuid", record->organization_uuid},
               {"protocol_version", display(record->protocol_version)});
  auto force = force_terminate_connection(record->control);
  co_await std::move(force);
  CORVANE_INFO(kProxyTarget, "Enhanced connection termination complete",
               {"client_id", record->client_id}, {"organization_uuid", record->organization_uuid});
}

asio::awaitable<std::uint64_t> cleanup_expired_connections() {
  CORVANE_INFO(kRegistryTarget,
               "MQTT starting manual cleanup of expired connections with TCP termination");
  const auto expired = expired_connections(unix_now_secs());
  CORVANE_INFO(kRegistryTarget, "MQTT found expired connections to clean up",
               {"expired_count", expired.size()});
  std::uint64_t count = 0;
  for (const auto& record : expired) {
    const auto duration = [&] {
      const auto now = unix_now_secs();
      return now > record->connected_at ? now - record->connected_at : 0;
    };
    CORVANE_TRACE(kRegistryTarget, "MQTT terminating TCP connection for expired client",
                  {"client_id", record->client_id},
                  {"organization_uuid", record->organization_uuid},
                  {"protocol_version", display(record->protocol_version)},
                  {"connected_duration_secs", duration()});
    auto terminate = terminate_connection(record);
    co_await std::move(terminate);
    CORVANE_INFO(kRegistryTarget, "Successfully terminated TCP connection",
                 {"client_id", record->client_id},
                 {"organization_uuid", record->organization_uuid});
    // Only this record: a connection that re-registered under the key meanwhile stays.
    unregister_connection(record->key(), record.get());
    remove_shutdown_sender(record->shutdown_key(),
                           record->shutdown_channel ? &record->shutdown_channel : nullptr);
    ++count;
    CORVANE_TRACE(kRegistryTarget, "MQTT cleaned up expired connection with TCP termination",
                  {"client_id", record->client_id},
                  {"organization_uuid", record->organization_uuid},
                  {"protocol_version", display(record->protocol_version)},
                  {"connected_duration_secs", duration()},
                  {"messages", record->messages.load()},
                  {"bytes_received", record->bytes_received.load()},
                  {"bytes_sent", record->bytes_sent.load()});
  }
  CORVANE_TRACE(kRegistryTarget, "MQTT manual cleanup complete with TCP termination",
                {"cleaned_connections", count});
  co_return count;
}

asio::awaitable<void> run_connection_expiry(SignalWait shutdown) {
  auto race = expiry_loop() || shutdown->wait();
  co_await std::move(race);
  CORVANE_INFO(kProxyTarget, "Shutting down connection expiry task");
}

asio::awaitable<std::uint64_t> disconnect_organization(std::string organization_uuid) {
  CORVANE_INFO(kProxyTarget, "Disconnecting organization with TCP termination",
               {"organization_uuid", organization_uuid});
  const auto records = organization_connections(organization_uuid);
  // The connections end independently: each waits for its own tasks, all at the same time.
  std::vector<asio::awaitable<void>> terminations;
  terminations.reserve(records.size());
  for (const auto& record : records) {
    terminations.push_back([](ConnectionRef record) -> asio::awaitable<void> {
      CORVANE_INFO(kProxyTarget, "Terminating TCP connection for client",
                   {"client_id", record->client_id},
                   {"organization_uuid", record->organization_uuid},
                   {"protocol_version", display(record->protocol_version)});
      auto force = force_terminate_connection(record->control);
      co_await std::move(force);
      send_shutdown(record->shutdown_key());
      CORVANE_INFO(kProxyTarget, "Disconnected client with TCP termination",
                   {"client_id", record->client_id},
                   {"protocol_version", display(record->protocol_version)},
                   {"organization_uuid", record->organization_uuid});
    }(record));
  }
  if (!terminations.empty()) {
    auto all = core::join_all(co_await asio::this_coro::executor, std::move(terminations));
    co_await std::move(all);
  }
  const std::uint64_t count = records.size();
  remove_organization(organization_uuid);
  for (const auto& key : org_connection_keys(organization_uuid)) remove_shutdown_sender(key);
  CORVANE_INFO(kProxyTarget, "Organization disconnect complete with TCP termination",
               {"organization_uuid", organization_uuid}, {"disconnected_count", count});
  co_return count;
}

}  // namespace corvane::mqtt_proxy
