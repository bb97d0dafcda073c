// libFuzzer target for the trace-context headers: the first part of the input is a traceparent,
// the second a tracestate. A traceparent that reads writes back to a text that reads to the same
// context; a tracestate that reads is canonical (reading it again gives it back).

#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "telemetry/trace_context.hpp"

namespace tl = corvane::telemetry;
using corvane::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = corvane::fuzz::split_parts(corvane::fuzz::as_text(data, size), 2);
  if (auto context = tl::parse_traceparent(parts[0])) {
    const std::string written = tl::format_traceparent(*context);
    auto again = tl::parse_traceparent(written);
    check(again.has_value(), "written traceparent does not read", written);
    check(tl::format_traceparent(*again) == written, "traceparent round trip differs", written);
  }
  if (auto state = tl::parse_tracestate(parts[1])) {
    auto again = tl::parse_tracestate(*state);
    check(again.has_value() && *again == *state, "tracestate is not canonical", *state);
  }
  auto lookup = [&](std::string_view name) -> std::optional<std::string_view> {
    if (name == tl::kTraceparentHeader) return parts[0];
    if (name == tl::kTracestateHeader) return parts[1];
    return std::nullopt;
  };
  if (auto context = tl::extract_trace_context(lookup)) {
    std::string parent, state;
    tl::inject_trace_context(*context, [&](std::string_view name, std::string_view value) {
      if (name == tl::kTraceparentHeader) parent = value;
      if (name == tl::kTracestateHeader) state = value;
    });
    check(!parent.empty(), "extracted context is not injected");
  }
  return 0;
}
