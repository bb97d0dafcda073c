#include "runners/known_answer.hpp"

#include <boost/json.hpp>

#include "assertions/assert_runner.hpp"
#include "assertions/services.hpp"
#include "config/types/integration_config.hpp"
#include "core/log.hpp"
#include "core/trace_registry.hpp"
#include "plan/exec_plan.hpp"
#include "runners/fast_edit.hpp"
#include "runners/run_context.hpp"
#include "telemetry/trace.hpp"

// GCC 12 pairs the coroutine frames' sized delete with Asio's recycling allocator and warns
// wrongly about a mismatch; the frames are allocated and freed by the same awaitable hooks.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace corvane::runners {

namespace {

namespace op = plan::op;

// The target of the interface run's own debug and trace events, which a known answer would skip.
constexpr std::string_view kRunTarget = "corvane_actions::run_interface";

// The input an input-based action takes, as the fast path takes it: the body, or its `data`
// member; none declines.
const boost::json::value* action_input(const plan::CompiledAction& c,
                                       const boost::json::value* body) {
  if (body == nullptr) return nullptr;
  if (c.input.source == plan::CompiledInput::Source::Body) return body;
  const auto* object = body->if_object();
  return object ? object->if_contains("data") : nullptr;
}

}  // namespace

bool known_answer_allowed(const config::IntegrationConfig& config,
                          const config::Interface& interface, const RunServices& services) {
  if (services.managed() || services.run_tests) return false;
  if (config.network || interface.network || config.metrics_enabled ||
      config.expose_metrics.value_or(false) || config.on_error) {
    return false;
  }
  if (interface.response || interface.stream) return false;
  if (telemetry::tracer_installed() || log::enabled(log::Level::Debug, kRunTarget)) return false;
  return !config.cx_uuid || !trace::trace_window_open(*config.cx_uuid);
}

boost::asio::awaitable<std::optional<std::string>> known_answer(
    const config::IntegrationConfig& config, const config::Interface& interface,
    const boost::json::value* body, std::chrono::system_clock::time_point started,
    const RunServices& services) {
  if (!known_answer_allowed(config, interface, services)) co_return std::nullopt;
  if (interface.actions.empty()) co_return std::string(R"({"data":{}})");
  const auto* plan = interface.compiled.get();
  if (plan == nullptr || !plan->known) co_return std::nullopt;
  if (plan->known_body) co_return *plan->known_body;

  const auto since = started.time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  const std::uint64_t start_ms = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
  static const assertions::AssertServices no_services;
  const auto& assert_services = services.asserts ? *services.asserts : no_services;

  std::string out = R"({"data":{)";
  bool first = true;
  for (const auto& c : plan->actions) {
    if (c.literal) {
      plan::append_known_entry(out, first, c, start_ms, *c.literal, std::nullopt);
      continue;
    }
    const boost::json::value* input = action_input(c, body);
    if (input == nullptr) co_return std::nullopt;
    const config::Action& action = *c.raw;
    // The action's data: its input unless a check stores values into it or a transform
    // reshapes it, which work on a copy.
    std::optional<boost::json::value> own;
    std::optional<std::string_view> message;
    if (action.assert_) {
      const config::Assert& block = *action.assert_;
      auto checking = assertions::check_asserts(std::nullopt, std::nullopt, *input, block, nullptr,
                                                assert_services);
      auto checked = co_await std::move(checking);
      if (!checked) co_return std::nullopt;
      if (checked->is_object() && !checked->get_object().empty()) {
        own = *input;
        if (own->is_null()) *own = boost::json::object();
        if (auto* object = own->if_object()) {
          for (const auto& [name, value] : checked->get_object()) (*object)[name] = value;
        }
      }
      message = block.success_message ? std::string_view(*block.success_message)
                                      : std::string_view("success");
    }
    if (!c.known_steps.empty()) {
      if (!own) own = *input;
      for (const auto& step : c.known_steps) {
        if (!apply_fast_step(*own, step)) co_return std::nullopt;
      }
    }
    plan::append_known_entry(out, first, c, start_ms, own ? *own : *input, message);
  }
  out += "}}";
  co_return out;
}

}  // namespace corvane::runners
