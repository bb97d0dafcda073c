/*
 * Turns a network's recent login results into one number that sorts waiting logins, lowest first.
 * Two maps hold the state, one for admissions and one for refusals and kept places; admitted,
 * refused and answered_busy write them. rank reads them through record_of, which fades counts and
 * erases spent entries as it goes, so even a read changes the maps.
 */
#include "mqtt/login_history.hpp"

#include <algorithm>

namespace corvane::mqtt {

namespace {

// Where a login waits among the others, the first first: its tier in the top bits of its rank,
// what orders within the tier below them.
enum class Tier : std::uint64_t { Passes, Unknown, PassesAskingAgain, UnknownAskingAgain, Refused };
constexpr unsigned kTierShift = 60;
constexpr std::uint64_t kWithin = (std::uint64_t{1} << kTierShift) - 1;

// Caps the lower part at 60 bits so that a huge count cannot spill into the tier bits and move a
// login to another tier. Three refusals in the Refused tier give (4 << 60) | 3.
std::uint64_t ranked(Tier tier, std::uint64_t within) {
  return (static_cast<std::uint64_t>(tier) << kTierShift) | std::min(within, kWithin);
}

}  // namespace

LoginHistory::Standing LoginHistory::Record::standing() const {
  if (admitted > refused) return Standing::Passes;
  return refused > 0 ? Standing::Refused : Standing::Unknown;
}

void LoginHistory::Count::fade(Clock::time_point now, Clock::duration half_life) {
  if (n == 0 || now <= since || half_life <= Clock::duration::zero()) return;
  const auto halvings = (now - since) / half_life;
  // Shifting a 64-bit value by 64 or more is undefined, so that case is set to zero directly.
  n = halvings >= 64 ? 0 : n >> halvings;
  // Moves on by whole half-lives only, so the remainder counts towards the next one. With n = 5, a
  // 15-minute half-life and 40 minutes gone, n becomes 1, since moves 30 minutes, and 10 minutes
  // carry over.
  since += halvings * half_life;
}

LoginHistory::LoginHistory(Bounds bounds, Clock::time_point start)
    : bounds_(bounds), start_(start), admitted_(bounds.networks), others_(bounds.networks) {}

LoginHistory::Record LoginHistory::record_of(const std::string& network, Clock::time_point now) {
  Record record;
  if (auto* admitted = admitted_.find(network)) {
    admitted->fade(now, bounds_.admitted_half_life);
    record.admitted = admitted->n;
    if (record.admitted == 0) admitted_.erase(network);
  }
  if (auto* other = others_.find(network)) {
    other->refused.fade(now, bounds_.refused_half_life);
    if (other->waiting_since && now - *other->waiting_since >= bounds_.place_kept) {
      other->checked();
    }
    record.refused = other->refused.n;
    record.waiting_since = other->waiting_since;
    record.asks_again = other->again;
    if (record.refused == 0 && !record.waiting_since) others_.erase(network);
  }
  return record;
}

std::uint64_t LoginHistory::rank(const std::string& network, Clock::time_point now) {
  const Record record = record_of(network, now);
  const Standing standing = record.standing();
  const auto place = [&] {
    // Times before start_ are raised to it, because a negative difference would turn into a huge
    // unsigned number and sort last in its tier.
    const auto asked = std::max(record.waiting_since.value_or(now), start_) - start_;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(asked).count();
    return static_cast<std::uint64_t>(ms);
  };
  if (standing == Standing::Refused) return ranked(Tier::Refused, record.refused);
  if (record.asks_again) {
    return ranked(standing == Standing::Passes ? Tier::PassesAskingAgain : Tier::UnknownAskingAgain,
                  place());
  }
  if (standing == Standing::Passes) return ranked(Tier::Passes, record.refused);
  return ranked(Tier::Unknown, place());
}

void LoginHistory::admitted(const std::string& network, Clock::time_point now) {
  if (auto* admitted = admitted_.find(network)) {
    admitted->fade(now, bounds_.admitted_half_life);
    // fade leaves since alone once n is zero, so it must restart here or the new admission would
    // be halved for time that passed before it.
    if (admitted->n == 0) admitted->since = now;
    ++admitted->n;
  } else {
    admitted_.insert(network, Count{1, now});
  }
  // Checked: no place in line is kept for it any more; its refusals stay.
  if (auto* other = others_.find(network)) {
    other->checked();
    if (other->refused.n == 0) others_.erase(network);
  }
}

void LoginHistory::refused(const std::string& network, Clock::time_point now) {
  if (auto* other = others_.find(network)) {
    other->refused.fade(now, bounds_.refused_half_life);
    if (other->refused.n == 0) other->refused.since = now;
    ++other->refused.n;
    other->checked();
    return;
  }
  others_.insert(network, Other{Count{1, now}});
}

void LoginHistory::answered_busy(const std::string& network, Clock::time_point asked,
                                 Clock::time_point now) {
  auto* other = others_.find(network);
  if (!other) {
    others_.insert(network, Other{Count{0, now}, asked, now});
    return;
  }
  // An aged-out place is replaced as a whole, flag included. If two logins ask at 10 and 11 and
  // both are answered busy at 12, the place stays at 10 and the second sets no flag; one asking at
  // 13 and answered busy does.
  if (!other->waiting_since || now - *other->waiting_since >= bounds_.place_kept) {
    other->checked();
    other->waiting_since = asked;
    other->kept_since = now;
    return;
  }
  // A login that asked with the place kept, answered busy too; one that asked before the busy
  // answer that kept it waited beside that login and is no new ask.
  if (other->kept_since && asked >= *other->kept_since) other->again = true;
}

}  // namespace corvane::mqtt
