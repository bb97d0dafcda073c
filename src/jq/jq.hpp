#pragma once
// The one entry for jq filters: a filter text over one JSON value gives one JSON value (the only
// output, or an array of all outputs) or an error text.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

namespace corvane::jq {

// Integers keep their 64-bit value, objects their member order; NaN and the infinities (nan,
// infinite) come out as null. A run has a step budget: a filter that does not end fails with
// "jq error: filter exceeded its step budget".
std::expected<boost::json::value, std::string> run_jq(std::string_view filter,
                                                      const boost::json::value& input);

// The same over a JSON document given as text ("Failed to parse jq input: ..." when it is not).
std::expected<boost::json::value, std::string> run_jq_on_text(std::string_view filter,
                                                              std::string_view input);

struct CompiledFilter;

// While it lives, jq's `now` on this thread reads the given clock instead of the system clock.
// For synchronous stretches only: a resolution installs its clock around the reads it makes.
class ScopedJqClock {
 public:
  explicit ScopedJqClock(const std::function<std::chrono::system_clock::time_point()>* clock);
  ~ScopedJqClock();
  ScopedJqClock(const ScopedJqClock&) = delete;
  ScopedJqClock& operator=(const ScopedJqClock&) = delete;

 private:
  const std::function<std::chrono::system_clock::time_point()>* previous_;
};

// A compiled filter from the process-wide cache (at most 4,096 texts; failures are not kept):
// "jq parse error: ..." or "jq compile error: ..." when the text is not a filter.
std::expected<std::shared_ptr<const CompiledFilter>, std::string> compile_jq_filter(
    std::string_view filter);

}  // namespace corvane::jq
