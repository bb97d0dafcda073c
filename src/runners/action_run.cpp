#include "runners/action_run.hpp"

#include <chrono>

namespace corvane::runners {

namespace {
const boost::json::value& null_value() {
  static const boost::json::value v;
  return v;
}

// The null data of fresh records: one shared value per thread instead of one per record (and no
// reference count that every thread writes).
const std::shared_ptr<const boost::json::value>& shared_null() {
  thread_local const auto null = std::make_shared<const boost::json::value>();
  return null;
}
}  // namespace

WallTime wall_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  if (ns < 0) return {};
  return {static_cast<std::uint64_t>(ns / 1'000'000'000),
          static_cast<std::uint32_t>(ns % 1'000'000'000)};
}

WallTime wall_between(WallTime start, WallTime end) {
  if (end.seconds < start.seconds || (end.seconds == start.seconds && end.nanos < start.nanos))
    return {};
  WallTime out{end.seconds - start.seconds, 0};
  if (end.nanos >= start.nanos) {
    out.nanos = end.nanos - start.nanos;
  } else {
    out.seconds -= 1;
    out.nanos = 1'000'000'000 + end.nanos - start.nanos;
  }
  return out;
}

std::uint64_t whole_millis(WallTime t) { return t.seconds * 1000 + t.nanos / 1'000'000; }

const boost::json::value& ActionRun::value() const { return data ? *data : null_value(); }

void ActionRun::set_data(boost::json::value v) {
  // Made as a value that may change, so that its last holder may move it out (take_value).
  data = std::make_shared<boost::json::value>(std::move(v));
}

void ActionRun::set_data(boost::json::value v, std::shared_ptr<const void> held) {
  if (!held) return set_data(std::move(v));
  struct Held {
    boost::json::value value;
    std::shared_ptr<const void> hold;
  };
  auto kept = std::make_shared<Held>(Held{std::move(v), std::move(held)});
  data = std::shared_ptr<const boost::json::value>(kept, &kept->value);
}

boost::json::value ActionRun::take_value() {
  if (data && data.use_count() == 1) {
    // The last holder of a value set_data made: nothing else reads it any more.
    auto& owned = const_cast<boost::json::value&>(*data);
    boost::json::value out = std::move(owned);
    data.reset();
    return out;
  }
  return value();
}

void ActionRun::add_error(std::string text) {
  if (!errors) errors.emplace();
  errors->push_back(std::move(text));
}

std::string record_name(const config::Action& action, std::uint64_t index) {
  if (action.name) return *action.name;
  return "cx.action." + std::to_string(index);
}

ActionRun new_run_context(std::uint64_t index, std::shared_ptr<const config::Action> action,
                          std::shared_ptr<const std::string> config_name,
                          std::shared_ptr<const std::string> name) {
  ActionRun r;
  r.index = index;
  r.action = std::move(action);
  r.config = std::move(config_name);
  r.name = std::move(name);
  r.data = shared_null();
  return r;
}

templates::ActionResults results_view(const RecordList& records) {
  templates::ActionResults out;
  out.reserve(records.size());
  for (const auto& r : records) {
    out.push_back({r.name, r.data ? r.data : shared_null(), r.completed});
  }
  return out;
}

}  // namespace corvane::runners
