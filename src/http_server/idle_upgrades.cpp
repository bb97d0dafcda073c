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

bool IdleUpgrades::give_way(Clock::time_point now, std::chrono::milliseconds grace,
                            std::optional<std::uint64_t> share) {
  std::function<void()> end;
  {
    std::lock_guard lock(state_->mutex);
    auto picked = state_->listed.end();
    for (auto it = state_->listed.begin(); it != state_->listed.end(); ++it) {
      if (it->idle_since == Clock::time_point{} || !it->end) continue;
      if (now - it->idle_since <= grace) continue;
      if (share && it->share != *share) continue;
      if (picked == state_->listed.end() || it->idle_since < picked->idle_since) picked = it;
    }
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
