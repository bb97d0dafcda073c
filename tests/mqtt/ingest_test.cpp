// The ingest side: the enriched payload reader, the PUBLISH workflow in local mode (a run whose
// `mqtt_publish` goes out through the internal publisher to a subscriber of the broker), its
// failures, and the per-organization permits.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <thread>

#include <boost/json/serialize.hpp>

#include "config/types/integration_config.hpp"
#include "core/run_mode.hpp"
#include "telemetry/api_counter.hpp"
#include "loading/config_registry.hpp"
#include "mqtt/broker.hpp"
#include "mqtt/ingest.hpp"
#include "mqtt/internal_publisher.hpp"
#include "mqtt/mosquitto_subscriber.hpp"
#include "mqtt/support.hpp"
#include "mqtt_proxy/enrichment.hpp"
#include "realtime/mqtt_sink.hpp"
#include "records/enriched_mqtt_payload.hpp"
#include "runners/default_services.hpp"
#include "support/log_lines.hpp"

namespace corvane::mqtt {
namespace {

using namespace std::chrono_literals;
using corvane::testing::LogLines;

// Drives an awaitable to completion on the shared test runtime and hands back its result. The test
// thread waits for that result, so log lines and counters can be checked right after the call. It
// also keeps the test bodies plain functions, which the ASSERT macros need because they use a bare
// return that a coroutine does not allow.
template <class T>
T run(boost::asio::awaitable<T> task) {
  return corvane::testing::run_on_test_runtime(std::move(task));
}

TEST(EnrichedPayload, ReadsTheObjectAndTheArrayForm) {
  auto object = records::read_enriched_mqtt_payload(
      R"({"client_id":"c","org_uuid":"o","protocol":"MQTT v4","payload":{"a":1},"topic":"e/i/t","enriched_at":"now","proxy_version":"1.41.6"})");
  ASSERT_TRUE(object) << object.error();
  EXPECT_EQ(object->payload.as_object().at("a").to_number<std::int64_t>(), 1);
  // The array form has no keys, so position alone gives the meaning: index 3 is the payload and
  // index 4 the topic. The payload here is a string where the object form above carried an object,
  // so both kinds of JSON value have to come through.
  auto array = records::read_enriched_mqtt_payload(
      R"(["c","o","MQTT v4","text","e/i/t","now","1.41.6"])");
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->topic, "e/i/t");
  EXPECT_EQ(array->payload.as_string(), "text");
  EXPECT_FALSE(records::read_enriched_mqtt_payload("not json"));
  // Valid JSON is not enough: an object with only client_id is refused rather than filled with
  // defaults.
  EXPECT_FALSE(records::read_enriched_mqtt_payload(R"({"client_id":"c"})"));
}

// Builds the text that the proxy side would hand to ingest, using the proxy's own builder and
// serializer, so these tests follow the real wire format. The organization id is fixed here and
// appears again in the expected counter labels below; change them together.
std::string enriched(std::string_view topic, std::string_view payload) {
  mqtt_proxy::ConnectionIdentity identity{"pub", "0f4f6b0e-6a52-4b3c-9a55-1d6a7b2e0a01",
                                          mqtt_proxy::MqttProtocolVersion::V4};
  return *mqtt_proxy::serialize_enriched_payload(
      mqtt_proxy::build_enriched_payload(identity, topic, payload, mqtt_proxy::kProxyVersion));
}

TEST(PublishWorkflow, RunsTheLocalInterfaceAndCountsIt) {
  // The subscriber is the external mosquitto_sub program, so a machine without it skips the test
  // instead of failing it.
  if (std::system("command -v mosquitto_sub >/dev/null") != 0) GTEST_SKIP() << "no mosquitto_sub";
  auto config = config::read_integration_config_yaml(R"(name: sensors
interfaces:
  readings:
    mqtt: anything
    actions:
      - name: Republish
        mqtt_publish:
          topics: out/latest
)");
  ASSERT_TRUE(config) << config.error();
  auto shared = std::make_shared<const config::IntegrationConfig>(std::move(*config));
  loading::ConfigStore store;
  store.config = shared;
  // The registry is shared by the whole process, and process_publish finds the interface through
  // it, not through an argument. The entry therefore goes in before the first publish and is
  // removed at the end of the test.
  loading::config_registry().replace("/tmp/mqtt-ingest-test.yaml",
                                     std::make_shared<const loading::ConfigStore>(store));

  BrokerSettings settings;
  // Port 0 lets the system pick a free port, so test processes running side by side do not
  // collide. The real number is known only after the start and is read back with v4_port() for the
  // publisher and the subscriber.
  settings.v4_port = 0;
  settings.v5_port = 0;
  auto executor = corvane::testing::test_runtime().io_context().get_executor();
  auto broker = Broker::start(executor, settings);
  ASSERT_TRUE(broker) << broker.error();
  start_internal_publisher_on(executor, (*broker)->v4_port());
  realtime::register_mqtt_publish_sink(make_internal_publisher_sink());

  // The process id keeps the output files of parallel test processes apart.
  const auto printed = std::filesystem::temp_directory_path() /
                       ("corvane-ingest-sub-" + std::to_string(::getpid()) + ".out");
  // With -C 1 mosquitto_sub exits after one message.
  testing::Subscriber subscriber(
      printed, "-h 127.0.0.1 -p " + std::to_string((*broker)->v4_port()) + " -t out/latest -C 1");
  // The subscription has to stand before the publish: a broker delivers a message that is not
  // retained only to clients already subscribed.
  ASSERT_TRUE(subscriber.subscribed()) << subscriber.messages();
  auto counter = std::make_shared<telemetry::ApiCounter>();
  IngestContext context{counter, runners::default_run_services(RunMode::Cli)};
  LogLines::get().clear();
  // Any trigger name reaches the interface in local mode; "trace::" changes nothing.
  run(process_publish({"pub", "production/readings/other",
                                     enriched("trace::production/readings/other", R"({"v":2})")},
                      context));
  const std::string received = subscriber.messages();
  std::filesystem::remove(printed);
  // The action names topics but no payload, and the incoming payload is what goes out. The
  // trailing newline is added by mosquitto_sub.
  EXPECT_EQ(received, "{\"v\":2}\n");
  EXPECT_EQ(LogLines::get().events("Completed PUBLISH workflow execution").size(), 1u);
  // The topic production/readings/other supplies two of the labels: its second part is the
  // interface, its first the environment. The context has no region, which shows as "unknown".
  telemetry::ApiCounterLabels labels{"0f4f6b0e-6a52-4b3c-9a55-1d6a7b2e0a01", "readings",
                                       "production", "managed", "unknown", "mqtt"};
  EXPECT_EQ(counter->total({"config_run", "count", labels}), 1u);

  // Failures are logged, nothing runs.
  run(process_publish({"pub", "production//x", enriched("production//x", "{}")}, context));
  EXPECT_EQ(LogLines::get().events("MQTT failed to parse topic").size(), 1u);
  run(process_publish({"pub", "production/nothing/x", enriched("production/nothing/x", "{}")},
                      context));
  auto missing = LogLines::get().events("No matching configuration found for PUBLISH");
  // The log was last cleared before the successful run, so it holds the lines of both failures in
  // order: the empty interface part of production//x gives the first, the unknown interface
  // "nothing" the second.
  ASSERT_EQ(missing.size(), 2u);
  EXPECT_EQ(missing[0].at("fields").at("error"), "unable to find config");
  EXPECT_EQ(missing[1].at("fields").at("error"),
            "no matching local MQTT config for interface 'nothing'");
  // A managed node's region labels its usage counters.
  IngestContext regional{counter, context.services, "eu-west"};
  run(process_publish({"pub", "production//x", enriched("production//x", "{}")}, regional));
  // The counter is shared with the earlier runs, which included this same topic. The total is
  // still 1 because the region is part of the label set, and those runs had none.
  EXPECT_EQ(counter->total({"run_mqtt", "count",
                            {"0f4f6b0e-6a52-4b3c-9a55-1d6a7b2e0a01",
                             "0f4f6b0e-6a52-4b3c-9a55-1d6a7b2e0a01", "unknown", "managed",
                             "eu-west", "mqtt"}}),
            1u);
  LogLines::get().clear();
  // These 300 control bytes are not JSON in either enriched form. The log line reports the size of
  // the raw message.
  run(process_publish({"pub", "t", std::string(300, '\x01')}, context));
  auto bad = LogLines::get().events("MQTT failed to deserialize message as any enriched type");
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(bad[0].at("fields").at("payload_size"), 300);
  (*broker)->stop();
  loading::config_registry().remove("/tmp/mqtt-ingest-test.yaml");
}

// Several files hold an interface of the topic's name: the message runs the one of the first
// configuration by name that has it with `mqtt` set, whatever the order of the files; one first
// by name without `mqtt` is passed over, and so are the public flags of the others.
TEST(PublishWorkflow, RunsTheInterfaceOfTheFirstConfigurationByName) {
  struct File {
    const char* path;
    const char* name;
    const char* trigger;
  };
  // File paths in the opposite order of the configuration names.
  const File files[] = {{"/tmp/mqtt-first-1.yaml", "delta", "    mqtt: any\n"},
                        {"/tmp/mqtt-first-2.yaml", "charlie", "    mqtt: any\n    public: true\n"},
                        {"/tmp/mqtt-first-3.yaml", "bravo", "    mqtt: any\n"},
                        {"/tmp/mqtt-first-4.yaml", "alpha", ""}};
  // Sorted by name the files run alpha, bravo, charlie, delta. Alpha has no mqtt line, so bravo is
  // expected, while a search in path order would stop at delta. Each json_output carries its
  // configuration's name, so the results show which one ran.
  for (const auto& file : files) {
    auto config = config::read_integration_config_yaml(
        std::string("name: ") + file.name + "\ninterfaces:\n  pick:\n" + file.trigger +
        "    actions:\n      - {name: Who, json_output: {from: " + file.name + "}}\n");
    ASSERT_TRUE(config) << config.error();
    loading::ConfigStore store;
    store.config = std::make_shared<const config::IntegrationConfig>(std::move(*config));
    loading::config_registry().replace(file.path,
                                       std::make_shared<const loading::ConfigStore>(store));
  }
  auto found = find_local_mqtt_config("pick");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->config->name, "bravo");
  // The interface of that name is private where it is picked, public in a file never picked.
  const auto hidden = local_private_mqtt_interfaces();
  // Bravo has no public flag, so "pick" must be listed as private even though charlie sets public:
  // true for the same interface name.
  EXPECT_NE(std::find(hidden.begin(), hidden.end(), "pick"), hidden.end());

  IngestContext context{std::make_shared<telemetry::ApiCounter>(),
                        runners::default_run_services(RunMode::Cli)};
  LogLines::get().clear();
  run(process_publish({"pub", "production/pick/any", enriched("production/pick/any", "{}")},
                      context));
  const auto done = LogLines::get().events("Completed PUBLISH workflow execution");
  ASSERT_EQ(done.size(), 1u);
  const std::string results = boost::json::serialize(done[0].at("fields"));
  EXPECT_NE(results.find("bravo"), std::string::npos) << results;
  EXPECT_EQ(results.find("charlie"), std::string::npos) << results;
  for (const auto& file : files) loading::config_registry().remove(file.path);
  EXPECT_FALSE(find_local_mqtt_config("pick"));
}

TEST(IngestPool, OrganizationPermitsFollowTheSettingAndEntriesGoWhenIdle) {
  struct Case {
    const char* value;
    std::uint64_t limit;
  };
  // Only a whole positive number, with an optional plus sign, replaces the default of 64. The
  // parsing is stricter than strtol, which would read both " 5" and "5a" as 5. The limit changes
  // between calls in one process, so it has to be read afresh rather than cached.
  for (const auto& c : {Case{nullptr, 64}, Case{"0", 64}, Case{"-1", 64}, Case{" 5", 64},
                        Case{"5a", 64}, Case{"+", 64}, Case{"+5", 5}, Case{"7", 7}}) {
    if (c.value) {
      ::setenv("CX_MQTT_MAX_CONCURRENT_TASKS_PER_ORG", c.value, 1);
    } else {
      ::unsetenv("CX_MQTT_MAX_CONCURRENT_TASKS_PER_ORG");
    }
    EXPECT_EQ(org_task_limit(), c.limit) << (c.value ? c.value : "unset");
  }
  ::unsetenv("CX_MQTT_MAX_CONCURRENT_TASKS_PER_ORG");
  auto intake = run(start_ingest_pool(2, 4, IngestContext{}));
  ASSERT_TRUE(intake);
  // Each message has its own organization, so 20 separate permit entries are involved; entries
  // that outlived their work would show in the final count.
  for (int i = 0; i < 20; ++i) {
    const std::string org = "org-" + std::to_string(i);
    mqtt_proxy::ConnectionIdentity identity{"c", org, mqtt_proxy::MqttProtocolVersion::V4};
    auto payload = *mqtt_proxy::serialize_enriched_payload(
        mqtt_proxy::build_enriched_payload(identity, "a/b", "{}", mqtt_proxy::kProxyVersion));
    ASSERT_TRUE(run(intake->send({"c", "a/b", payload})));
  }
  // Waits up to 100 times 20 ms, about two seconds, and stops early once idle. Both conditions
  // matter: an empty intake only says that the messages were taken, while a permit entry can
  // remain until its work is finished.
  for (int i = 0; i < 100 && (intake->size() > 0 || org_semaphore_count() > 0); ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(intake->size(), 0u);
  EXPECT_EQ(org_semaphore_count(), 0u);
  // A second start keeps the first intake.
  EXPECT_EQ(run(start_ingest_pool(1, 1, IngestContext{})), intake);
}

}  // namespace
}  // namespace corvane::mqtt
