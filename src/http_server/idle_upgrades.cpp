#include "http_server/idle_upgrades.hpp"

#include <list>
#include <mutex>
#include <utility>

namespace corvane::http_server {

struct IdleUpgrades::State {
  struct Listed {
    std::uint64_t share = 0;
    Clock::time_point idle_since{};  // epoch: active
    std::function<void()> end;
  };
  mutable std::mutex mutex;
  std::list<Listed> listed;
};

class IdleUpgrades::Entry {
 public:
  Entry(std::weak_ptr<State> state, std::list<State::Listed>::iterator at)
      : state_(std::move(state)), at_(at) {}
  ~Entry() {
    if (auto state = state_.lock()) {
      std::lock_guard lock(state->mutex);
      state->listed.erase(at_);
    }
  }
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;

  std::weak_ptr<State> state_;
  std::list<State::Listed>::iterator at_;
};

IdleUpgrades::IdleUpgrades() : state_(std::make_shared<State>()) {}
IdleUpgrades::~IdleUpgrades() = default;

IdleUpgrades& IdleUpgrades::process() {
  // Never destroyed: taken-over connections may end while the process ends.
  static auto* upgrades = new IdleUpgrades();
  return *upgrades;
}

std::shared_ptr<IdleUpgrades::Entry> IdleUpgrades::enlist(std::uint64_t share,
                                                         std::function<void()> end) {
  std::lock_guard lock(state_->mutex);
  state_->listed.push_front({share, {}, std::move(end)});
  return std::make_shared<Entry>(state_, state_->listed.begin());
}

void IdleUpgrades::idle(Entry& entry) {
  std::lock_guard lock(state_->mutex);
  entry.at_->idle_since = Clock::now();
}

void IdleUpgrades::active(Entry& entry) {
  std::lock_guard lock(state_->mutex);
  entry.at_->idle_since = {};
}

namespace {

// Under the state's lock: the connection to go first by `rule`, and how it stalls.
template <class List>
std::pair<typename List::iterator, std::optional<Stalled>> first_to_go(
    List& listed, IdleUpgrades::Clock::time_point now, const GivingWay& rule) {
  auto picked = listed.end();
  std::optional<Stalled> how;
  for (auto it = listed.begin(); it != listed.end(); ++it) {
    if (it->idle_since == IdleUpgrades::Clock::time_point{} || !it->end) continue;
    if (now - it->idle_since <= rule.grace) continue;
    const auto weight = rule.weight(it->share);
    if (!weight) continue;
    const Stalled candidate{*weight, it->idle_since.time_since_epoch().count()};
    if (!how || candidate.before(*how)) {
      picked = it;
      how = candidate;
    }
  }
  return {picked, how};
}

}  // namespace

std::optional<Stalled> IdleUpgrades::most_idle(Clock::time_point now, const GivingWay& rule) const {
  std::lock_guard lock(state_->mutex);
  return first_to_go(state_->listed, now, rule).second;
}

bool IdleUpgrades::give_way(Clock::time_point now, const GivingWay& rule) {
  std::function<void()> end;
  {
    std::lock_guard lock(state_->mutex);
    const auto picked = first_to_go(state_->listed, now, rule).first;
    if (picked == state_->listed.end()) return false;
    // Once: the connection ends with this call, and its entry leaves with its handle.
    end = std::exchange(picked->end, nullptr);
    picked->idle_since = {};
  }
  end();
  return true;
}

std::size_t IdleUpgrades::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->listed.size();
}

}  // namespace corvane::http_server
