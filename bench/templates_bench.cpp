// Costs of template and jq evaluation: a plain text, request and action references, a pipeline,
// a typed JSON field and a record walk; jq filters compiled once and run many times.

#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include "config/types/action.hpp"
#include "templates/action_interpolation.hpp"
#include "templates/engine.hpp"
#include "templates/entry_points.hpp"
#include "jq/jq.hpp"

namespace {

using namespace corvane::templates;

// Runs one resolution to its end on the calling thread, on one io_context for the whole run.
template <class T>
T run(boost::asio::awaitable<T> task) {
  static boost::asio::io_context io;
  // Once `run()` has no work left the context counts as stopped, and a later `run()` would return
  // at once. Without the restart the second call would leave `result` empty and dereference it.
  io.restart();
  std::optional<T> result;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> { result.emplace(co_await std::move(task)); },
      boost::asio::detached);
  // Blocks until the spawned coroutine has ended, so its references to `task` and `result` stay
  // valid throughout.
  io.run();
  return std::move(*result);
}

// The templates below address this data by name (`body::customer`, `FetchUser`), so a rename here
// changes what they measure.
InterpolationContext make_context() {
  InterpolationContext context;
  InputData input;
  input.body =
      boost::json::parse(R"({"customer":{"id":7,"name":"Ada Lovelace"},"items":[1,2,3]})");
  context.input = std::make_shared<InputData>(std::move(input));
  auto results = std::make_shared<ActionResults>();
  results->push_back({std::make_shared<const std::string>("FetchUser"),
                      std::make_shared<const boost::json::value>(boost::json::parse(
                          R"({"email":"ada@example.com","count":42,"roles":["a","b"]})")),
                      true});
  context.results = std::move(results);
  return context;
}

// The context is built once, outside the timed loop. Each pass still pays for the spawn and the
// `io.run()` inside `run`, not for the evaluation alone.
void template_text(benchmark::State& state, const char* text) {
  const InterpolationContext context = make_context();
  for (auto _ : state) {
    auto out = run(evaluate_template(text, context));
    benchmark::DoNotOptimize(out);
  }
}
// With nothing to resolve, this case is the baseline to hold the others against.
BENCHMARK_CAPTURE(template_text, no_marker, "a plain text without any reference in it");
BENCHMARK_CAPTURE(template_text, references,
                  "Dear a|body::customer.name|, your a|FetchUser::count| orders "
                  "(a|FetchUser::email|)");
BENCHMARK_CAPTURE(template_text, pipeline, "a|FetchUser::roles -> join(', ') -> upper|");
// The filter has a pipe of its own inside a reference that also ends in a pipe.
BENCHMARK_CAPTURE(template_text, jq_reference, "a|FetchUser::jq::.roles | length|");

// One large request value written twenty times: the text is built in one allocation of its final
// size, and the next pass reads it in place, stepping over the value as a whole.
void large_value(benchmark::State& state) {
  InterpolationContext context = make_context();
  InputData input;
  // 1 << 20 characters, so the value is 1 MiB.
  input.body = boost::json::object{{"big", std::string(std::size_t{1} << 20, 'x')}};
  context.input = std::make_shared<InputData>(std::move(input));
  std::string text;
  for (int k = 0; k < 20; ++k) text += "a|body::big| ";
  for (auto _ : state) {
    auto out = run(evaluate_template(text, context));
    benchmark::DoNotOptimize(out);
  }
  // Counts the written values only: 20 << 20 = 20,971,520 bytes a pass, without the 20 separating
  // spaces.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (20 << 20));
}
BENCHMARK(large_value);

void json_field_typed(benchmark::State& state) {
  const InterpolationContext context = make_context();
  for (auto _ : state) {
    // Made anew on each pass, so no pass can start from the outcome of the one before; its
    // construction is part of the measured time.
    boost::json::value field("a|FetchUser::roles|");
    auto out = run(interpolate_json_field(field, context));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(json_field_typed);

void action_walk(benchmark::State& state) {
  const InterpolationContext context = make_context();
  corvane::config::Action action;
  action.name = "notify a|body::customer.id|";
  action.url = "https://example.com/users/a|body::customer.id|";
  action.query = "select * from orders where id = a|FetchUser::count|";
  // Text in place of a number: the reference points at the numeric `count`, 42.
  action.timeout = boost::json::value("a|FetchUser::count|");
  action.needs_interpolation = true;
  auto shared = std::make_shared<const corvane::config::Action>(action);
  for (auto _ : state) {
    auto out = run(interpolate_action(shared, context, false));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(action_walk);

// The filter is handed over as text on every pass, so any reuse of a compiled filter has to happen
// inside `run_jq`.
void jq_filter(benchmark::State& state, const char* filter) {
  const boost::json::value input = boost::json::parse(
      R"({"users":[{"name":"a","age":31,"tags":["x","y"]},{"name":"b","age":17,"tags":[]},)"
      R"({"name":"c","age":45,"tags":["z"]}],"meta":{"page":1}})");
  for (auto _ : state) {
    auto out = corvane::jq::run_jq(filter, input);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK_CAPTURE(jq_filter, path, ".users[0].name");
// Ages 31 and 45 pass, 17 does not: ["a","c"].
BENCHMARK_CAPTURE(jq_filter, select_map, "[.users[] | select(.age > 18) | .name]");
// 0 + 31 + 17 + 45 = 93.
BENCHMARK_CAPTURE(jq_filter, reduce, "reduce .users[] as $u (0; . + $u.age)");
BENCHMARK_CAPTURE(jq_filter, regex, "[.users[].name | test(\"^[ab]$\")]");
// Groups come out ordered by key, false before true: one user, then two, hence [1,2].
BENCHMARK_CAPTURE(jq_filter, group_by, ".users | group_by(.age > 18) | map(length)");

}  // namespace

BENCHMARK_MAIN();
