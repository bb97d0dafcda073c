/*
 * Makes one-shot signals and delivers notifications by taking a snapshot under the lock and firing
 * it after the lock is released, so a callback may itself subscribe, reset or notify without
 * deadlock.
 */
#include "mqtt_proxy/signals.hpp"

#include <algorithm>

namespace corvane::mqtt_proxy {

OneShot make_one_shot() {
  auto signal = std::make_shared<realtime::CloseSignal>();
  return OneShot{OneShotSender(signal), signal};
}

SignalWait Notification::make_wait() {
  auto wait = std::make_shared<realtime::CloseSignal>();
  std::lock_guard lock(mutex_);
  // Entries whose waiters are gone are dropped on each new wait, so abandoned waits do not pile up
  // between notifications.
  std::erase_if(waits_, [](const auto& w) { return w.expired(); });
  waits_.push_back(wait);
  return wait;
}

Notification::Subscription Notification::subscribe(std::function<void()> callback) {
  std::lock_guard lock(mutex_);
  const auto id = ++next_id_;
  callbacks_.emplace(id, std::make_shared<std::function<void()>>(std::move(callback)));
  return Subscription(this, id);
}

void Notification::Subscription::reset() {
  if (!owner_) return;
  std::lock_guard lock(owner_->mutex_);
  owner_->callbacks_.erase(id_);
  owner_ = nullptr;
}

void Notification::notify_all() {
  std::vector<std::weak_ptr<realtime::CloseSignal>> waits;
  std::vector<std::shared_ptr<std::function<void()>>> callbacks;
  {
    std::lock_guard lock(mutex_);
    // Waits are taken out because each completes once. Callbacks stay registered and are copied as
    // shared pointers, which keep a callable alive if its subscription is reset meanwhile.
    waits.swap(waits_);
    for (const auto& [id, callback] : callbacks_) callbacks.push_back(callback);
  }
  for (const auto& w : waits) {
    if (auto wait = w.lock()) wait->fire();
  }
  for (const auto& callback : callbacks) (*callback)();
}

}  // namespace corvane::mqtt_proxy
