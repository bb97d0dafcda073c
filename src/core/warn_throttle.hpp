#pragma once
// Lets a repeating warning through once per period, with the number of occurrences it stands for:
// a listener refusing connections by the thousand logs one line every ten seconds. Not
// thread-safe; each accept loop keeps its own.

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

namespace corvane::core {

class WarnThrottle {
 public:
  // The occurrences since the last line let through (this one included) when this one is to be
  // logged; nothing when it is to be left out.
  std::optional<std::uint64_t> note() {
    ++count_;
    auto now = std::chrono::steady_clock::now();
    if (last_ && now - *last_ < kPeriod) return std::nullopt;
    last_ = now;
    return std::exchange(count_, 0);
  }

 private:
  static constexpr std::chrono::seconds kPeriod{10};
  std::optional<std::chrono::steady_clock::time_point> last_;
  std::uint64_t count_ = 0;
};

}  // namespace corvane::core
