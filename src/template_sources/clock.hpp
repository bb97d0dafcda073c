#pragma once
// The clock the template sources read "now" from; tests fix it, the process uses the system clock.

#include <chrono>
#include <functional>

namespace corvane::template_sources {

using SystemClock = std::function<std::chrono::system_clock::time_point()>;

}  // namespace corvane::template_sources
