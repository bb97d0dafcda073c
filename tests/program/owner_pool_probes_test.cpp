// The probes of the pools, permits and queues a managed node shares between organizations (rows
// of "Shared structures" in docs/architecture.md, walked by owner_shares_test.cpp): organization
// A keeps its part of the structure full within its own rights, and organization B's work still
// gets its turn, while A's is still there.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "core/uuid.hpp"
#include "owner_nodes.hpp"
#include "owner_shares.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

// The node's CPU pool permits, as the node reckons them on this machine.
int cpu_permits() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency() / 2)); }

}  // namespace

// A's code actions keep every CPU permit busy and queue three rounds more; B's compression,
// which needs a permit too, runs as soon as one comes free instead of after A's queue.
CORVANE_OWNER_SHARE_PROBE(cpu_pool_permits, "CPU pool permits") {
  TwoOrganizations n;
  if (!n.prepare()) return;
  const bj::object spin{
      {"name", "Spin"},
      {"code",
       {{"source", "const end = Date.now() + 2000; while (Date.now() < end) {} return 'spun';"},
        {"timeout_ms", 60000}}}};
  n.deploy(configuration("scripts", {{"spin", posted("spin", {spin})}}), n.a.uuid);
  const bj::object packed{
      {"name", "Pack"},
      {"input", "a|body|"},
      {"post_transforms",
       bj::array{{{"compress", {{"value", "text"}, {"key", "packed"}, {"algorithm", "gzip"}}}}}}};
  n.deploy(configuration("packer", {{"pack", posted("pack", {packed})}}), n.b.uuid);
  if (!n.start()) return;

  const int permits = cpu_permits();
  std::atomic<int> a_answered{0};
  std::vector<std::thread> a_calls;
  for (int i = 0; i < 4 * permits; ++i) {
    a_calls.emplace_back([&] {
      (void)call("POST", "/" + n.a.uuid + "/production/spin", {}, "{}");
      ++a_answered;
    });
  }
  // A's calls reach the pool first; one that came late only makes this check weaker.
  std::this_thread::sleep_for(1s);
  const auto b = call("POST", "/" + n.b.uuid + "/production/pack", {},
                      text(bj::object{{"text", std::string(10'000, 'b')}}));
  const int before_b = a_answered.load();
  for (auto& t : a_calls) t.join();
  EXPECT_EQ(b.status, 200) << b.body;
  EXPECT_NE(b.body.find("packed"), std::string::npos) << b.body;
  // In arrival order B's job would have waited for all of A's: A's answers would all be in.
  EXPECT_LT(before_b, 2 * permits) << "B's job waited behind A's queue";
}

}  // namespace corvane::testing
