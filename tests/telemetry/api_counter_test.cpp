#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <utility>

#include "telemetry/api_counter.hpp"

namespace {

using namespace corvane::telemetry;

TEST(LatencyBin, BoundsAreExclusive) {
  const std::pair<std::uint64_t, std::string_view> cases[] = {
      {0, "ms_bin_100"},        {99, "ms_bin_100"},       {100, "ms_bin_500"},
      {499, "ms_bin_500"},      {500, "ms_bin_1000"},     {2500, "ms_bin_5000"},
      {9999, "ms_bin_10000"},   {20000, "ms_bin_30000"},  {44999, "ms_bin_45000"},
      {45000, "ms_bin_inf"},    {UINT64_MAX, "ms_bin_inf"},
  };
  for (const auto& [ms, bin] : cases) EXPECT_EQ(latency_bin(ms), bin) << ms;
}

}  // namespace
