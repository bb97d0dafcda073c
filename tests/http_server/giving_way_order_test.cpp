// The order of the connections that may give way at the connection cap, against the rule it
// replaced: each newcomer at the cap used to walk every list of such connections (the waiting
// ones in the order they began to wait, then the idle WebSockets and the connections reading a
// request, newest first), and the first that came strictly before the best so far won: of the
// share holding the most, the one that had held its place longest. The order must pick what that
// walk picked. Each case drives an order and a plain model of the same connections through a
// generated run of what connections do (wait, read a head or a body, idle as a WebSocket, move to
// another share, end, move on just as they are picked) while their shares' counts change, and
// asks both, again and again, which one gives way by a generated rule.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http_server/giving_way_order.hpp"

namespace corvane::http_server {
namespace {

using namespace std::chrono_literals;
using Kind = GivingWayOrder::Kind;
using Rep = GivingWayOrder::Rep;
using Clock = GivingWayOrder::Clock;

constexpr std::uint64_t kMinRate = 500;
constexpr Rep kSecond = std::chrono::duration_cast<Clock::duration>(1s).count();
// The moment every choice is made at; every stamp is before it.
constexpr Rep kNow = 100'000 * kSecond;

// A connection as the order holds it: when it gives way, it says so (or, once, that it moved on).
class Probe : public GivingWayOrder::Holder {
 public:
  Probe(GivingWayOrder& order, int id, std::vector<int>& ended)
      : order_(order), id_(id), ended_(ended) {}
  ~Probe() override { order_.remove(*this); }
  bool moves_on = false;

 private:
  Ending give_way(Kind) override {
    if (std::exchange(moves_on, false)) return {};
    ended_.push_back(id_);
    return {true, {}};
  }
  GivingWayOrder& order_;
  int id_;
  std::vector<int>& ended_;
};

// The same connection as the walk saw it.
struct Modeled {
  Kind kind = Kind::none;
  std::uint64_t share = 0;
  Rep since = 0;
  std::uint64_t bytes = 0;
  std::uint64_t queued = 0;  // its place among the waiting, in the order they began to wait
  std::uint64_t added = 0;   // when it entered: the idle and reading lists met the newest first
  bool ended = false;
  bool gone = false;
  bool moves_on = false;
};

// The walk over the old lists, by `rule`, with each share's count: the one that gives way.
std::optional<int> walked(const std::vector<Modeled>& all, const std::map<std::uint64_t, std::size_t>& counts,
                          const GivingWay& rule) {
  const auto weight = [&](const Modeled& m) -> std::optional<std::size_t> {
    switch (rule.among) {
      case GivingWay::Among::everyone: return 1;
      case GivingWay::Among::one_share:
        if (m.share == rule.share) return 1;
        return std::nullopt;
      case GivingWay::Among::heavier: {
        const auto it = counts.find(m.share);
        const std::size_t held = it == counts.end() ? 0 : it->second;
        if (m.share == rule.share || m.share == 0 || held < rule.heavier_from) return std::nullopt;
        return held;
      }
    }
    return std::nullopt;
  };
  // The heavier shares gave way as the rule with no grace and no rate did.
  const bool heedless = rule.among == GivingWay::Among::heavier;
  const Rep grace =
      heedless ? 0 : std::chrono::duration_cast<Clock::duration>(rule.grace).count();
  const bool by_rate = !heedless && rule.by_rate;
  const auto eligible = [&](const Modeled& m) {
    if (m.kind == Kind::waiting) return true;
    if (kNow - m.since <= grace) return false;
    if (m.kind != Kind::body || !by_rate) return true;
    const double seconds = std::chrono::duration<double>(Clock::duration(kNow - m.since)).count();
    return static_cast<double>(m.bytes) / seconds < static_cast<double>(kMinRate);
  };
  std::vector<int> waiting, idle, reading;
  for (int i = 0; i < static_cast<int>(all.size()); ++i) {
    const Modeled& m = all[static_cast<std::size_t>(i)];
    if (m.gone || m.kind == Kind::none) continue;
    (m.kind == Kind::waiting ? waiting : m.kind == Kind::idle ? idle : reading).push_back(i);
  }
  std::sort(waiting.begin(), waiting.end(),
            [&](int a, int b) { return all[a].queued < all[b].queued; });
  for (auto* list : {&idle, &reading}) {
    std::sort(list->begin(), list->end(), [&](int a, int b) { return all[a].added > all[b].added; });
  }
  std::optional<int> best;
  std::size_t best_weight = 0;
  for (const auto* list : {&waiting, &idle, &reading}) {
    for (const int i : *list) {
      const Modeled& m = all[static_cast<std::size_t>(i)];
      const auto w = weight(m);
      if (!w || !eligible(m)) continue;
      if (!best || *w > best_weight || (*w == best_weight && m.since < all[*best].since)) {
        best = i;
        best_weight = *w;
      }
    }
  }
  return best;
}

struct Scenario {
  const char* name;
  int connections;  // entering in all
  int shares;       // the networks they count in (1..shares; 0: none yet)
  int steps;
  Rep tie_grid;     // stamps fall on multiples of it: the smaller the fewer ties
  int threads;      // entering from this many threads (shards), all at the start
};

// One generated run: the order and the model side by side.
class GeneratedRun {
 public:
  GeneratedRun(const Scenario& scenario, unsigned seed) : s_(scenario), random_(seed) {
    order_.set_min_rate(kMinRate);
    waiting_stamp_ = kNow - 40 * kSecond;
  }

  void drive() {
    if (s_.threads > 1) enter_from_threads();
    for (int step = 0; step < s_.steps; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      const int what = pick(100);
      if (s_.threads == 1 && what < 12 && static_cast<int>(model_.size()) < s_.connections) {
        enter();
      } else if (what < 30) {
        with_one([&](int i) { wait(i); });
      } else if (what < 50) {
        with_one([&](int i) { hold(i); });
      } else if (what < 58) {
        with_one([&](int i) { progress(i); });
      } else if (what < 66) {
        with_one([&](int i) { leave(i); });
      } else if (what < 71) {
        with_one([&](int i) { move(i); });
      } else if (what < 74) {
        with_one([&](int i) { remove(i); });
      } else if (what < 82) {
        count();
      } else {
        give_way();
      }
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
  int compared() const { return compared_; }

 private:
  int pick(int below) { return std::uniform_int_distribution<int>(0, below - 1)(random_); }
  std::uint64_t some_share() { return static_cast<std::uint64_t>(pick(s_.shares + 1)); }
  Rep stamp() {
    const Rep steps = 20 * kSecond / s_.tie_grid;
    return kNow - s_.tie_grid * (1 + std::uniform_int_distribution<Rep>(0, steps)(random_));
  }
  template <class F>
  void with_one(F f) {
    std::vector<int> live;
    for (int i = 0; i < static_cast<int>(model_.size()); ++i) {
      if (!model_[static_cast<std::size_t>(i)].gone) live.push_back(i);
    }
    if (!live.empty()) f(live[static_cast<std::size_t>(pick(static_cast<int>(live.size())))]);
  }

  void enter() {
    const int id = static_cast<int>(model_.size());
    probes_.push_back(std::make_unique<Probe>(order_, id, ended_));
    Modeled m;
    m.share = some_share();
    m.added = static_cast<std::uint64_t>(id);
    model_.push_back(m);
    order_.add(*probes_.back(), m.share);
  }
  // Every connection enters at the start, spread over threads of their own (one shard each).
  void enter_from_threads() {
    for (int i = 0; i < s_.connections; ++i) {
      probes_.push_back(std::make_unique<Probe>(order_, i, ended_));
      Modeled m;
      m.share = some_share();
      m.added = static_cast<std::uint64_t>(i);
      model_.push_back(m);
    }
    // One at a time, so that they enter in their ids' order, each from its thread.
    for (int i = 0; i < s_.connections; ++i) {
      std::thread([&, i] {
        order_.add(*probes_[static_cast<std::size_t>(i)], model_[static_cast<std::size_t>(i)].share);
      }).join();
    }
  }
  void wait(int i) {
    Modeled& m = model_[static_cast<std::size_t>(i)];
    // Waiting stamps rise as the coarse clock does, a third of them tied with the last (not across
    // threads, where a tie falls to the shards' numbers), all of them before now.
    const Rep step = 1 + std::uniform_int_distribution<Rep>(0, 30 * kSecond / s_.steps)(random_);
    waiting_stamp_ += s_.threads == 1 && pick(3) == 0 ? 0 : step;
    order_.wait(*probes_[static_cast<std::size_t>(i)], waiting_stamp_);
    if (m.ended || m.kind == Kind::waiting) return;
    m.kind = Kind::waiting;
    m.since = waiting_stamp_;
    m.queued = ++queued_;
  }
  void hold(int i) {
    Modeled& m = model_[static_cast<std::size_t>(i)];
    const Kind kinds[] = {Kind::idle, Kind::head, Kind::body};
    const Kind kind = kinds[pick(3)];
    const Rep since = stamp();
    // Bodies around the rate: some below it, some above.
    const double seconds = static_cast<double>(kNow - since) / static_cast<double>(kSecond);
    const auto bytes = static_cast<std::uint64_t>(seconds * kMinRate * (pick(200) / 100.0));
    order_.hold(*probes_[static_cast<std::size_t>(i)], kind, since, bytes);
    if (m.ended) return;
    m.kind = kind;
    m.since = since;
    m.bytes = bytes;
  }
  void progress(int i) {
    Modeled& m = model_[static_cast<std::size_t>(i)];
    const std::uint64_t bytes = m.bytes + static_cast<std::uint64_t>(pick(5000));
    order_.progress(*probes_[static_cast<std::size_t>(i)], bytes);
    if (m.kind == Kind::body) m.bytes = bytes;
  }
  void leave(int i) {
    Modeled& m = model_[static_cast<std::size_t>(i)];
    const Kind kinds[] = {Kind::waiting, Kind::idle, Kind::head, Kind::body};
    const Kind kind = kinds[pick(4)];
    order_.leave(*probes_[static_cast<std::size_t>(i)], kind);
    if (m.kind == kind) m.kind = Kind::none;
  }
  void move(int i) {
    const std::uint64_t share = some_share();
    order_.move(*probes_[static_cast<std::size_t>(i)], share);
    model_[static_cast<std::size_t>(i)].share = share;
  }
  void remove(int i) {
    probes_[static_cast<std::size_t>(i)].reset();
    model_[static_cast<std::size_t>(i)].gone = true;
  }
  void count() {
    const std::uint64_t share = 1 + static_cast<std::uint64_t>(pick(s_.shares));
    const auto connections = static_cast<std::size_t>(pick(12));
    order_.count(share, connections);
    counts_[share] = connections;
  }
  GivingWay some_rule() {
    GivingWay rule;
    switch (pick(3)) {
      case 0: rule.among = GivingWay::Among::everyone; break;
      case 1:
        rule.among = GivingWay::Among::one_share;
        rule.share = 1 + static_cast<std::uint64_t>(pick(s_.shares));
        break;
      default:
        rule.among = GivingWay::Among::heavier;
        rule.share = some_share();
        rule.heavier_from = 1 + static_cast<std::size_t>(pick(12));
        return rule;
    }
    const std::chrono::milliseconds graces[] = {0ms, 1ms, 5000ms, 15000ms};
    rule.grace = graces[pick(4)];
    rule.by_rate = pick(2) == 1;
    return rule;
  }
  void give_way() {
    // Now and then the one picked has just moved on: it leaves, and the next is looked for.
    with_one([&](int i) {
      if (pick(4) != 0) return;
      model_[static_cast<std::size_t>(i)].moves_on = true;
      probes_[static_cast<std::size_t>(i)]->moves_on = true;
    });
    const GivingWay rule = some_rule();
    std::optional<int> expected;
    while ((expected = walked(model_, counts_, rule))) {
      Modeled& m = model_[static_cast<std::size_t>(*expected)];
      m.kind = Kind::none;
      if (!std::exchange(m.moves_on, false)) {
        m.ended = true;
        break;
      }
    }
    ended_.clear();
    const bool gave = order_.give_way(Clock::time_point(Clock::duration(kNow)), rule);
    ++compared_;
    ASSERT_EQ(gave, expected.has_value())
        << "rule " << static_cast<int>(rule.among) << " share " << rule.share << " from "
        << rule.heavier_from << " grace " << rule.grace.count() << " rate " << rule.by_rate;
    if (!gave) return;
    ASSERT_EQ(ended_.size(), 1u);
    ASSERT_EQ(ended_.front(), *expected)
        << "rule " << static_cast<int>(rule.among) << " share " << rule.share << " from "
        << rule.heavier_from << " grace " << rule.grace.count() << " rate " << rule.by_rate;
  }

  const Scenario& s_;
  std::mt19937 random_;
  GivingWayOrder order_;
  std::vector<int> ended_;
  std::vector<std::unique_ptr<Probe>> probes_;
  std::vector<Modeled> model_;
  std::map<std::uint64_t, std::size_t> counts_;
  Rep waiting_stamp_ = 0;
  std::uint64_t queued_ = 0;
  int compared_ = 0;
};

TEST(GivingWayOrder, PicksWhatTheWalkOverEveryConnectionPicked) {
  const Rep coarse = std::chrono::duration_cast<Clock::duration>(4ms).count();
  const Scenario scenarios[] = {
      {"a few connections of one network", 8, 1, 400, coarse, 1},
      {"many networks, stamps apart", 300, 40, 3000, 1, 1},
      {"a few networks, many ties at the coarse clock", 300, 4, 3000, coarse, 1},
      {"one network holds most, ties of whole seconds", 200, 2, 3000, kSecond, 1},
      {"entered from many threads", 120, 6, 2000, 1, 12},
  };
  int compared = 0;
  for (const Scenario& scenario : scenarios) {
    for (unsigned seed = 1; seed <= 8; ++seed) {
      SCOPED_TRACE(std::string(scenario.name) + ", seed " + std::to_string(seed));
      GeneratedRun run(scenario, seed);
      run.drive();
      if (HasFatalFailure()) return;
      compared += run.compared();
    }
  }
  std::cout << compared << " choices compared\n";
}

}  // namespace
}  // namespace corvane::http_server
