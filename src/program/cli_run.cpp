#include "program/cli_run.hpp"

#include <array>
#include <utility>

namespace corvane::program {

std::string_view latency_bin(std::uint64_t ms) {
  static constexpr std::array<std::pair<std::uint64_t, std::string_view>, 9> kBins{{
      {100, "ms_bin_100"},
      {500, "ms_bin_500"},
      {1000, "ms_bin_1000"},
      {2500, "ms_bin_2500"},
      {5000, "ms_bin_5000"},
      {10000, "ms_bin_10000"},
      {20000, "ms_bin_20000"},
      {30000, "ms_bin_30000"},
      {45000, "ms_bin_45000"},
  }};
  for (const auto& [bound, name] : kBins) {
    if (ms < bound) return name;
  }
  return "ms_bin_inf";
}

std::uint64_t elapsed_ms(std::int64_t start_ns, std::int64_t end_ns) {
  if (end_ns <= start_ns) return 0;
  return static_cast<std::uint64_t>(end_ns - start_ns) / 1'000'000;
}

}  // namespace corvane::program
