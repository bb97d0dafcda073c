#include "deferred/lookup.hpp"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/join_all.hpp"
#include "core/log.hpp"
#include "core/unicode_text.hpp"
#include "runners/interface_run.hpp"
#include "runners/span_guard.hpp"

// GCC 12 pairs the coroutine frames' sized delete with Asio's recycling allocator and warns
// wrongly about a mismatch; the frames are allocated and freed by the same awaitable hooks.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace corvane::deferred {

namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "corvane_actions::lookup";
constexpr std::size_t kDefaultConcurrency = 10;
constexpr std::size_t kManagedConcurrency = 50;

// The action a `lookup` text names when it is one "a|Name|" or "a|Name::path|" marker.
std::optional<std::string> referenced_name(std::string_view lookup) {
  const std::string_view text = text::trim_unicode_whitespace(lookup);
  if (text.size() < 3 || !text.starts_with("a|") || !text.ends_with("|")) return std::nullopt;
  const std::string_view inner = text.substr(2, text.size() - 3);
  const std::string_view name = text::trim_unicode_whitespace(inner.substr(0, inner.find("::")));
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

// Whether `referenced` is declared after the lookup action itself in the running interface.
bool declared_after(const runners::RunContext& run, const std::optional<std::string>& own,
                    const std::string& referenced) {
  if (!own || !run.interface) return false;
  const auto& actions = run.interface->actions;
  std::size_t at = 0;
  while (at < actions.size() && actions[at].name != own) ++at;
  for (std::size_t later = at + 1; later < actions.size(); ++later) {
    if (actions[later].name == referenced) return true;
  }
  return false;
}

std::string items_error(std::string_view lookup, const runners::RunContext& run,
                        const std::optional<std::string>& own,
                        const std::expected<boost::json::value, std::string>& resolved) {
  const auto name = referenced_name(lookup);
  if (name && declared_after(run, own, *name)) {
    return fmt::format(
        "lookup::{0}: `{1}` has not produced data yet because it is declared AFTER this action, "
        "and actions run concurrently unless ordered. Move `{1}` above this action, or add "
        "`run_when_succeeded: [{1}]` to it.",
        lookup, *name);
  }
  if (!resolved) return fmt::format("lookup::{}: {}", lookup, resolved.error());
  const std::string hint =
      name ? fmt::format(" \u2014 `{}` produced no array (it may have failed or been skipped)",
                         *name)
           : std::string();
  return fmt::format("lookup::{}: array data not received{}", lookup, hint);
}

// A time limit given as a duration text or whole milliseconds.
std::optional<TextDuration> limit_of(const std::optional<boost::json::value>& value) {
  if (!value) return std::nullopt;
  auto d = parse_delay(*value);
  if (!d) return std::nullopt;
  return *d;
}

// The shared state of one lookup's item runs; touched only on the lookup's strand.
struct LookupState {
  std::shared_ptr<const config::IntegrationConfig> config;
  std::vector<boost::json::value> items;  // effective items
  std::vector<std::string> keys;
  std::string organization;
  std::string environment;
  // The lookup's own run input, whose caller and client the item runs carry.
  std::shared_ptr<const templates::InputData> input;
  runners::SharedRecords outer_records;
  std::optional<telemetry::SpanContext> trace;
  std::shared_ptr<const runners::RunServices> services;
  // The calling run's marks: what an item run marks done is its run's to give back.
  std::shared_ptr<runners::RunMarks> marks;
  std::chrono::nanoseconds item_limit{};

  struct Finished {
    std::size_t index;
    std::optional<runners::InterfaceResult> result;  // none: the item ran out of time
  };
  std::size_t next = 0;
  std::vector<Finished> finished;  // in finishing order

  // One lane per concurrent item run: the running item's deadline and the lane's signal, which
  // drops the item it runs.
  struct Lane {
    std::optional<std::chrono::steady_clock::time_point> deadline;
    bool timed_out = false;
    asio::cancellation_signal signal;
  };
  std::vector<Lane> lanes;
  std::size_t lanes_running = 0;
  bool stopping = false;  // the lookup itself was cancelled
  // The one timer of the item limits (see `watch_deadlines`), and whether it waits for nothing.
  std::unique_ptr<asio::steady_timer> deadlines;
  bool deadlines_idle = false;
};

// One of the lookup's `concurrency` lanes: takes the next item not yet started until none is
// left, so items start lazily, one as another finishes. The item runs are awaited inside the
// lane; an item past its limit is dropped through the lane's own cancellation, after which the
// lane starts afresh on the next item.
asio::awaitable<void> item_lane(std::shared_ptr<LookupState> state, std::size_t k) {
  auto& lane = state->lanes[k];
  while (state->next < state->items.size() && !state->stopping) {
    const std::size_t i = state->next++;
    runners::RunRequest request;
    request.organization_uuid = state->organization;
    request.environment = state->environment;
    request.interface_name = state->keys[i];
    request.parent_trace_context = state->trace;
    request.outer_records = state->outer_records;
    request.config = state->config;
    request.input.body = state->items[i];
    if (state->input) templates::inherit_caller(request.input, *state->input);
    request.marks = state->marks;
    lane.deadline = std::chrono::steady_clock::now() + state->item_limit;
    lane.timed_out = false;
    if (state->deadlines_idle) state->deadlines->cancel();  // it arms itself for this one
    std::optional<runners::InterfaceResult> out;
    try {
      auto item_run = runners::run_interface(std::move(request), state->services);
      out = co_await std::move(item_run);
    } catch (...) {
      if (!lane.timed_out || state->stopping) {
        lane.deadline.reset();
        throw;
      }
    }
    lane.deadline.reset();
    if (lane.timed_out) co_await asio::this_coro::reset_cancellation_state();
    state->finished.push_back({i, lane.timed_out ? std::nullopt : std::move(out)});
  }
  if (--state->lanes_running == 0) state->deadlines->cancel();  // the watch ends with the lanes
}

// The item limits of all lanes on one timer, armed for the earliest running deadline: an item
// that passes its own is dropped through its lane's signal. One timer per lookup, not one per
// item, so a finished item costs no cancelled wait. Cancelling the lookup drops every item.
asio::awaitable<void> watch_deadlines(std::shared_ptr<LookupState> state) {
  auto& timer = *state->deadlines;
  while (state->lanes_running > 0) {
    std::optional<std::chrono::steady_clock::time_point> earliest;
    for (const auto& lane : state->lanes) {
      if (lane.deadline && !lane.timed_out && (!earliest || *lane.deadline < *earliest)) {
        earliest = lane.deadline;
      }
    }
    state->deadlines_idle = !earliest;
    timer.expires_at(earliest ? *earliest : std::chrono::steady_clock::time_point::max());
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    state->deadlines_idle = false;
    const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
    const auto now = std::chrono::steady_clock::now();
    for (auto& lane : state->lanes) {
      if (!lane.deadline || lane.timed_out) continue;
      if (cancelled != asio::cancellation_type::none) {
        lane.signal.emit(asio::cancellation_type::terminal);
      } else if (*lane.deadline <= now) {
        lane.timed_out = true;
        lane.signal.emit(asio::cancellation_type::terminal);
      }
    }
    if (cancelled != asio::cancellation_type::none) {
      state->stopping = true;
      co_return;
    }
  }
}

// All lanes and the deadline watch on one strand: the item runs interleave like one task, so the
// results need no lock and the runtime's threads are not taken one per item.
asio::awaitable<void> run_items(std::shared_ptr<LookupState> state, std::size_t lanes) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  state->lanes = std::vector<LookupState::Lane>(lanes);
  state->lanes_running = lanes;
  state->deadlines = std::make_unique<asio::steady_timer>(strand);
  std::vector<asio::awaitable<void>> all;
  all.reserve(lanes + 1);
  for (std::size_t k = 0; k < lanes; ++k) {
    // Each lane answers to its own signal: the deadline watch drops its item through it.
    all.push_back(asio::co_spawn(strand, item_lane(state, k),
                                 asio::bind_cancellation_slot(state->lanes[k].signal.slot(),
                                                              asio::use_awaitable)));
  }
  all.push_back(watch_deadlines(state));
  auto join = core::join_all<void>(strand, std::move(all));
  auto joined = co_await std::move(join);
  for (const auto& failure : joined.failures) {
    if (failure) std::rethrow_exception(failure);
  }
}

// What a lookup setting resolves to in the calling run: a text that is one reference gives the
// value it names (an array, say), any other text itself with its references resolved.
asio::awaitable<std::expected<boost::json::value, std::string>> resolve_setting(
    const std::string& text, const runners::RunContext& run) {
  const auto& services = *run.services;
  if (!services.interpolate_json) {
    co_return std::unexpected(std::string("the template engine is not available"));
  }
  boost::json::value value(text);
  auto op = services.interpolate_json(value, run);
  auto resolved = co_await std::move(op);
  if (!resolved) co_return std::unexpected(fmt::format("{}", fmt::join(resolved.error(), "; ")));
  co_return value;
}

bool item_failed(const runners::InterfaceResult& result) {
  if (result.http_code && *result.http_code >= 400) return true;
  if (result_reports_error(result.data)) return true;
  // A run's answer keeps its per-action envelope under `data`.
  const auto* answer = result.data.if_object();
  const auto* envelope = answer ? answer->if_contains("data") : nullptr;
  return envelope && result_reports_error(*envelope);
}

// The failed-item event, with `http_code` when the run had one.
void warn_item_failed(std::string_view message, const std::string& action_name,
                      const std::optional<std::uint16_t>& code) {
  if (code) {
    CORVANE_WARN(kTarget, message, {"action_name", action_name}, {"http_code", *code});
  } else {
    CORVANE_WARN(kTarget, message, {"action_name", action_name});
  }
}

boost::json::value http_code_value(const std::optional<std::uint16_t>& code) {
  return code ? boost::json::value(*code) : boost::json::value(nullptr);
}

}  // namespace

LookupLimits lookup_limits(const config::Action& action, bool managed) {
  LookupLimits limits;
  if (action.lookup_concurrency) {
    const std::uint64_t set = std::max<std::uint64_t>(*action.lookup_concurrency, 1);
    limits.concurrency = static_cast<std::size_t>(
        managed ? std::min<std::uint64_t>(set, kManagedConcurrency)
                : std::min<std::uint64_t>(set, SIZE_MAX));
  } else {
    limits.concurrency = kDefaultConcurrency;
  }
  if (auto item = limit_of(action.item_timeout)) limits.item = item->to_chrono();
  limits.total = limit_of(action.timeout);
  return limits;
}

bool result_reports_error(const boost::json::value& data) {
  const auto* object = data.if_object();
  if (!object) return false;
  for (const auto& member : *object) {
    const auto* inner = member.value().if_object();
    if (!inner) continue;
    if (const auto* error = inner->if_contains("error"); error && !error->is_null()) return true;
    if (const auto* errors = inner->if_contains("errors");
        errors && !errors->is_null() && !(errors->is_array() && errors->get_array().empty())) {
      return true;
    }
  }
  return false;
}

std::string lookup_item_key(const std::optional<std::string>& name, std::size_t index) {
  return fmt::format("cx.lookup.{}.{}", name ? std::string_view(*name) : "unknown", index);
}

asio::awaitable<std::expected<boost::json::value, std::string>> run_lookup(
    std::string lookup, config::Action action, const runners::RunContext& run) {
  const std::string action_name = action.name ? *action.name : std::string();
  runners::SpanGuard span(runners::child_span(action_name + "::lookup", run.trace));
  const auto& services = *run.services;

  // The items.
  auto resolving = resolve_setting(lookup, run);
  auto resolved = co_await std::move(resolving);
  if (!resolved || !resolved->is_array()) {
    co_return std::unexpected(items_error(lookup, run, action.name, resolved));
  }
  if (!run.config) co_return std::unexpected(fmt::format("lookup::{}: no configuration", lookup));

  // Inherited members; one that does not resolve keeps its text.
  boost::json::object inherited;
  if (action.lookup_inherit) {
    for (const auto& [member, text] : *action.lookup_inherit) {
      auto op = resolve_setting(text, run);
      auto value = co_await std::move(op);
      inherited[member] = value ? std::move(*value) : boost::json::value(text);
    }
  }

  // The item interface, the lookup configuration and the effective items. The nested actions
  // resolve inside each item run, against the item as its body and the results of this run.
  auto state = std::make_shared<LookupState>();
  auto& items = resolved->get_array();
  state->items.reserve(items.size());
  for (auto& item : items) {
    if (auto* object = item.if_object()) {
      for (const auto& [member, value] : inherited) (*object)[member] = value;
    }
    state->items.push_back(std::move(item));
  }
  auto item_interface = std::make_shared<config::Interface>();
  if (action.actions) item_interface->actions = std::move(*action.actions);
  item_interface->shared_actions.reserve(item_interface->actions.size());
  const auto& nested = std::as_const(item_interface->actions);
  for (std::size_t i = 0; i < nested.size(); ++i) {
    item_interface->shared_actions.push_back(nested.share(i));
  }
  item_interface->uses_raw_body = config::RawBodyUse::No;
  auto config = std::make_shared<config::IntegrationConfig>(*run.config);
  config->interfaces.clear();
  config->interfaces.reserve(state->items.size());
  state->keys.reserve(state->items.size());
  std::shared_ptr<const config::Interface> shared_interface = std::move(item_interface);
  for (std::size_t i = 0; i < state->items.size(); ++i) {
    state->keys.push_back(lookup_item_key(action.name, i));
    config->interfaces.emplace(state->keys.back(), shared_interface);
  }
  state->config = std::move(config);
  state->organization = run.organization.text;
  state->environment = run.environment;
  state->input = run.input;
  state->outer_records = run.published;
  state->trace = span.span().context();
  state->services = run.services;
  state->marks = run.marks;

  // The limits. The total limit is the action's own time limit (the same `timeout`), which the
  // action runner enforces: when it runs out, the lookup is dropped with every item run still in
  // progress, and the action fails with the lookup's message (`runners::timed_out_visit`).
  const LookupLimits limits = lookup_limits(action, services.managed());
  state->item_limit = limits.item;
  const std::size_t lanes = std::min(limits.concurrency, state->items.size());
  if (lanes > 0) {
    auto all = run_items(state, lanes);
    co_await std::move(all);
  }

  // The answer, in finishing order.
  const bool partition = action.lookup_partition.value_or(false);
  boost::json::array flat;
  boost::json::array succeeded;
  boost::json::array failed;
  std::size_t finished = 0;
  std::size_t finished_failed = 0;
  for (auto& outcome : state->finished) {
    boost::json::value& item = state->items[outcome.index];
    if (!outcome.result) {
      if (partition) {
        CORVANE_WARN(kTarget, "lookup item timed out", {"action_name", action_name});
        failed.push_back(boost::json::object{{"item", std::move(item)}, {"error", "item timeout"}});
      } else {
        CORVANE_WARN(kTarget,
                     "lookup item timed out and was dropped (use lookup_partition to capture)",
                     {"action_name", action_name});
      }
      continue;
    }
    auto& result = *outcome.result;
    ++finished;
    const bool failure = item_failed(result);
    if (failure) {
      ++finished_failed;
      warn_item_failed(partition ? "lookup item failed"
                                 : "lookup item failed (included in results; use "
                                   "lookup_partition to separate)",
                       action_name, result.http_code);
    }
    if (!partition) {
      flat.push_back(std::move(result.data));
    } else if (failure) {
      failed.push_back(boost::json::object{{"item", std::move(item)},
                                           {"http_code", http_code_value(result.http_code)},
                                           {"data", std::move(result.data)}});
    } else {
      succeeded.push_back(std::move(result.data));
    }
  }
  if (partition) {
    co_return boost::json::object{{"succeeded", std::move(succeeded)},
                                  {"failed", std::move(failed)}};
  }
  if (finished > 0 && finished_failed == finished) {
    co_return std::unexpected(fmt::format(
        "lookup '{}': all {} item(s) failed \u2014 see the per-item errors above, or set "
        "`lookup_partition: true` to capture them in the output",
        action_name, finished));
  }
  co_return boost::json::value(std::move(flat));
}

}  // namespace corvane::deferred
