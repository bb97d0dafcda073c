#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <string>
#include <thread>
#include <vector>

#include "core/system_info.hpp"

namespace {

TEST(SystemInfo, HostNameIsTheSystemsAndFixedOnce) {
  std::array<char, 256> buf{};
  ASSERT_EQ(::gethostname(buf.data(), buf.size() - 1), 0);
  corvane::init_system_info();
  EXPECT_EQ(corvane::host_name(), std::string(buf.data()));

  // Every thread sees the one value computed first.
  const std::string* first = &corvane::host_name();
  std::vector<const std::string*> seen(8);
  std::vector<std::thread> threads;
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = &corvane::host_name(); });
  for (auto& t : threads) t.join();
  for (const auto* p : seen) EXPECT_EQ(p, first);
}

}  // namespace
