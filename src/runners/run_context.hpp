#pragma once
// What every action of one interface run receives, and what the runners reach outside
// themselves: the template engine, the state store, assertions, transforms, metrics, the durable
// run store and the executors of the action kinds (one row per kind in a dispatch table).

#include <any>
#include <array>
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
#include <boost/json/value.hpp>

#include "config/types/integration_config.hpp"
#include "config/types/interface.hpp"
#include "core/owner.hpp"
#include "core/run_mode.hpp"
#include "records/deferred_run.hpp"
#include "runners/action_run.hpp"
#include "runners/run_organization.hpp"
#include "telemetry/span_context.hpp"
#include "templates/run_data.hpp"
#include "templates/run_scope.hpp"

namespace corvane::assertions {
struct AssertServices;
}
namespace corvane::transforms {
struct TransformServices;
}
namespace corvane::cache {
class GlobalCache;
}

namespace corvane::runners {

class GeoProvider;
using Messages = std::vector<std::string>;
struct RunServices;
class StreamSink;
class RunMarks;

// The run-wide context: the same for every action of one pass.
struct RunContext {
  std::shared_ptr<const config::IntegrationConfig> config;
  std::shared_ptr<const config::Interface> interface;
  std::string interface_name;
  RunOrganization organization;
  std::string environment;
  // The request input. Nothing writes it while actions run, so an immutable shared value gives
  // every reader the same view a read lock would.
  std::shared_ptr<const templates::InputData> input;
  // The records published before the current pass (own records first, then the enclosing
  // run's), and the same list as the template engine reads it.
  SharedRecords published;
  std::shared_ptr<const templates::ActionResults> results;
  std::shared_ptr<const RunServices> services;
  // The trace context that the spans of the current step are children of.
  std::optional<telemetry::SpanContext> trace;
  // Further values of the interface run (database connections prepared for it...), unread here.
  std::any extras;
  // Where the run's resolutions note a trusted value they could not read.
  templates::SharedUnread unread;
  // Where the run notes what it marks done before its work is done; none: nothing is noted.
  std::shared_ptr<RunMarks> marks;

  const std::string& config_name() const;
};

// What a run holds beyond its scope when its actions start: the interface it found, the
// organization it decided, the input it shares with the actions, its services, further values
// and the trace context of its current step.
struct RunHolds {
  std::shared_ptr<const config::Interface> interface;
  RunOrganization organization;
  std::shared_ptr<const templates::InputData> input;
  std::shared_ptr<const RunServices> services;
  std::any extras;
  std::optional<telemetry::SpanContext> trace;
  std::shared_ptr<RunMarks> marks;
};

// The run-wide context of a run, in one step: the configuration, interface name and environment
// of its scope (its own input is not read: the run shares one through `holds`), and what it holds.
RunContext scoped_run_context(const templates::RunScope& scope, RunHolds holds);

// The organisation a run's stored and published traces belong to: its own, else the process's
// default organisation, else the nil UUID (the system organisation), as scheduled runs use.
std::string run_organization(const RunContext& run);

// The kinds of an action, in the order in which `execute_action` tests their fields.
enum class ActionKind : std::uint8_t {
  Lookup, JsonOutput, Email, Database, Http, Command, Google, Aws, State, Sftp, Discover,
  WaitForCallback, Delay, EmitMetric, WsPublish, Agent, Code, MqttPublish,
};
inline constexpr std::size_t kActionKindCount = 18;

struct KindRow {
  ActionKind kind;
  std::string_view field;  // the action's field that selects the kind
  bool (*present)(const config::Action&);
};
// The dispatch order: the first row whose field is present decides the kind.
const std::array<KindRow, kActionKindCount>& dispatch_table();
std::optional<ActionKind> action_kind(const config::Action& action);

// One attempt as a kind executor sees it: the record to fill (data, error, errors,
// suspend_for_secs, callback_token, transport_failure), the run and the attempt number.
struct Attempt {
  ActionRun& record;
  const RunContext& run;
  std::uint32_t number = 1;
  bool managed = false;
  // The stream forwarder of the action the interface's `stream` block names, while it runs.
  std::shared_ptr<StreamSink> stream;
};

// Fills the record: a value becomes `data`, a failure text `error` (unless the kind's own rules
// say otherwise).
using KindExecutor = std::function<boost::asio::awaitable<void>(Attempt&)>;

// Sink of metric samples (the process's metrics registry). Labels in order.
using MetricLabels = std::vector<std::pair<std::string, std::string>>;
class MetricsRecorder {
 public:
  virtual ~MetricsRecorder() = default;
  virtual void counter_add(const std::string& name, const MetricLabels& labels,
                           std::uint64_t n) = 0;
  virtual void gauge_set(const std::string& name, const MetricLabels& labels, double v) = 0;
  virtual void histogram_record(const std::string& name, const MetricLabels& labels,
                                double v) = 0;
};

// The durable run store (`cx_deferred_runs`, kept by the deferred library) as the runners reach
// it. A long delay, a long retry wait or a callback wait suspends the run only while it is
// available.
class DeferredRunStore {
 public:
  virtual ~DeferredRunStore() = default;
  // Whether a store is installed; this changes at most once, from false to true.
  virtual bool available() const = 0;
  // Stores the parked run, due in `resume_in_secs`, waiting on `token` (given in the clear; the
  // store keeps only its digest), while the organisation holds fewer than `ceiling` parked runs.
  // Fails with the message the run is failed with.
  virtual boost::asio::awaitable<std::expected<void, std::string>> park(
      records::DeferredRun run, std::uint64_t resume_in_secs, std::optional<std::string> token,
      std::int64_t ceiling) = 0;
};

// The producer's side of a stream forwarder: text pieces and events go in while the action
// streams; the stream ends when the last holder lets go.
class StreamSink {
 public:
  virtual ~StreamSink() = default;
  // Never wait: a piece or event that finds the queue full is dropped and counted.
  virtual void send(std::string_view piece) = 0;
  virtual void send_event(const boost::json::value& event) = 0;
};

struct RunServices {
  // Template engine seams. Each resolves against the run's input and the given published list.
  std::function<boost::asio::awaitable<std::expected<std::shared_ptr<const config::Action>,
                                                      Messages>>(
      std::shared_ptr<const config::Action>, const RunContext&)>
      interpolate_action;
  std::function<boost::asio::awaitable<std::expected<void, Messages>>(config::Assert&,
                                                                       const RunContext&)>
      interpolate_action_block;
  std::function<boost::asio::awaitable<std::expected<void, Messages>>(
      std::vector<config::Transform>&, const RunContext&)>
      interpolate_transforms;
  // The interface's response block (the caller's own copy), resolved in place value by value.
  std::function<boost::asio::awaitable<std::expected<void, Messages>>(config::InterfaceResponse&,
                                                                       const RunContext&)>
      interpolate_response;
  std::function<boost::asio::awaitable<std::expected<std::string, Messages>>(
      std::string text, std::string label, const RunContext&)>
      interpolate_text;
  // A JSON value resolved in place the way a JSON setting of an action is: a text that is
  // exactly one reference keeps the JSON type of what it names.
  std::function<boost::asio::awaitable<std::expected<void, Messages>>(boost::json::value&,
                                                                       const RunContext&)>
      interpolate_json;
  // The value a text's references resolve to, or the failure.
  std::function<boost::asio::awaitable<std::expected<boost::json::value, std::string>>(
      std::string text, const RunContext&)>
      resolve_references;
  // The request value a reference body (without "a|") names, or nothing.
  std::function<boost::asio::awaitable<std::optional<boost::json::value>>(std::string body,
                                                                         const RunContext&)>
      extract_request_value;
  std::function<std::expected<boost::json::value, std::string>(std::string_view,
                                                               const boost::json::value&)>
      run_jq;
  // The only_new store write: one was-new flag per identity, under the run's organization and,
  // where its set-up decided one, its owner.
  std::function<boost::asio::awaitable<std::expected<std::vector<bool>, std::string>>(
      std::string org, std::optional<Owner> owner, std::string namespace_, std::string key,
      std::optional<std::string> ttl, std::vector<std::string> ids)>
      seen_many;

  // Executors of other subsystems behind the flow kinds; empty: the kind is not available.
  using ValueOrFailure = boost::asio::awaitable<std::expected<boost::json::value, std::string>>;
  std::function<ValueOrFailure(const config::CodeAction&, boost::json::value input,
                               SharedRecords results, Owner owner, std::string interface,
                               std::string action)>
      run_code;
  std::function<ValueOrFailure(std::string lookup, config::Action action, const RunContext&)>
      run_lookup;
  std::function<ValueOrFailure(const config::AgentAction&, const RunContext&)> run_agent;
  // Publishes one message to channel keys of an organisation (the realtime hub: local subscribers
  // and mesh peers); completes when done. Empty: nothing is published.
  std::function<boost::asio::awaitable<void>(std::string org, std::vector<std::string> channels,
                                             boost::json::value message)>
      publish_mesh;
  // Starts the forwarder of the interface's `stream` block for the action it names, with the
  // resolved channel keys (none: the block names no `channel`) and the run's organisation.
  // Nothing comes back when nothing is forwarded. Empty: streams are not forwarded.
  std::function<boost::asio::awaitable<std::shared_ptr<StreamSink>>(
      const config::StreamOut&, std::optional<std::vector<std::string>> channels, std::string org,
      std::string action, const RunServices&)>
      start_stream_out;

  std::shared_ptr<const assertions::AssertServices> asserts;
  std::shared_ptr<const transforms::TransformServices> transforms;
  std::shared_ptr<MetricsRecorder> metrics;
  std::shared_ptr<DeferredRunStore> run_store;
  // Network policies: the message cache whose request counters the rate limits use (none: the
  // process's cache once it is initialised, else no rate limit applies) and the country and ASN
  // source (none: the built-in one, which knows neither).
  cache::GlobalCache* rate_limits = nullptr;
  std::shared_ptr<const GeoProvider> geo;
  // The managed modes open the configuration's databases before a run; the outcome is handed on.
  std::function<boost::asio::awaitable<std::expected<void, std::string>>(
      const config::IntegrationConfig&, std::string org)>
      connect_interface_databases;
  // Runs one run-log statement on the named database of the configuration. The failure text is
  // "failed to run DB connection" for a database that is not PostgreSQL.
  std::function<boost::asio::awaitable<std::expected<void, std::string>>(
      std::string database, std::string statement, std::vector<boost::json::value> params,
      const config::IntegrationConfig&, std::string org)>
      run_log_statement;

  // One executor per kind, indexed by `ActionKind`; an empty row fails its actions with
  // "action kind '{field}' is not available".
  std::array<KindExecutor, kActionKindCount> executors;

  RunMode run_mode = RunMode::Unset;
  // The current time as templates, their sources and filters read it; empty: the system clock.
  std::function<std::chrono::system_clock::time_point()> clock;
  // `--run-tests` of the command line.
  bool run_tests = false;
  // The process-wide organisation id used where a run carries none.
  std::optional<std::string> default_org_id;

  // Whether a durable run store is installed.
  bool has_run_store() const { return run_store && run_store->available(); }

  KindExecutor& executor(ActionKind kind) { return executors[static_cast<std::size_t>(kind)]; }
  const KindExecutor& executor(ActionKind kind) const {
    return executors[static_cast<std::size_t>(kind)];
  }
  bool managed() const;
};

}  // namespace corvane::runners
