#include "runners/interface_params.hpp"

#include <algorithm>
#include <vector>

#include <boost/json.hpp>

#include "assertions/assert_runner.hpp"
#include "assertions/services.hpp"
#include "core/log.hpp"
#include "plan/road.hpp"
#include "runners/caller_credentials.hpp"
#include "runners/run_owner.hpp"

// GCC 12 pairs the coroutine frames' sized delete with Asio's recycling allocator and warns
// wrongly about a mismatch; the frames are allocated and freed by the same awaitable hooks.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace corvane::runners {

namespace {

constexpr std::string_view kTarget = "corvane_actions::run_interface";

std::string joined(const std::vector<std::string>& messages) {
  std::string out;
  for (const auto& message : messages) {
    if (!out.empty()) out += "; ";
    out += message;
  }
  return out;
}

// The value the request gives the parameter, null when it gives none: the query parameter of its
// name, or its `value` resolved as a JSON setting is (a text that is exactly one reference keeps
// the type of what it names; a member the request lacks is null).
boost::asio::awaitable<std::expected<boost::json::value, std::string>> given_value(
    const std::string& name, const config::Param& param, const RunContext& run) {
  using Result = std::expected<boost::json::value, std::string>;
  if (!param.value) {
    const auto* found = run.input->params->get_object().if_contains(name);
    co_return found ? *found : boost::json::value();
  }
  const RunServices& services = *run.services;
  boost::json::value value(*param.value);
  if (!services.interpolate_json) co_return value;
  auto resolving = services.interpolate_json(value, run);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return Result(std::unexpect, joined(resolved.error()));
  co_return value;
}

// The messages of a failed test on the value; none when it passes.
boost::asio::awaitable<std::vector<std::string>> failed_checks(const std::string& name,
                                                               const config::Test& test,
                                                               const boost::json::value& value,
                                                               const RunContext& run,
                                                               std::optional<std::uint16_t>& status) {
  const RunServices& services = *run.services;
  static const assertions::AssertServices no_services;
  const auto& assert_services = services.asserts ? *services.asserts : no_services;
  // The test reads the value itself: `.` of a jq test, and the target of every operator.
  const Owner owner = run_owner(run);
  const auto target = value.is_null() ? std::nullopt : std::optional(value);
  auto checking = assertions::evaluate_assert(name, target, value, test, nullptr, assert_services,
                                              owner);
  auto checked = co_await std::move(checking);
  if (!checked) co_return std::vector<std::string>{std::move(checked.error())};
  if (!checked->failed.empty() && !status) status = checked->http_code;
  co_return std::move(checked->failed);
}

}  // namespace

boost::asio::awaitable<std::optional<ParamRefusal>> apply_interface_params(
    const config::Interface& interface, const RunContext& run, templates::InputData& input) {
  if (!plan::params_apply(interface)) co_return std::nullopt;
  if (!input.params || !input.params->is_object()) input.params = boost::json::object();

  std::vector<const std::string*> names;
  names.reserve(interface.params->size());
  for (const auto& entry : *interface.params) names.push_back(&entry.first);
  std::sort(names.begin(), names.end(), [](const auto* a, const auto* b) { return *a < *b; });

  std::vector<std::string> refusals;
  std::optional<std::uint16_t> status;
  bool unresolved = false;
  for (const std::string* name : names) {
    const config::Param& param = interface.params->at(*name);
    auto reading = given_value(*name, param, run);
    auto given = co_await std::move(reading);
    if (!given) {
      CORVANE_ERROR(kTarget, "a parameter's value did not resolve", {"param", *name},
                    {"error", redact_credentials(given.error(), &input)});
      refusals.push_back("param '" + *name + "': " + given.error());
      unresolved = true;
      continue;
    }
    boost::json::value value = std::move(*given);
    if (value.is_null() && param.default_value) value = *param.default_value;
    if (param.validate) {
      auto checking = failed_checks(*name, *param.validate, value, run, status);
      auto failed = co_await std::move(checking);
      if (!failed.empty()) {
        refusals.push_back(param.error_message ? *param.error_message : joined(failed));
        continue;
      }
    }
    if (!value.is_null()) input.params->get_object()[*name] = std::move(value);
  }
  if (refusals.empty()) co_return std::nullopt;
  ParamRefusal refusal;
  // A value the configuration cannot resolve is the configuration's fault, not the caller's.
  refusal.status = unresolved ? 500 : status.value_or(400);
  // Answered to the caller: its credentials are left out as from any failure's answer.
  refusal.message = redact_credentials(joined(refusals), &input);
  co_return refusal;
}

}  // namespace corvane::runners
