#include "http_server/idle_upgrades.hpp"

#include <utility>

namespace corvane::http_server {

// A taken-over connection's place in the order; giving way hands its `end` on, to be called once
// the order's lock is let go.
class IdleUpgrades::Entry : public GivingWayOrder::Holder {
 public:
  Entry(GivingWayOrder& places, std::uint64_t share, std::function<void()> end)
      : places_(places), end_(std::move(end)) {
    places_.add(*this, share);
  }
  ~Entry() override { places_.remove(*this); }
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;

 private:
  Ending give_way(GivingWayOrder::Kind) override {
    // Once: the connection ends with this call.
    if (!end_) return {};
    return {true, std::exchange(end_, nullptr)};
  }

  GivingWayOrder& places_;
  std::function<void()> end_;  // under the order's lock once listed
};

IdleUpgrades::IdleUpgrades(GivingWayOrder& places) : places_(places) {}

IdleUpgrades& IdleUpgrades::process() {
  // Never destroyed: taken-over connections may end while the process ends.
  static auto* upgrades = new IdleUpgrades();
  return *upgrades;
}

std::shared_ptr<IdleUpgrades::Entry> IdleUpgrades::enlist(std::uint64_t share,
                                                         std::function<void()> end) {
  return std::make_shared<Entry>(places_, share, std::move(end));
}

void IdleUpgrades::idle(Entry& entry) {
  places_.hold(entry, GivingWayOrder::Kind::idle, Clock::now().time_since_epoch().count());
}

void IdleUpgrades::active(Entry& entry) { places_.leave(entry, GivingWayOrder::Kind::idle); }

}  // namespace corvane::http_server
