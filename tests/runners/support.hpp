/*
 * Turns short JSON texts into the values runner tests work on and drives interface runs to their
 * end. config_from reads a whole configuration, which run puts into a request before blocking the
 * calling thread until run_interface finishes. Single values go through read_json, on which
 * action_from and record build, and in_state then moves a record into a finished or skipped state.
 * Histograms can serve as a run's metrics recorder and be read afterwards. Text that is not JSON
 * throws from the parser, while JSON that the readers refuse is reported as a test failure.
 */
#pragma once
// Helpers of the runner tests: configuration values read from JSON text, records in given states.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "config/reading/json_value_deserializer.hpp"
#include "config/reading/readers.hpp"
#include "config/types/integration_config.hpp"
#include "core/block_on.hpp"
#include "core/runtime.hpp"
#include "runners/action_run.hpp"
#include "runners/interface_run.hpp"
#include "support/test_runtime.hpp"

namespace corvane::runners::testing {

// One runtime of two workers shared by the tests of a binary.
inline core::Runtime& runtime() { return corvane::testing::test_runtime(); }

inline std::shared_ptr<const config::IntegrationConfig> config_from(std::string_view json) {
  auto value = boost::json::parse(json);
  auto config = config::deserialize_integration_config_from_value(value);
  EXPECT_TRUE(config.has_value()) << (config ? "" : config.error());
  return std::make_shared<const config::IntegrationConfig>(std::move(*config));
}

// Runs interface `name` of the configuration to its end; in a managed mode for an organization of
// the tests, as every managed entry names the organization a run acts for.
inline InterfaceResult run(std::shared_ptr<const config::IntegrationConfig> config,
                           std::string name, std::shared_ptr<const RunServices> services,
                           templates::InputData input = {}) {
  RunRequest request;
  // Other modes leave the organization empty. A configuration stamped with a different
  // organization would be refused in a managed mode, so such tests build their own request.
  if (services && services->managed()) request.organization_uuid = "5b2c6a70-3d1e-4f8a-9c0b-7e6d5f4a3b21";
  request.interface_name = std::move(name);
  request.config = std::move(config);
  request.input = std::move(input);
  return core::block_on(runtime(), run_interface(std::move(request), std::move(services)));
}

template <class T>
T read_json(std::string_view text) {
  auto value = boost::json::parse(text);
  T out{};
  config::JsonValueDeserializer reader(value);
  auto st = config::read_value(reader, out);
  // Records a failure without stopping: the caller still gets out, holding defaults and whatever
  // was read before the error.
  EXPECT_TRUE(st.has_value()) << text << ": " << (st ? "" : st.error().message);
  return out;
}

inline std::shared_ptr<const config::Action> action_from(std::string_view json) {
  return std::make_shared<const config::Action>(read_json<config::Action>(json));
}

inline ActionRun record(std::uint64_t index, std::string name,
                        std::string_view action_json = "{}") {
  auto action = read_json<config::Action>(action_json);
  // An action without a name takes the record's, unless that begins with "cx.action.": record(0,
  // "a") yields an action named a, while record(0, "cx.action.0") leaves the action unnamed. The
  // name is copied here because it is moved into the record below.
  if (!action.name && !name.starts_with("cx.action.")) action.name = name;
  return new_run_context(index, std::make_shared<const config::Action>(std::move(action)),
                         std::make_shared<const std::string>("cfg"),
                         std::make_shared<const std::string>(std::move(name)));
}

// A metrics recorder that keeps each histogram sample as "name k=v k=v...".
class Histograms final : public MetricsRecorder {
 public:
  void counter_add(const std::string&, const MetricLabels&, std::uint64_t) override {}
  void gauge_set(const std::string&, const MetricLabels&, double) override {}
  // The sample's value is dropped; only the name and labels are kept, in the order the labels
  // arrive, as in "m action=a status=ok".
  void histogram_record(const std::string& name, const MetricLabels& labels, double) override {
    std::lock_guard lock(mutex_);
    std::string line = name;
    for (const auto& [k, v] : labels) line += " " + k + "=" + v;
    lines_.push_back(std::move(line));
  }
  // Returns a copy made under the lock, so the caller can go through it while further samples are
  // recorded.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// FailedEmptyList is a completed record whose error list is present but empty and whose single
// error stays unset, unlike Failed, which sets only the single error.
enum class State { Running, Ok, Failed, FailedEmptyList, Skipped };

// Works on its own copy and only adds to it: Running returns the record as given, and no state
// clears flags or errors set earlier. A skipped record also counts as completed.
inline ActionRun in_state(ActionRun r, State s) {
  switch (s) {
    case State::Running: break;
    case State::Ok: r.completed = true; break;
    case State::Failed: r.completed = true; r.error = "boom"; break;
    case State::FailedEmptyList: r.completed = true; r.errors.emplace(); break;
    case State::Skipped: r.completed = true; r.skipped = true; break;
  }
  return r;
}

}  // namespace corvane::runners::testing
