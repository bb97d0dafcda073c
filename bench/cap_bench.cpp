// A newcomer at the connection cap of 12,000 open connections against one below it: what the
// accept loop decides for it (ConnectionShares' count, and at the cap make_room_at_the_cap, as
// ConnectionSlot::take does), with the connections held by four client networks of 3,000 each.
// The argument says how they hold their places: 0 waiting for a request, 1 reading bodies faster
// than the minimum rate (which keep their places by the grace), 2 idle WebSockets. Below the cap
// the newcomer is counted and let in; at the cap one of a fifth network (under the even share)
// takes the place of the longest-held of the networks over it; one of the first network (at its
// even share) takes one of its own by the grace, or, its bodies all fast, is refused. Each
// iteration's newcomer leaves again; the connection that gave way stays ended, so the runs are
// held to 2,000 iterations, a sixth of the connections.

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "http_server/connection_deadlines.hpp"
#include "http_server/connection_shares.hpp"
#include "http_server/giving_way_order.hpp"
#include "http_server/idle_upgrades.hpp"

namespace {

using namespace corvane::http_server;
using namespace std::chrono_literals;

constexpr std::size_t kOpen = 12'000;
constexpr int kNetworks = 4;
constexpr auto kGrace = 1ms;

// The open connections, on no socket (-1: giving way shuts down nothing).
struct Population {
  enum Kind { kWaiting, kFastBodies, kIdle };
  struct Held {
    std::string address;
    std::unique_ptr<ConnectionDeadlines::Watch> watch;
    std::shared_ptr<IdleUpgrades::Entry> entry;
  };

  explicit Population(Kind k) : kind(k) {
    order.set_min_rate(500);
    for (std::size_t i = 0; i < kOpen; ++i) {
      held.push_back(open("10.0.0." + std::to_string(i % kNetworks + 1)));
    }
    // Past the grace, so that only the rate keeps the bodies' places.
    std::this_thread::sleep_for(20ms);
  }
  ~Population() {
    for (auto& h : held) close(h);
  }
  Held open(std::string address) {
    Held h{address, nullptr, nullptr};
    const auto share = shares.count(address).share;
    if (kind == kIdle) {
      h.entry = idle.enlist(share, [] {});
      idle.idle(*h.entry);
      return h;
    }
    h.watch = std::make_unique<ConnectionDeadlines::Watch>(deadlines, -1, order);
    h.watch->counts_in(share);
    if (kind == kFastBodies) {
      h.watch->reading();
      h.watch->claim_busy();
      h.watch->body_progress(std::uint64_t{1} << 30);
    }
    return h;
  }
  void close(Held& h) {
    if (h.watch) h.watch->release();
    h.watch.reset();
    h.entry.reset();
    shares.uncount(h.address);
  }

  Kind kind;
  GivingWayOrder order;
  ConnectionShares shares{&order};
  ConnectionDeadlines deadlines;
  IdleUpgrades idle{order};
  std::vector<Held> held;
};

void newcomer(benchmark::State& state, bool at_cap, const std::string& from) {
  Population p(static_cast<Population::Kind>(state.range(0)));
  std::size_t gave = 0;
  for (auto _ : state) {
    auto h = p.open(from);
    bool room = true;
    if (at_cap) {
      room = make_room_at_the_cap(p.shares, p.order, from, p.shares.held_by(from).share, false,
                                  kOpen, kGrace, true);
      gave += room ? 1 : 0;
    }
    p.close(h);
    benchmark::DoNotOptimize(room);
  }
  state.counters["gave_way"] = static_cast<double>(gave) / static_cast<double>(state.iterations());
}

void BM_NewcomerBelowTheCap(benchmark::State& state) { newcomer(state, false, "10.0.1.1"); }
void BM_NewcomerAtTheCap(benchmark::State& state) { newcomer(state, true, "10.0.1.1"); }
void BM_OwnNewcomerAtTheCap(benchmark::State& state) { newcomer(state, true, "10.0.0.1"); }

}  // namespace

BENCHMARK(BM_NewcomerBelowTheCap)->DenseRange(0, 2)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NewcomerAtTheCap)->DenseRange(0, 2)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OwnNewcomerAtTheCap)->DenseRange(0, 2)->Iterations(2000)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
