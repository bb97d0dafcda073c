/*
 * Drains one process-wide bounded intake with a fixed number of coroutine workers and turns each
 * message into an interface run. A message passes through fixed steps: its enriched payload is
 * read, its topic parsed, a configuration found, and the run awaited before the worker takes the
 * next message. A step that fails drops the message, with no retry here. Usage is counted in two
 * stages, under run_mqtt once the payload is readable and under config_run once a configuration is
 * found, so the difference shows messages without one.
 */
#include "mqtt/ingest.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "config/types/integration_config.hpp"
#include "core/log.hpp"
#include "telemetry/api_counter.hpp"
#include "loading/config_registry.hpp"
#include "loading/interface_lookup.hpp"
#include "mqtt/log_targets.hpp"
#include "mqtt/managed_lookup.hpp"
#include "mqtt_proxy/enrichment.hpp"
#include "mqtt_proxy/settings.hpp"
#include "postgres/pool_slots.hpp"
#include "records/enriched_mqtt_payload.hpp"
#include "records/interface_result.hpp"
#include "runners/interface_run.hpp"

namespace corvane::mqtt {

namespace asio = boost::asio;

namespace {

constexpr std::uint64_t kDefaultOrgLimit = 64;

std::mutex g_intake_mutex;
std::shared_ptr<mqtt_proxy::IngestIntake> g_intake;

// Lists the first 100 bytes as decimal numbers: "Hi" gives [72, 105] and an empty payload gives
// []. The unsigned cast keeps bytes above 127 from being printed as negative numbers.
std::string payload_preview(std::string_view payload) {
  std::string out = "[";
  const std::size_t n = std::min<std::size_t>(payload.size(), 100);
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(static_cast<unsigned char>(payload[i]));
  }
  out += "]";
  return out;
}

// The first 200 characters, invalid UTF-8 sequences replaced by U+FFFD.
std::string payload_string(std::string_view payload) {
  std::string out;
  std::size_t chars = 0;
  std::size_t i = 0;
  while (i < payload.size() && chars < 200) {
    const auto c = static_cast<unsigned char>(payload[i]);
    // The high bits of the lead byte give the sequence length, and 0 marks a byte that cannot
    // start one. For 0xC3, shifting right by 5 gives 6, so the length is 2. A sequence cut off by
    // the end of the payload counts as invalid.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool valid = len > 0 && i + len <= payload.size();
    for (std::size_t k = 1; valid && k < len; ++k) {
      valid = (static_cast<unsigned char>(payload[i + k]) & 0xC0) == 0x80;
    }
    if (valid) {
      out.append(payload.substr(i, len));
      i += len;
    } else {
      // Only one byte is skipped, so a good character right after a bad byte survives: 0xC3
      // followed by "A" gives U+FFFD and then "A".
      out += "\xEF\xBF\xBD";
      i += 1;
    }
    ++chars;
  }
  return out;
}

// A null counter turns the counting off, so callers need no check of their own.
void record(telemetry::ApiCounter* counter, std::string_view metric, std::string_view field,
            const telemetry::ApiCounterLabels& labels, std::uint64_t amount) {
  if (counter != nullptr) telemetry::record_api_counter(*counter, metric, field, labels, amount);
}

asio::awaitable<void> run_ingest_worker(std::uint64_t worker_id,
                                        std::shared_ptr<mqtt_proxy::IngestIntake> intake,
                                        IngestContext context) {
  for (;;) {
    // The intake hands out an owner's messages only while it has fewer than its permits at work,
    // so a worker never waits on one owner while another's messages are queued.
    auto receiving = intake->receive();
    auto taken = co_await std::move(receiving);
    if (!taken) {
      CORVANE_DEBUG(kBrokerTarget, "MQTT ingest worker exiting — intake closed",
                    {"worker_id", worker_id});
      co_return;
    }
    // The worker is spawned detached, so an exception that left the loop would end it unnoticed
    // and leave the pool one worker smaller. Catching per message costs only that message.
    try {
      auto processing = process_publish(std::move(taken->item), context);
      co_await std::move(processing);
    } catch (const std::exception& e) {
      CORVANE_ERROR(kBrokerTarget, "MQTT failed to process ingest message", {"error", e.what()},
                    {"worker_id", worker_id});
    }
  }
}

}  // namespace

std::uint64_t org_task_limit() {
  const std::uint64_t value =
      mqtt_proxy::env_u64_or("CX_MQTT_MAX_CONCURRENT_TASKS_PER_ORG", kDefaultOrgLimit);
  return value == 0 ? kDefaultOrgLimit : value;
}

std::size_t org_semaphore_count() {
  std::lock_guard lock(g_intake_mutex);
  return g_intake ? g_intake->owners() : 0;
}

asio::awaitable<std::shared_ptr<mqtt_proxy::IngestIntake>> start_ingest_pool(
    std::uint64_t workers, std::uint64_t intake_capacity, IngestContext context) {
  workers = std::max<std::uint64_t>(workers, 1);
  intake_capacity = std::max<std::uint64_t>(intake_capacity, 1);
  std::shared_ptr<mqtt_proxy::IngestIntake> intake;
  {
    // The check and the creation share one lock, so two starts at once still end up with one
    // intake. The block releases the lock before the coroutine awaits anything.
    std::lock_guard lock(g_intake_mutex);
    if (g_intake) {
      CORVANE_WARN(kBrokerTarget, "MQTT ingest intake already initialised — skipping");
      co_return g_intake;
    }
    g_intake = std::make_shared<mqtt_proxy::IngestIntake>(
        static_cast<std::size_t>(intake_capacity), static_cast<std::size_t>(org_task_limit()));
    intake = g_intake;
  }
  CORVANE_INFO(kBrokerTarget,
               "MQTT ingest worker pool started (in-process; the proxy feeds the bounded intake "
               "directly)",
               {"worker_pool_size", workers}, {"intake_capacity", intake_capacity});
  // Workers run on the executor of the coroutine that starts the pool. Each has its own copy of
  // the context, whose pointers share one counter and one set of services.
  auto executor = co_await asio::this_coro::executor;
  for (std::uint64_t id = 0; id < workers; ++id) {
    asio::co_spawn(executor, run_ingest_worker(id, intake, context), asio::detached);
  }
  co_return intake;
}

std::vector<std::string> local_private_mqtt_interfaces() {
  std::vector<std::string> out;
  for (const auto& held : loading::config_registry().lookup()->each(loading::Trigger::Mqtt)) {
    if (!mqtt_proxy::serves_public_interface({held.name, held.config()})) {
      out.push_back(held.name);
    }
  }
  return out;
}

std::optional<mqtt_proxy::SubscriptionTarget> find_local_mqtt_config(
    const std::string& interface_name) {
  const auto lookup = loading::config_registry().lookup();
  const auto* held = lookup->find(loading::Trigger::Mqtt, interface_name);
  if (held == nullptr) return std::nullopt;
  return mqtt_proxy::SubscriptionTarget{interface_name, held->config()};
}

asio::awaitable<void> process_publish(mqtt_proxy::IngestItem message, IngestContext context) {
  auto enriched = records::read_enriched_mqtt_payload(message.payload);
  if (!enriched) {
    CORVANE_ERROR(kBrokerTarget, "MQTT failed to deserialize message as any enriched type",
                  {"client_id", message.client_id}, {"topic", message.topic},
                  {"payload_size", message.payload.size()},
                  {"payload_preview", payload_preview(message.payload)},
                  {"payload_string", payload_string(message.payload)});
    co_return;
  }
  const std::string& region = context.region;
  // Taken from the whole enriched message, so the byte counts cover its wrapping as well as the
  // body handed to the run.
  const std::uint64_t size = message.payload.size();
  auto* counter = context.counter.get();
  // The topic is not parsed yet, so the organization fills the place of the configuration's
  // identifier and the environment is "unknown".
  telemetry::ApiCounterLabels labels{enriched->org_uuid, enriched->org_uuid, "unknown",
                                       "managed",          region,             "mqtt"};
  record(counter, "run_mqtt", "count", labels, 1);
  record(counter, "run_mqtt", "bytes", labels, size);

  std::optional<mqtt_proxy::SubscriptionTarget> target;
  std::string error;
  auto topic = mqtt_proxy::parse_interface_topic(enriched->topic);
  if (!topic) {
    CORVANE_ERROR(kUtilsTarget, "MQTT failed to parse topic", {"topic", message.topic},
                  {"error", topic.error().text()});
    // Without a control plane pool the process is in local mode and searches only its loaded
    // configurations.
    error = "unable to find config";
  } else if (postgres::control_plane_pool() == nullptr) {
    target = find_local_mqtt_config(topic->interface_name);
    if (!target) {
      error = "no matching local MQTT config for interface '" + topic->interface_name + "'";
    }
  } else {
    auto lookup = cached_mqtt_org_config(enriched->org_uuid, topic->environment,
                                         topic->interface_name, enriched->topic,
                                         topic->trigger_name);
    auto found = co_await std::move(lookup);
    if (found) {
      target = std::move(*found);
    } else if (found.error().unanswered()) {
      // Every publish meets the control plane's outage: its text goes to the log once a period.
      (void)found.error().reported(kBrokerTarget);
      co_return;
    } else {
      error = std::move(found.error().text);
    }
  }
  // A topic that failed to parse leaves no target, so past this return both topic and target may
  // be dereferenced.
  if (!target) {
    CORVANE_WARN(kBrokerTarget, "No matching configuration found for PUBLISH",
                 {"org_uuid", enriched->org_uuid}, {"error", error});
    co_return;
  }
  telemetry::ApiCounterLabels run_labels{
      enriched->org_uuid,
      target->config->cx_uuid ? *target->config->cx_uuid : topic->interface_name,
      topic->environment,
      "managed",
      region,
      "mqtt"};
  record(counter, "config_run", "count", run_labels, 1);
  record(counter, "config_run", "bytes", run_labels, size);

  runners::RunRequest request;
  request.organization_uuid = enriched->org_uuid;
  request.interface_name = topic->interface_name;
  request.config = target->config;
  request.api_counter = context.counter;
  // Only the payload is moved out; the organization and client identifier are still read after the
  // run.
  request.input.body = std::move(enriched->payload);
  // The run is the publisher's: its interface's network policy judges the link's client.
  request.input.ip = templates::address_client(message.client);
  auto running = runners::run_interface(std::move(request), context.services);
  auto result = co_await std::move(running);
  // The guard keeps a clock that stepped back from wrapping the unsigned value: a start of 1000
  // and an end of 990 give 0, not a number near 2^64.
  const std::uint64_t ms = result.end_time > result.start_time ? result.end_time - result.start_time : 0;
  record(counter, "config_run", "ms", run_labels, ms);
  // The bin chosen from the duration is itself the field name, so each finished run adds one to a
  // single bin.
  record(counter, "config_run", telemetry::latency_bin(ms), run_labels, 1);
  CORVANE_INFO(kBrokerTarget, "Completed PUBLISH workflow execution",
               {"client_id", enriched->client_id}, {"org_uuid", enriched->org_uuid},
               {"execution_time_ms", ms}, {"results", records::write_interface_result_json(result)});
}

}  // namespace corvane::mqtt
