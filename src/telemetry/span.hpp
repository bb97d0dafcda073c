#pragma once
// A span handle. Copies refer to the same span; a span that is not recorded (no provider, not
// sampled, or the provider is shut down) still carries its context for propagation and ignores
// everything else. Every member may be called from any thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "telemetry/span_data.hpp"

namespace corvane::telemetry {

namespace detail {
struct SpanState;
}

class Span {
 public:
  Span() = default;  // no context, not recorded
  explicit Span(SpanContext context) : context_(std::move(context)) {}
  Span(SpanContext context, std::shared_ptr<detail::SpanState> state)
      : context_(std::move(context)), state_(std::move(state)) {}

  const SpanContext& context() const { return context_; }
  // Whether changes are recorded (false once ended).
  bool recording() const;

  // A key set twice keeps the last value; beyond the attribute limit new keys are dropped.
  void set_attribute(std::string_view key, AttributeValue value);
  void set_attribute(std::string_view key, std::string_view value) {
    set_attribute(key, AttributeValue(std::string(value)));
  }
  void set_attribute(std::string_view key, const char* value) {
    set_attribute(key, AttributeValue(std::string(value)));
  }
  void add_event(std::string_view name, std::vector<Attribute> attributes = {});
  void add_link(const SpanContext& context, std::vector<Attribute> attributes = {});
  // Ok is final; Unset never replaces a status; the description is kept for Error only.
  void set_status(StatusCode code, std::string_view description = {});
  // Records the end time and hands the span to export; later calls do nothing.
  void end();

 private:
  SpanContext context_;
  std::shared_ptr<detail::SpanState> state_;
};

inline constexpr std::string_view kDefaultScope = "corvane";

struct StartOptions {
  SpanKind kind = SpanKind::Internal;
  // The parent: when unset, the current span of the thread, unless `root` is set.
  std::optional<SpanContext> parent;
  bool root = false;
  std::vector<Attribute> attributes;
  std::vector<SpanLink> links;
  std::string scope = std::string(kDefaultScope);  // the instrumentation scope
};

}  // namespace corvane::telemetry
