#pragma once
// What the login checks remember of each network's logins lately, by which a network's next login
// is ranked among the logins waiting for a check. A network whose logins were admitted ranks
// ahead of one the node knows nothing of, which ranks ahead of one whose logins were refused: a
// stream of wrong passwords from ever new addresses, each with nothing held against it, never
// stands in front of a network whose logins pass. Among networks the node knows nothing of, one
// whose login was answered busy keeps the place in line its first unanswered login took, so that
// its next login is not sent behind the newcomers that came meanwhile. The place serves that next
// login only: a network whose login asked with the place kept and was answered busy too asks
// again and again, and ranks behind every network the node knows nothing of, behind them too
// when its logins pass, until one of its logins is checked (or the place ages out); so a flood
// that asks again at once, from fixed addresses or from addresses with a login admitted once,
// never holds the places in front of a new client's login.
//
// A login answered busy was never checked: it is neither admitted nor refused. An admitted login
// leaves the refusals counted: both counts fade with time instead, each halved for every
// half-life that passes, so that old refusals and old admissions alike are forgotten. The record
// is bounded: the networks with admitted logins and the others are each remembered up to a
// number, the one used longest ago forgotten first, so that networks refused by the thousand
// never push a network whose logins pass out of the record.
//
// Not thread-safe: its owner locks around it. Times are given, so that a test can move them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/lru_map.hpp"

namespace corvane::mqtt {

struct LoginHistoryBounds {
  std::size_t networks = 65'536;  // remembered with admitted logins, and as many others
  std::chrono::steady_clock::duration refused_half_life = std::chrono::minutes(15);
  std::chrono::steady_clock::duration admitted_half_life = std::chrono::hours(24);
  // How long a login answered busy keeps its network's place in line (and how long a network that
  // asked again and again ranks so).
  std::chrono::steady_clock::duration place_kept = std::chrono::minutes(15);
};

class LoginHistory {
 public:
  using Clock = std::chrono::steady_clock;
  using Bounds = LoginHistoryBounds;

  enum class Standing { Passes, Unknown, Refused };

  struct Record {
    std::uint64_t admitted = 0;
    std::uint64_t refused = 0;
    // When the login answered busy that keeps the network's place asked, if one does.
    std::optional<Clock::time_point> waiting_since;
    // A login that asked with that place kept was answered busy too.
    bool asks_again = false;
    // Passes: more logins admitted than refused; Refused: at least as many refused, and some;
    // Unknown: neither.
    Standing standing() const;
  };

  explicit LoginHistory(Bounds bounds = {}, Clock::time_point start = Clock::now());

  // What is remembered of `network` at `now`, faded.
  Record record_of(const std::string& network, Clock::time_point now);

  // The rank of a login of `network` asking at `now` among the waiting ones, the lowest first:
  // networks that pass, the fewer refusals first; those the node knows nothing of, the earlier
  // asking first (the place a busy answer kept, or `now`); those that ask again and again (that
  // pass first), the earlier place first; those that were refused, the fewer refusals first.
  std::uint64_t rank(const std::string& network, Clock::time_point now);

  // A login of `network` checked at `now`.
  void admitted(const std::string& network, Clock::time_point now);
  void refused(const std::string& network, Clock::time_point now);
  // A login of `network` that asked at `asked` was answered busy unchecked at `now`: the network
  // keeps the place of its first such login for its next login, until one is checked; when that
  // next one (a login that asked after the first busy answer) is answered busy too, the network
  // asks again and again.
  void answered_busy(const std::string& network, Clock::time_point asked, Clock::time_point now);

 private:
  // A count halved for every half-life since `since`.
  struct Count {
    std::uint64_t n = 0;
    Clock::time_point since;
    void fade(Clock::time_point now, Clock::duration half_life);
  };
  struct Other {
    Count refused;
    std::optional<Clock::time_point> waiting_since;
    std::optional<Clock::time_point> kept_since;  // the busy answer that kept the place
    bool again = false;
    // A login was checked: no place is kept any more.
    void checked() {
      waiting_since.reset();
      kept_since.reset();
      again = false;
    }
  };

  Bounds bounds_;
  Clock::time_point start_;
  core::LruMap<Count> admitted_;
  core::LruMap<Other> others_;
};

}  // namespace corvane::mqtt
