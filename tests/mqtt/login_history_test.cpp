// What the login checks remember of a network's logins and how it ranks the network's next login:
// a network whose logins pass ahead of one the node knows nothing of, ahead of one whose logins
// were refused; a busy answer is no refusal and keeps the network's place in line for its next
// login, which answered busy too loses it; an admitted login leaves the refusals before it
// counted; both counts fade by half-lives; the record is bounded, and refused networks never push
// one whose logins pass out of it. Times are moved by hand.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "mqtt/login_history.hpp"

namespace corvane::mqtt {
namespace {

using namespace std::chrono_literals;
using Clock = LoginHistory::Clock;
using Standing = LoginHistory::Standing;

const Clock::time_point t0 = Clock::now();

// What was done to a network before it asks, at t0 and a second after each step.
struct Case {
  const char* label;
  std::function<void(LoginHistory&, const std::string&)> before;
  std::uint64_t admitted;
  std::uint64_t refused;
  Standing standing;
};

TEST(LoginHistory, AdmissionsLeaveRefusalsCountedAndBusyAnswersAreNoRefusals) {
  const auto admit = [](LoginHistory& h, const std::string& n) { h.admitted(n, t0); };
  const auto refuse = [](LoginHistory& h, const std::string& n) { h.refused(n, t0); };
  const auto busy = [](LoginHistory& h, const std::string& n) { h.answered_busy(n, t0, t0 + 2s); };
  const auto times = [](int count, std::function<void(LoginHistory&, const std::string&)> step) {
    return [count, step](LoginHistory& h, const std::string& n) {
      for (int i = 0; i < count; ++i) step(h, n);
    };
  };
  const auto then = [](std::function<void(LoginHistory&, const std::string&)> first,
                       std::function<void(LoginHistory&, const std::string&)> second) {
    return [first, second](LoginHistory& h, const std::string& n) {
      first(h, n);
      second(h, n);
    };
  };
  const Case cases[] = {
      {"nothing", [](LoginHistory&, const std::string&) {}, 0, 0, Standing::Unknown},
      {"admitted", admit, 1, 0, Standing::Passes},
      {"refused", refuse, 0, 1, Standing::Refused},
      {"refused twice, then admitted", then(times(2, refuse), admit), 1, 2, Standing::Refused},
      {"refused, then admitted twice", then(refuse, times(2, admit)), 2, 1, Standing::Passes},
      {"answered busy", busy, 0, 0, Standing::Unknown},
      {"admitted, then answered busy three times", then(admit, times(3, busy)), 1, 0,
       Standing::Passes},
      {"refused, then answered busy", then(refuse, busy), 0, 1, Standing::Refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    LoginHistory history({}, t0);
    c.before(history, "10.0.0.2");
    const auto record = history.record_of("10.0.0.2", t0 + 3s);
    EXPECT_EQ(record.admitted, c.admitted);
    EXPECT_EQ(record.refused, c.refused);
    EXPECT_EQ(record.standing(), c.standing);
  }
}

TEST(LoginHistory, RanksPassingThenUnknownThenRefusedAndKeepsABusyNetworksPlace) {
  LoginHistory history({}, t0);
  history.admitted("passes", t0);
  history.refused("passes, refused once", t0);
  history.admitted("passes, refused once", t0);
  history.admitted("passes, refused once", t0);
  history.refused("refused once", t0);
  history.refused("refused twice", t0);
  history.refused("refused twice", t0);
  history.refused("refused twice, admitted once", t0);
  history.refused("refused twice, admitted once", t0);
  history.admitted("refused twice, admitted once", t0);
  // Answered busy after waiting from t0 + 1 s; asking again at t0 + 10 s.
  history.answered_busy("busy", t0 + 1s, t0 + 3s);
  history.answered_busy("busy", t0 + 2s, t0 + 4s);  // waited beside it: the first place is kept
  const auto now = t0 + 10s;
  // In the order their logins go, each asking at `now` but the fresh one asking at t0 + 2 s.
  const std::vector<std::pair<std::string, Clock::time_point>> order = {
      {"passes", now},       {"passes, refused once", now},
      {"busy", now},         {"fresh, asked earlier", t0 + 2s},
      {"fresh", now},        {"refused once", now},
      {"refused twice", now}, {"refused twice, admitted once", now},
  };
  for (std::size_t i = 1; i < order.size(); ++i) {
    const auto& [before, before_at] = order[i - 1];
    const auto& [after, after_at] = order[i];
    EXPECT_LE(history.rank(before, before_at), history.rank(after, after_at))
        << before << " before " << after;
  }
  EXPECT_LT(history.rank("passes", now), history.rank("busy", now));
  EXPECT_LT(history.rank("busy", now), history.rank("fresh", now));
  EXPECT_LT(history.rank("fresh", now), history.rank("refused once", now));
  // A check ends the kept place: admitted, the network passes; refused, it ranks as refused.
  history.refused("busy", now);
  EXPECT_GT(history.rank("busy", now), history.rank("fresh", now));
}

// A network's place kept by a busy answer serves its next login only: that login answered busy
// too, the network asks again and again and ranks behind every network the node knows nothing
// of (one whose logins pass as well), ahead of those refused, until a login of it is checked or
// the place ages out. Before, a flood that asked again at once kept the place its first login
// took and stood in front of every new client's login until each of its addresses was checked.
TEST(LoginHistory, ANetworkThatAsksAgainAndAgainLosesItsPlace) {
  enum class Where { BeforeFresh, AsFresh, BehindFreshBeforeRefused };
  struct Step {
    enum Kind { Busy, Admitted, Refused } kind;
    Clock::duration asked;
    Clock::duration answered;
  };
  struct PlaceCase {
    const char* label;
    std::vector<Step> steps;
    Clock::duration asks_at;
    Where where;
  };
  const PlaceCase cases[] = {
      {"busy once, asking again", {{Step::Busy, 1s, 3s}}, 4s, Where::BeforeFresh},
      {"busy twice, the second beside the first",
       {{Step::Busy, 1s, 3s}, {Step::Busy, 2s, 4s}}, 5s, Where::BeforeFresh},
      {"busy, then its next login busy too", {{Step::Busy, 1s, 3s}, {Step::Busy, 3s, 5s}}, 6s,
       Where::BehindFreshBeforeRefused},
      {"admitted once, then busy twice asking again",
       {{Step::Admitted, 0s, 0s}, {Step::Busy, 1s, 3s}, {Step::Busy, 3s, 5s}}, 6s,
       Where::BehindFreshBeforeRefused},
      {"asking again and again, then admitted",
       {{Step::Busy, 1s, 3s}, {Step::Busy, 3s, 5s}, {Step::Admitted, 5s, 6s}}, 7s,
       Where::BeforeFresh},
      {"asking again and again, then refused",
       {{Step::Busy, 1s, 3s}, {Step::Busy, 3s, 5s}, {Step::Refused, 5s, 6s}}, 7s,
       Where::BehindFreshBeforeRefused},
      {"asking again and again, the place aged out",
       {{Step::Busy, 1s, 3s}, {Step::Busy, 3s, 5s}}, 16min, Where::AsFresh},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    LoginHistory history({}, t0);
    history.refused("refused twice", t0);
    history.refused("refused twice", t0);
    for (const auto& step : c.steps) {
      switch (step.kind) {
        case Step::Busy:
          history.answered_busy("asking", t0 + step.asked, t0 + step.answered);
          break;
        case Step::Admitted:
          history.admitted("asking", t0 + step.answered);
          break;
        case Step::Refused:
          history.refused("asking", t0 + step.answered);
          break;
      }
    }
    const auto now = t0 + c.asks_at;
    const auto rank = history.rank("asking", now);
    const auto fresh = history.rank("fresh", now);
    switch (c.where) {
      case Where::BeforeFresh:
        EXPECT_LT(rank, fresh);
        break;
      case Where::AsFresh:
        EXPECT_EQ(rank, fresh);
        break;
      case Where::BehindFreshBeforeRefused:
        EXPECT_GT(rank, fresh);
        EXPECT_LT(rank, history.rank("refused twice", now));
        break;
    }
  }
  // Of those asking again and again, a network whose logins pass goes first.
  LoginHistory history({}, t0);
  history.admitted("passes", t0);
  for (const char* network : {"passes", "unknown"}) {
    history.answered_busy(network, t0 + 1s, t0 + 3s);
    history.answered_busy(network, t0 + 3s, t0 + 5s);
  }
  EXPECT_LT(history.rank("passes", t0 + 6s), history.rank("unknown", t0 + 6s));
}

TEST(LoginHistory, CountsFadeByHalfLivesAndTheRecordIsBounded) {
  LoginHistory history({.networks = 4}, t0);
  for (int i = 0; i < 4; ++i) history.refused("refused", t0);
  for (int i = 0; i < 2; ++i) history.admitted("admitted", t0);
  history.answered_busy("busy", t0, t0);
  struct Step {
    Clock::duration after;
    std::uint64_t refused;
    std::uint64_t admitted;
    bool place_kept;
  };
  const Step steps[] = {
      {14min, 4, 2, true}, {15min, 2, 2, false}, {30min, 1, 2, false},
      {45min, 0, 2, false}, {24h, 0, 1, false}, {48h, 0, 0, false},
  };
  for (const auto& step : steps) {
    const auto now = t0 + step.after;
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::minutes>(step.after).count());
    EXPECT_EQ(history.record_of("refused", now).refused, step.refused);
    EXPECT_EQ(history.record_of("admitted", now).admitted, step.admitted);
    EXPECT_EQ(history.record_of("busy", now).waiting_since.has_value(), step.place_kept);
  }
  // A count that faded starts again from the refusal that comes.
  history.refused("refused", t0 + 48h);
  EXPECT_EQ(history.record_of("refused", t0 + 48h).refused, 1u);

  // Four networks of each kind at most, the one used longest ago forgotten first; refusals from
  // ever new networks never push a network whose logins pass out of the record.
  LoginHistory bounded({.networks = 4}, t0);
  bounded.admitted("passes", t0);
  for (int i = 0; i < 1000; ++i) bounded.refused("flood-" + std::to_string(i), t0);
  EXPECT_EQ(bounded.record_of("passes", t0).standing(), Standing::Passes);
  EXPECT_EQ(bounded.record_of("flood-999", t0).refused, 1u);
  EXPECT_EQ(bounded.record_of("flood-0", t0).refused, 0u);
}

}  // namespace
}  // namespace corvane::mqtt
