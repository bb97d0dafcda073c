#include "runners/default_services.hpp"

#include <boost/json.hpp>

#include "assertions/services.hpp"
#include "runners/flow_kinds.hpp"
#include "state/state_dispatch.hpp"
#include "templates/action_interpolation.hpp"
#include "templates/entry_points.hpp"
#include "templates/jq.hpp"
#include "templates/request_values.hpp"
#include "transforms/executor.hpp"

namespace corvane::runners {

namespace {

templates::InterpolationContext interpolation_context(const RunContext& run) {
  templates::InterpolationContext context;
  context.environment = run.environment;
  context.input = run.input;
  context.results = run.results;
  return context;
}

}  // namespace

std::shared_ptr<RunServices> default_run_services(RunMode run_mode) {
  auto services = std::make_shared<RunServices>();
  services->run_mode = run_mode;
  services->interpolate_action = [](std::shared_ptr<const config::Action> action,
                                    const RunContext& run)
      -> boost::asio::awaitable<std::expected<std::shared_ptr<const config::Action>, Messages>> {
    bool skip = action->needs_interpolation.has_value() && !*action->needs_interpolation;
    auto op = templates::interpolate_action(action, interpolation_context(run), skip);
    co_return co_await std::move(op);
  };
  services->interpolate_action_block =
      [](config::Assert& block,
         const RunContext& run) -> boost::asio::awaitable<std::expected<void, Messages>> {
    const auto context = interpolation_context(run);  // outlives the coroutine's reference
    auto op = templates::interpolate_action_block(block, context);
    co_return co_await std::move(op);
  };
  services->interpolate_transforms =
      [](std::vector<config::Transform>& list,
         const RunContext& run) -> boost::asio::awaitable<std::expected<void, Messages>> {
    const auto context = interpolation_context(run);  // outlives the coroutine's reference
    auto op = templates::interpolate_transforms(list, context);
    co_return co_await std::move(op);
  };
  services->interpolate_text =
      [](std::string text, std::string,
         const RunContext& run) -> boost::asio::awaitable<std::expected<std::string, Messages>> {
    const auto context = interpolation_context(run);  // outlives the coroutine's reference
    auto op = templates::interpolate_text(std::move(text), context);
    co_return co_await std::move(op);
  };
  services->resolve_references =
      [](std::string text, const RunContext& run)
      -> boost::asio::awaitable<std::expected<boost::json::value, std::string>> {
    co_return templates::resolve_references(text, run.input.get(), run.results.get());
  };
  services->extract_request_value =
      [](std::string body,
         const RunContext& run) -> boost::asio::awaitable<std::optional<boost::json::value>> {
    co_return templates::extract_request_value(body, run.input.get(), run.results.get());
  };
  services->run_jq = [](std::string_view filter, const boost::json::value& input) {
    return templates::run_jq(filter, input);
  };
  services->seen_many = [run_mode](std::string org, std::string ns, std::string key,
                                   std::optional<std::string> ttl, std::vector<std::string> ids)
      -> boost::asio::awaitable<std::expected<std::vector<bool>, std::string>> {
    state::StateRouting routing;
    routing.run_mode = run_mode;
    auto op = state::seen_many(std::move(org), std::move(ns), std::move(key), std::move(ttl),
                               std::move(ids), routing);
    co_return co_await std::move(op);
  };
  services->asserts = std::make_shared<assertions::AssertServices>();
  services->transforms = std::make_shared<transforms::TransformServices>();
  install_flow_kinds(*services);
  return services;
}

}  // namespace corvane::runners
