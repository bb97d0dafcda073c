#pragma once
// The template evaluator: finds the "a|...|" markers of a text pass by pass, resolves each through
// the reference sources and the pipeline filters, and substitutes the values, until a pass
// changes nothing.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/resolution/required_setting.hpp"
#include "templates/provenance.hpp"
#include "templates/run_data.hpp"
#include "templates/template_value.hpp"
#include "templates/unread_sources.hpp"

namespace corvane::config {
struct GlobalConfig;
struct HiddenValue;
struct IntegrationConfig;
struct Interface;
}  // namespace corvane::config

namespace corvane::templates {

struct InterpolationContext;

// What one resolution may spend, across every level of nesting (nested markers, templates
// evaluated with parameters, `path` steps): markers taken from the passes (each occurrence counts)
// and filter steps, and bytes of text built (every text a pass builds, and every text a filter
// step gives). Texts from templates and variables may hold further
// markers, so a few short ones can multiply; past either limit the resolution fails with a
// message that names the setting.
struct ResolutionLimits {
  std::uint64_t steps = 100'000;                 // CORVANE__TEMPLATE_MAX_STEPS
  std::uint64_t bytes = std::uint64_t{256} << 20;  // CORVANE__TEMPLATE_MAX_BYTES
};

// The limits from the settings, read once per process; values that are not plain positive
// decimals keep the defaults.
const ResolutionLimits& resolution_limits();

// The account of one resolution. A long one also hands its thread to other work now and then.
class ResolutionBudget {
 public:
  explicit ResolutionBudget(ResolutionLimits limits = resolution_limits()) : limits_(limits) {}

  // Nothing while within the limits, else the message of the limit passed.
  std::optional<std::string> spend_steps(std::uint64_t steps);
  std::optional<std::string> spend_bytes(std::uint64_t bytes);
  // The bytes that may still be built, for a step that checks as it builds; and the message of
  // the byte limit.
  std::uint64_t bytes_left() const { return bytes_ >= limits_.bytes ? 0 : limits_.bytes - bytes_; }
  std::string bytes_message() const;
  // Whether enough was spent since it last said so that the resolution should let others run.
  bool time_to_yield();

  // Evaluations open at once, counted across every way one starts another (nested markers,
  // templates evaluated before they are substituted, `path` steps): false when one more would
  // nest deeper than the depth limit allows, which then fails like a nested marker does.
  bool enter_evaluation();
  void leave_evaluation() { --open_evaluations_; }

 private:
  ResolutionLimits limits_;
  std::uint32_t open_evaluations_ = 0;
  std::uint64_t steps_ = 0;
  std::uint64_t bytes_ = 0;
  std::uint64_t since_yield_ = 0;
};

template <class T>
using Resolution = boost::asio::awaitable<std::expected<T, Messages>>;

// Resolves one reference content (without "a|" and "|") to a text. An empty message list means
// the reference names nothing; the engine then substitutes "null" and warns. The context outlives
// the operation; the reference is the resolver's own copy.
class ReferenceSources {
 public:
  virtual ~ReferenceSources() = default;
  virtual Resolution<std::string> resolve_variable(std::string reference,
                                                   const InterpolationContext& context) const = 0;
};

// The current time as every time-reading source and filter of a resolution sees it.
using Clock = std::function<std::chrono::system_clock::time_point()>;

// The global settings of the run's configuration; the lock may hold no block.
using SharedGlobal = std::shared_ptr<const Locked<std::shared_ptr<const config::GlobalConfig>>>;

// What every resolution reads. Shared members are only read; the global settings are read under
// the read side of their lock, one short read at a time.
struct InterpolationContext {
  std::string environment;
  std::optional<std::vector<std::string>> params;
  std::shared_ptr<const config::Interface> interface;
  std::shared_ptr<const ActionResults> results;
  SharedGlobal global;
  std::shared_ptr<const config::IntegrationConfig> config;
  SharedInput input;
  // The resolver of references; request values and action results only when none is set.
  const ReferenceSources* sources = nullptr;
  // The date, time and text filters.
  const ExtraFilters* filters = nullptr;
  // Empty: the system clock.
  Clock clock;
  // The budget the resolutions under this context spend, one at a time; none: each evaluation
  // keeps its own. Evaluations started from within one (template bodies with parameters, `path`
  // steps) share it.
  ResolutionBudget* budget = nullptr;
  // Whether `a|uuid|` makes a time-ordered (version 7) UUID rather than a random one: in
  // post-transforms, whose added identifiers the fast path makes time-ordered too.
  bool time_ordered_ids = false;
  // Where the resolutions note each confidential value they put into a text (a variable, a
  // secret, the environment, a hosted variable, a template without markers...) beside the marker
  // that read it, for a caller whose messages quote the resolved text; none: nothing is noted.
  // The vector outlives the resolutions.
  std::vector<config::HiddenValue>* hidden = nullptr;
  // Set while a check's settings are resolved: `raw_body` there is the body's bytes as they
  // came, which a signature is made over, not its text.
  bool body_bytes = false;
  // Set while a required setting is resolved (where to connect, what is sent or written, a key
  // that verifies): a marker there that resolves to nothing, or to null, fails the setting, named
  // so, instead of standing as "null" (`unresolved_required_marker`). Its name points at text
  // that outlives the resolution.
  config::RequiredSetting required;
  // Where a trusted source the resolution could not read is noted for the run; none: the
  // resolution fails all the same.
  SharedUnread unread;

  std::chrono::system_clock::time_point now() const {
    return clock ? clock() : std::chrono::system_clock::now();
  }
};

// The value a request or action reference names in the run input or the results.
std::optional<boost::json::value> read_run_value(std::string_view body,
                                                 const InterpolationContext& context);

// Request values and action results with their escaping mode: the part of the reference resolver
// that needs nothing but the run data.
std::expected<std::string, Messages> resolve_run_reference(std::string_view reference,
                                                           const InterpolationContext& context);

inline constexpr std::uint32_t max_interpolation_depth = 5000;
inline constexpr std::int32_t max_interpolation_passes = 10000;

// The final text, or the messages of the pass that failed. The context must outlive the
// operation. Bounded by the context's budget, or by a budget of its own under resolution_limits().
Resolution<std::string> evaluate_template(std::string text, const InterpolationContext& context);

// The pass loop; its result still holds data-protected openers ("a" + U+E001) and the marks of
// run data, so that a text built from it keeps them (template bodies and parameters). Filters that
// evaluate a template of their own continue at depth + 1, so no chain of them recurses without
// bound.
Resolution<std::string> interpolate_template(std::string text, const InterpolationContext& context,
                                             std::uint32_t depth);

// Every "a|" in a text held as "a" + U+E001, so that no later pass reads it as a marker (the
// `raw` step); and the final text with those openers given back and the marks of run data
// (provenance.hpp) taken off.
std::string protect_openers(std::string_view text);
std::string restore_openers(std::string text);

// An escaping function written around a marker in the text: json_esc(a|x|).
struct EscapeWrapper {
  std::string mode;
  std::string call;  // mode + "(" + marker + ")"
};

// Every occurrence of the marker (or of the wrapped call, its value escaped) replaced by value.
std::string replace_marker(std::string_view text, std::string_view marker,
                           const std::optional<EscapeWrapper>& wrapper, std::string_view value);

}  // namespace corvane::templates
