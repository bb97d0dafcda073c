// The entry points: the compiled-filter cache, the run and the conversion of outputs.

#include "jq/jq.hpp"

#include <mutex>
#include <unordered_map>

#include "core/json_read.hpp"
#include "jq/interpreter.hpp"
#include "jq/outputs.hpp"

namespace corvane::jq {

// One pointer per thread, null while no clock is installed. It does not own the clock.
thread_local const ClockFunction* installed_clock = nullptr;


// A compiled filter: its tree, shared between runs.
struct CompiledFilter {
  NodePtr root;
};

// The lock is not held while parsing, so two threads may compile the same new filter at once. The
// later one replaces the entry, and runs that hold the earlier tree keep it alive through their
// shared pointer. Failures are not cached: a bad filter is parsed again at each call.
std::expected<std::shared_ptr<const CompiledFilter>, std::string> compile_jq_filter(
    std::string_view filter) {
  struct Cache {
    std::mutex lock;
    std::unordered_map<std::string, std::shared_ptr<const CompiledFilter>> entries;
  };
  static Cache cache;
  {
    std::lock_guard guard(cache.lock);
    auto it = cache.entries.find(std::string(filter));
    if (it != cache.entries.end()) return it->second;
  }
  auto parsed = jq::parse_filter_text(filter);
  if (!parsed) return std::unexpected("jq parse error: " + parsed.error());
  if (auto e = check_filter(**parsed)) return std::unexpected("jq compile error: " + *e);
  auto compiled = std::make_shared<const CompiledFilter>(CompiledFilter{*parsed});
  std::lock_guard guard(cache.lock);
  // Nothing is evicted. Once the cache is full a new filter is still compiled and returned, just
  // not kept; a filter already present may be replaced, as that does not grow the map.
  if (cache.entries.size() < cache_capacity || cache.entries.contains(std::string(filter))) {
    cache.entries[std::string(filter)] = compiled;
  }
  return compiled;
}

namespace {

// Outputs as JSON: NaN and the infinities become null, to any depth.
value to_output(value v) {
  if (v.is_double() && !std::isfinite(v.get_double())) return nullptr;
  if (auto* a = v.if_array()) {
    for (auto& e : *a) e = to_output(std::move(e));
  } else if (auto* o = v.if_object()) {
    for (auto& m : *o) m.value() = to_output(std::move(m.value()));
  }
  return v;
}

// jq errors may carry a value of another type: a payload of 5 reads "5 (not a string)".
std::string error_text(const value& payload) {
  if (const auto* s = payload.if_string()) return std::string(*s);
  return json::to_text(payload) + " (not a string)";
}

}  // namespace

// Keeping the previous pointer lets scopes nest. They must end in reverse order on the thread that
// made them, and the clock must outlive its scope.
ScopedJqClock::ScopedJqClock(
    const std::function<std::chrono::system_clock::time_point()>* clock)
    : previous_(installed_clock) {
  installed_clock = clock;
}

ScopedJqClock::~ScopedJqClock() { installed_clock = previous_; }

// Drops the outputs made before an error; run_jq_all keeps them beside it.
std::expected<boost::json::array, std::string> run_jq_outputs(std::string_view filter,
                                                              const boost::json::value& input) {
  auto run = run_jq_all(filter, input);
  if (run.error) return std::unexpected(std::move(*run.error));
  return std::move(run.outputs);
}

JqRun run_jq_all(std::string_view filter, const boost::json::value& input) {
  JqRun run;
  auto compiled = compile_jq_filter(filter);
  if (!compiled) {
    run.error = compiled.error();
    // Lets the caller tell a filter that does not compile from one that fails while running.
    run.compile_error = true;
    return run;
  }
  // A reference into `run`, so outputs emitted before a failure are still there when `fail`
  // returns it.
  array& outputs = run.outputs;
  auto fail = [&](std::string text) {
    run.error = std::move(text);
    return run;
  };
  try {
    Interpreter interpreter;
    interpreter.run(*(*compiled)->root, input, [&](value v) {
      outputs.push_back(to_output(std::move(v)));
      return true;
    });
  } catch (const JqError& e) {
    return fail("jq error: " + error_text(e.payload));
  } catch (const Passthrough& p) {
    return fail("jq error: " + error_text(p.error.payload));
  } catch (const Abort& a) {
    return fail("jq error: " + a.message);
  } catch (const BreakSignal&) {
    return fail("jq error: break outside its label");
  } catch (Halt& h) {
    // The outputs before halt stand.
    if (h.error) return fail("jq error: " + *h.error);
  } catch (const BudgetExceeded&) {
    return fail(fmt::format("jq error: filter exceeded its byte budget of {} bytes",
                            configured_byte_budget()));
  } catch (const TimeExceeded&) {
    return fail("jq error: filter exceeded its time budget");
  }
  // Reached after a complete run and also after a halt that carries no error.
  return run;
}

std::expected<boost::json::value, std::string> run_jq(std::string_view filter,
                                                      const boost::json::value& input) {
  auto outputs = run_jq_outputs(filter, input);
  if (!outputs) return std::unexpected(std::move(outputs.error()));
  // One output is returned bare, any other number as an array: none gives [], two give [a, b]. A
  // single output that is itself an array therefore looks like several outputs; run_jq_outputs
  // keeps them apart.
  if (outputs->size() == 1) return std::move((*outputs)[0]);
  return value(std::move(*outputs));
}

std::expected<boost::json::value, std::string> run_jq_on_text(std::string_view filter,
                                                              std::string_view input) {
  // The input is parsed first, so bad input is reported even when the filter is bad too.
  auto parsed = json::read_json(input);
  if (!parsed) return std::unexpected("Failed to parse jq input: " + parsed.error().text());
  return run_jq(filter, *parsed);
}

}  // namespace corvane::jq
