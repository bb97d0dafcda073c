/*
 * Computes the envelope of a simple interface directly from its request body, or returns nothing
 * as soon as one condition is not met. evaluate_borrowed first tests the plan, then parses the
 * body, and then runs the actions in order, each on its own copy of the request's data. add_entry
 * gathers their results in one local envelope, so giving up halfway drops the entries made so far
 * and no partial answer gets out.
 */
#include "runners/borrowed.hpp"

#include <array>

#include <boost/json.hpp>

#include "assertions/assert_runner.hpp"
#include "assertions/services.hpp"
#include "config/writing/text.hpp"
#include "core/json_read.hpp"
#include "plan/markers.hpp"
#include "runners/fast_edit.hpp"
#include "runners/run_context.hpp"

namespace corvane::runners {

namespace {

namespace op = plan::op;

// An allow list of the names a test has when written as JSON. A test that sets a member not named
// here is turned down, so a name belongs here only if this evaluation gives the member its full
// effect.
constexpr std::array<std::string_view, 10> kTestMembers{
    "name",        "value",       "regex",         "is_not_null",     "description",
    "hide_errors", "is_not_empty", "error_message", "success_message", "http_code_on_error"};

// Only null, [] and {} count as empty; 0, false and "" are data and stay visible under
// hide_data_on_empty.
bool is_empty(const boost::json::value& v) {
  return v.is_null() || (v.is_array() && v.get_array().empty()) ||
         (v.is_object() && v.get_object().empty());
}

// Reads only the plan, so an unsuitable interface is turned down before its body is parsed.
bool plan_borrowable(const config::CompiledInterface& plan) {
  if (plan.needs_envelope) return false;
  for (const auto& c : plan.actions) {
    // Every action must take the request's data as its input, because the evaluation hands each
    // one that data and nothing else.
    if (c.input.source != plan::CompiledInput::Source::Data || plan::writes_own_logs(*c.raw))
      return false;
    if (plan::needs_interpolation(*c.raw) || plan::post_transforms_need_interpolation_flag(*c.raw))
      return false;
  }
  return true;
}

// The entry as the action runner's envelope writes a successful action's; no member at all when
// nothing is shown.
void add_entry(boost::json::object& envelope, const plan::CompiledAction& c, std::uint64_t start_ms,
               boost::json::value data, const std::optional<std::string>& message) {
  boost::json::object entry;
  if (!c.hide_metrics) {
    entry["time.ms"] = 0;
    entry["time.start.ms"] = start_ms;
  }
  if (!c.hide_data_on_success && !(c.hide_data_on_empty && is_empty(data))) {
    entry["data"] = std::move(data);
  }
  if (message) entry["message"] = *message;
  if (entry.empty()) return;
  // Actions with the same name share one member, merged field by field with the later one winning:
  // {"data":1,"message":"success"} followed by {"data":2} leaves {"data":2,"message":"success"}.
  // The name must be set, as it is dereferenced.
  auto& slot = envelope[*c.name];
  if (!slot.is_object()) slot = boost::json::object();
  for (auto& member : entry) slot.get_object()[member.key()] = std::move(member.value());
}

}  // namespace

bool borrowable_test(const config::Test& test) {
  if (!test.value) return false;
  // Checking the written form covers the test's members without listing them in code; a null
  // member counts as not set.
  const boost::json::value written = config::to_json_value(test);
  if (!written.is_object()) return false;
  for (const auto& member : written.get_object()) {
    if (member.value().is_null()) continue;
    if (std::find(kTestMembers.begin(), kTestMembers.end(), member.key()) == kTestMembers.end())
      return false;
  }
  return true;
}

boost::asio::awaitable<std::optional<boost::json::value>> evaluate_borrowed(
    const config::CompiledInterface& plan, std::string_view raw_body, std::uint64_t start_ms,
    const RunServices& services, const Owner& owner) {
  if (!plan_borrowable(plan)) co_return std::nullopt;
  auto body = json::read_json(raw_body);
  if (!body) co_return std::nullopt;
  const boost::json::value* data = nullptr;
  if (const auto* object = body->if_object()) data = object->if_contains("data");
  static const boost::json::value null_value;
  // A body that is valid JSON but no object, or an object without "data", is still handled, with
  // null as its data.
  if (data == nullptr) data = &null_value;

  // Static, so that the reference taken below stays valid while the coroutine is suspended.
  static const assertions::AssertServices no_services;
  const auto& assert_services = services.asserts ? *services.asserts : no_services;
  boost::json::object envelope;
  for (const auto& c : plan.actions) {
    if (const auto* assert_op = std::get_if<op::Assert>(&c.op)) {
      const config::Assert& block = *assert_op->block;
      if (block.tests) {
        for (const auto& test : *block.tests)
          if (!borrowable_test(test)) co_return std::nullopt;
      }
      // A fresh copy for each action: values extracted by one check do not reach the next action.
      boost::json::value value = *data;
      auto checking = assertions::check_asserts(std::nullopt, std::nullopt, value, block, nullptr,
                                                assert_services, owner);
      auto checked = co_await std::move(checking);
      if (!checked) co_return std::nullopt;
      // Extracted values join the data and replace members of the same name: {"id":1} with
      // {"id":2,"x":3} gives {"id":2,"x":3}. Null data becomes an object to hold them; an array or
      // a scalar stays as it is, without them.
      if (checked->is_object() && !checked->get_object().empty()) {
        if (value.is_null()) value = boost::json::object();
        if (auto* object = value.if_object()) {
          for (const auto& [name, extracted] : checked->get_object()) (*object)[name] = extracted;
        }
      }
      add_entry(envelope, c, start_ms, std::move(value),
                block.success_message ? *block.success_message : std::string("success"));
    } else if (const auto* transforms = std::get_if<op::Transforms>(&c.op)) {
      boost::json::value value = *data;
      // Steps run in order on the same value, each seeing the result of the one before; a step
      // that is not applied ends the whole evaluation.
      for (const auto& step : transforms->steps)
        if (!apply_fast_step(value, step)) co_return std::nullopt;
      add_entry(envelope, c, start_ms, std::move(value), std::nullopt);
    } else {
      co_return std::nullopt;
    }
  }
  // A plan without actions, or whose entries are all hidden, gives an empty object, which still
  // counts as handled.
  co_return boost::json::value(std::move(envelope));
}

}  // namespace corvane::runners
