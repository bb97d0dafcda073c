/*
 * Gives each flow kind a coroutine that fills the attempt's record with data or an error text, and
 * installs these coroutines in the executor table of the run services. Lookup, agent and code only
 * prepare a call and pass on what a function in those services gives back. Two further steps work
 * on the same record outside the table: resolve_input_reference finds the data of an input with
 * its fallbacks, and apply_only_new cuts the record's data down to the items the state store flags
 * as fresh.
 */
#include "runners/flow_kinds.hpp"

#include <cmath>
#include <limits>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "core/log.hpp"
#include "runners/gates.hpp"
#include "runners/run_owner.hpp"
#include "templates/markers.hpp"
#include "templates/reference_text.hpp"

namespace corvane::runners {

namespace {

constexpr std::string_view kTarget = "corvane_actions::run_actions";

void fail(Attempt& a, std::string message) { a.record.error = std::move(message); }

// A text output is tried as JSON first: the string `[1,2]` becomes an array, while `hello` does
// not parse and stays a string. The pointer stored in the second case is an aliasing one, which
// keeps the whole action alive for as long as the data is held.
boost::asio::awaitable<void> json_output_kind(Attempt& a) {
  const auto& v = *a.record.action->json_output;
  if (v.is_string()) {
    if (auto parsed = json::read_json(std::string_view(v.get_string()))) {
      a.record.set_data(std::move(*parsed));
      co_return;
    }
  }
  // The data is the action's own value, shared with the (resolved) action rather than copied: a
  // large output is held once.
  a.record.data = std::shared_ptr<const boost::json::value>(a.record.action, &v);
  co_return;
}

boost::asio::awaitable<void> wait_for_callback_kind(Attempt& a) {
  const auto& wait = *a.record.action->wait_for_callback;
  if (!a.run.services->has_run_store()) {
    co_return fail(a,
                   "wait_for_callback needs a durable run store to park the run in. Set "
                   "CORVANE__DATABASE_URL so the scheduler can resume it.");
  }
  // Only a view is trimmed, to tell whether the token holds more than white space; the record gets
  // the token as written.
  std::string_view token = wait.token;
  while (!token.empty() && std::isspace(static_cast<unsigned char>(token.front())))
    token.remove_prefix(1);
  if (token.empty()) co_return fail(a, "wait_for_callback: token must not be empty");
  auto timeout = parse_delay(boost::json::value(wait.timeout));
  if (!timeout) co_return fail(a, "wait_for_callback: " + timeout.error());
  // A timeout of zero seconds is raised to one, so the run is not parked for no time at all.
  a.record.suspend_for_secs = std::max<std::uint64_t>(timeout->seconds, 1);
  a.record.callback_token = wait.token;
  a.record.set_data(boost::json::object{{"waiting_for_callback", true}});
}

boost::asio::awaitable<void> emit_metric_kind(Attempt& a) {
  const auto& run = a.run;
  a.record.set_data(emit_metric_sample(*a.record.action->emit_metric, a.managed,
                                       run.config_name(), run.interface_name, *a.record.name,
                                       run.services->metrics.get()));
  co_return;
}

std::string label_text(const boost::json::value& v) {
  if (v.is_string()) return std::string(v.get_string());
  if (v.is_null()) return {};
  return json::to_text(v);
}

bool empty_array(const boost::json::value& v) { return v.is_array() && v.get_array().empty(); }

// Why an action cannot read the output of `name`, which has not completed.
std::string not_completed_message(std::string_view name) {
  return fmt::format(
      "action '{0}' has not completed — it runs concurrently with this one, so its output is "
      "not available yet. Declare the ordering with `depends_on: [{0}]` (or run_when_succeeded)",
      name);
}

void not_available(Attempt& a, std::string_view kind) {
  a.record.error = "action kind '" + std::string(kind) + "' is not available";
}

void take(Attempt& a, std::expected<boost::json::value, std::string> out) {
  if (out) {
    a.record.set_data(std::move(*out));
  } else {
    a.record.error = std::move(out.error());
  }
}

boost::asio::awaitable<void> lookup_kind(Attempt& a) {
  const auto& services = *a.run.services;
  // The function is tested when the action runs, not at installation, and an absent one fails the
  // action with a message. agent_kind and code_kind do the same.
  if (!services.run_lookup) co_return not_available(a, "lookup");
  auto op = services.run_lookup(*a.record.action->lookup, *a.record.action, a.run);
  take(a, co_await std::move(op));
}

boost::asio::awaitable<void> agent_kind(Attempt& a) {
  const auto& services = *a.run.services;
  if (!services.run_agent) co_return not_available(a, "agent");
  auto op = services.run_agent(*a.record.action->agent, a.run);
  take(a, co_await std::move(op));
}

// The `input` of a code action: the long form's, else the action's own; none without either.
const std::optional<std::string>& code_input(const config::Action& action) {
  if (const auto* full = std::get_if<config::Box<config::CodeConfig>>(&*action.code)) {
    if ((*full)->input) return (*full)->input;
  }
  // Either return refers into the action itself, so the action has to outlive the use of the
  // result.
  return action.input;
}

boost::asio::awaitable<void> code_kind(Attempt& a) {
  const auto& services = *a.run.services;
  if (!services.run_code) co_return not_available(a, "code");
  // The input: the `input` reference (null when it does not resolve), else the data of the
  // action declared just before this one, which must have completed (null for the first).
  boost::json::value input;
  // A reference that is given decides alone: when it does not resolve, or no resolver is set, the
  // code gets null and not the data of the previous action.
  if (const auto& reference = code_input(*a.record.action)) {
    if (services.resolve_references) {
      const std::string text(templates::action_input_text(*reference));
      auto op = services.resolve_references(text, a.run);
      auto resolved = co_await std::move(op);
      if (resolved) input = std::move(*resolved);
    }
  } else if (a.run.published) {
    // "previous" goes by the index of the record: an action with index 3 looks at list position 2,
    // and index 0 finds nothing, which leaves the input null.
    const auto* previous = resolve_action_reference("previous", a.record.index, *a.run.published);
    if (previous && !previous->completed) co_return fail(a, not_completed_message(*previous->name));
    if (previous) input = previous->value();
  }
  auto op = services.run_code(*a.record.action->code, std::move(input), a.run.published,
                              run_owner(a.run), a.run.interface_name, *a.record.name);
  take(a, co_await std::move(op));
}

}  // namespace

void install_flow_kinds(RunServices& services) {
  services.executor(ActionKind::Lookup) = lookup_kind;
  services.executor(ActionKind::Agent) = agent_kind;
  services.executor(ActionKind::Code) = code_kind;
  services.executor(ActionKind::JsonOutput) = json_output_kind;
  services.executor(ActionKind::WaitForCallback) = wait_for_callback_kind;
  services.executor(ActionKind::EmitMetric) = emit_metric_kind;
}

boost::json::value emit_metric_sample(const config::EmitMetric& settings, bool managed,
                                      const std::string& config_name,
                                      const std::string& interface_name,
                                      const std::string& action_name, MetricsRecorder* recorder) {
  if (managed) return boost::json::object{{"emitted", false}};
  // One stands for a missing value and for text that is not wholly a number: `2.5` gives 2.5, but
  // strtod stops early in `5s`, which gives 1. Empty text and text with leading white space never
  // reach strtod, so `end` stays null and the result is 1 again. Null, arrays and objects also
  // leave it at 1.
  double value = 1;
  if (settings.value) {
    const auto& v = *settings.value;
    if (v.is_number()) {
      value = v.to_number<double>();
    } else if (v.is_bool()) {
      value = v.get_bool() ? 1 : 0;
    } else if (v.is_string()) {
      std::string text(v.get_string());
      char* end = nullptr;
      double parsed = text.empty() || std::isspace(static_cast<unsigned char>(text.front()))
                          ? 0
                          : std::strtod(text.c_str(), &end);
      value = (end != nullptr && end == text.c_str() + text.size()) ? parsed : 1;
    }
  }
  MetricLabels labels = {{"config", config_name},
                         {"interface", interface_name},
                         {"action", action_name}};
  if (settings.labels)
    for (const auto& [name, v] : *settings.labels) labels.emplace_back(name, label_text(v));
  // A null recorder leaves out only the recording; the returned value is the same.
  if (recorder) {
    switch (settings.metric_type) {
      case config::MetricType::Counter: {
        std::uint64_t n = 0;
        // A counter grows in whole steps: NaN, zero and negative values add 0, and 2.9 adds 2. The
        // bound below is 2^64, because the largest 64-bit integer has no exact double and rounds
        // up to that. Converting a value of that size would be undefined behaviour, so it is
        // capped instead.
        if (std::isnan(value) || value <= 0) {
          n = 0;
        } else if (value >= 18446744073709551615.0) {
          n = std::numeric_limits<std::uint64_t>::max();
        } else {
          n = static_cast<std::uint64_t>(value);
        }
        recorder->counter_add(settings.name, labels, n);
        break;
      }
      case config::MetricType::Gauge: recorder->gauge_set(settings.name, labels, value); break;
      case config::MetricType::Histogram:
        recorder->histogram_record(settings.name, labels, value);
        break;
    }
  }
  return boost::json::object{{"emitted", true}};
}

std::optional<std::string> input_engine_marker(std::string_view input) {
  const std::string_view text = templates::action_input_text(input);
  if (!text.starts_with("a|")) return std::nullopt;
  std::string marker(text);
  // The closing bar an input may leave out.
  if (!templates::marker_closing_at_start(marker)) marker += '|';
  // The marker has to close exactly at the end of the text; an input that goes on after it is not
  // one single marker.
  if (templates::marker_closing_at_start(marker) != marker.size()) return std::nullopt;
  // Three characters come off: the opening `a|` and the closing bar. From `a|body::items ->
  // default([])|` this leaves `body::items -> default([])`, whose arrow makes it a case for the
  // engine, while `a|body::items|` has neither an arrow nor an inner marker and gives nothing.
  const std::string_view content = std::string_view(marker).substr(2, marker.size() - 3);
  if (content.find("->") == std::string_view::npos && !templates::holds_inner_marker(content)) {
    return std::nullopt;
  }
  return marker;
}

namespace {

// The value of one input reference. One with filter steps (`a|body::items -> default([])|`) or a
// marker inside it goes through the template engine as a setting that is exactly one marker
// does, and a failure is the engine's messages; any other is read as it names.
boost::asio::awaitable<std::expected<boost::json::value, std::string>> input_value(
    const std::string& reference, const RunContext& run) {
  const auto& services = *run.services;
  auto marker = input_engine_marker(reference);
  if (marker && services.interpolate_json) {
    // The engine gets the marker as a JSON string and its result is read back from the same
    // `value`, which therefore has to live until the await is over.
    boost::json::value value = boost::json::string(std::move(*marker));
    auto op = services.interpolate_json(value, run);
    auto resolved = co_await std::move(op);
    if (!resolved) {
      std::string joined;
      for (const auto& message : resolved.error()) {
        if (!joined.empty()) joined += "; ";
        joined += message;
      }
      co_return std::unexpected(std::move(joined));
    }
    co_return std::move(value);
  }
  if (!services.resolve_references) co_return std::unexpected(std::string());
  auto op = services.resolve_references(reference, run);
  co_return co_await std::move(op);
}

}  // namespace

boost::asio::awaitable<void> resolve_input_reference(Attempt& attempt, std::string input) {
  auto& record = attempt.record;
  const auto& fallbacks = record.action->input_fallbacks;
  bool found = false;
  boost::json::value data;
  // The engine's message of a reference with steps that failed, told when nothing is found.
  std::optional<std::string> step_failure;
  {
    auto op = input_value(input, attempt.run);
    auto resolved = co_await std::move(op);
    if (resolved) {
      data = std::move(*resolved);
      found = true;
    } else if (input_engine_marker(input)) {
      // The message is kept for engine markers only; the failure of a plain reference is told by
      // the texts at the end of this function.
      step_failure = std::move(resolved.error());
    }
  }
  // With fallbacks an empty list counts as nothing found; a null found stays found unless a
  // fallback gives more. The first fallback that gives neither null nor an empty list is taken.
  if (fallbacks && found && empty_array(data)) {
    // Say the input gives [] and the fallbacks give null and then [7]: the null is passed over and
    // [7] is taken. Had no fallback given anything, the step would fail, whereas an input that
    // gave null would still succeed with null. Without fallbacks an empty list is handed on as it
    // is.
    found = false;
    data = nullptr;
  }
  if (fallbacks && (!found || data.is_null())) {
    for (const auto& fallback : *fallbacks) {
      auto op = input_value(fallback, attempt.run);
      auto resolved = co_await std::move(op);
      // The first message wins, so a failure of the input itself is not replaced by that of a
      // fallback.
      if (!resolved && !step_failure && input_engine_marker(fallback))
        step_failure = std::move(resolved.error());
      if (!resolved || resolved->is_null() || empty_array(*resolved)) continue;
      data = std::move(*resolved);
      found = true;
      break;
    }
  }
  if (found) {
    record.set_data(std::move(data));
    co_return;
  }
  if (step_failure) {
    record.error = std::move(*step_failure);
    co_return;
  }
  // The name is cut out for the search below: `a|orders::rows|` loses its bars and then all from
  // `::` on, which leaves `orders`. A text without `::` stays whole.
  std::string_view name = input;
  while (name.starts_with("a|")) name.remove_prefix(2);
  while (name.ends_with("|")) name.remove_suffix(1);
  name = name.substr(0, name.find("::"));
  for (const auto& r : *attempt.run.published) {
    if (*r.name == name && !r.completed && r.value().is_null()) {
      record.error = not_completed_message(name);
      co_return;
    }
  }
  record.error = "Unable to find action data: " + input;
}

namespace {

// One identity per record: a text that is not empty as it is, any other value its compact JSON
// text. A record whose filter fails, or gives null or an empty text, has none and fails the step:
// passed on as new, it would be handed on again at every run.
std::expected<std::vector<std::string>, std::string> record_identities(
    const RunServices& services, const std::string& query,
    const std::vector<boost::json::value>& items) {
  // The identities stand in the order of the items, one for each, because apply_only_new matches
  // the store's flags to items by position. The first bad record ends the loop, and no partial
  // list is returned.
  std::vector<std::string> ids;
  ids.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto out = services.run_jq ? services.run_jq(query, items[i])
                               : std::expected<boost::json::value, std::string>(
                                     std::unexpected("jq is not available"));
    if (!out) {
      return std::unexpected(fmt::format(
          "only_new: the id filter `{}` failed on the record at index {}: {}", query, i,
          out.error()));
    }
    const bool empty_text = out->is_string() && out->get_string().empty();
    if (out->is_null() || empty_text) {
      return std::unexpected(fmt::format(
          "only_new: the id filter `{}` gave {} for the record at index {}, which is no identity",
          query, empty_text ? "an empty text" : "null", i));
    }
    // An id given as the number 42 and one given as the text "42" have the same identity.
    ids.push_back(out->is_string() ? std::string(out->get_string()) : json::to_text(*out));
  }
  return ids;
}

}  // namespace

boost::asio::awaitable<void> apply_only_new(Attempt& attempt) {
  auto& record = attempt.record;
  const auto& settings = *record.action->only_new;
  const auto& services = *attempt.run.services;
  // The records are copied, since set_data later replaces the data they come from. A single value
  // counts as a list of one, so a lone object leaves this step inside an array, and null has no
  // records.
  std::vector<boost::json::value> items;
  const auto& data = record.value();
  if (data.is_array()) {
    for (const auto& v : data.get_array()) items.push_back(v);
  } else if (!data.is_null()) {
    items.push_back(data);
  }
  auto ids = record_identities(services, settings.id ? *settings.id : ".id", items);
  if (!ids) {
    // The action fails and hands on none of the records, so nothing is done twice.
    record.error = std::move(ids.error());
    record.set_data(boost::json::array());
    co_return;
  }
  std::vector<bool> fresh_flags;
  // With no records the store is not asked, so its absence is then no error.
  if (!ids->empty()) {
    if (!services.seen_many) {
      record.error = "only_new: the state store is not available";
      co_return;
    }
    std::string ns = settings.namespace_ ? *settings.namespace_ : attempt.run.config_name();
    auto op = services.seen_many(attempt.run.organization.text, decided_run_owner(attempt.run), ns,
                                 settings.key, settings.ttl, std::move(*ids));
    auto seen = co_await std::move(op);
    if (!seen) {
      record.error = seen.error();
      co_return;
    }
    fresh_flags = std::move(*seen);
  }
  // With the flags false and true for two records, only the second is kept. An item without a flag
  // is left out.
  boost::json::array kept;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i < fresh_flags.size() && fresh_flags[i]) kept.push_back(std::move(items[i]));
  }
  CORVANE_DEBUG(kTarget, "only_new", {"config", attempt.run.config_name()},
                {"action", std::string_view(*record.name)}, {"key", settings.key},
                {"total", items.size()}, {"fresh", kept.size()});
  // Read before the move on the next line, after which `kept` can no longer tell.
  bool none = kept.empty();
  record.set_data(std::move(kept));
  // Once completed, a skipped record makes an action that names it in a plain run_when_succeeded
  // list skip as well. With skip_when_empty set to false, the empty array is an ordinary result.
  if (none && settings.skip_when_empty.value_or(true)) record.skipped = true;
}

}  // namespace corvane::runners
