#pragma once
// The small signals that tie a proxied connection's tasks together: a one-shot signal whose wait
// also completes when its sender is dropped without sending, and a notification that reaches
// every wait and callback registered at the moment it is given, and nothing registered later.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "realtime/connections.hpp"

namespace corvane::mqtt_proxy {

// The waiting side of a signal: completes once it is fired (at once when it was).
using SignalWait = std::shared_ptr<realtime::CloseSignal>;

// The sending side of a one-shot signal: fires on `send` or when destroyed, once.
class OneShotSender {
 public:
  OneShotSender() = default;
  explicit OneShotSender(SignalWait signal) : signal_(std::move(signal)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      send();
      signal_ = std::move(other.signal_);
    }
    return *this;
  }
  ~OneShotSender() { send(); }

  // Firing again changes nothing.
  void send() {
    if (signal_) signal_->fire();
  }
  explicit operator bool() const { return signal_ != nullptr; }
  // Whether this sender fires `wait` (to tell one's own entry from a newer one).
  bool fires(const SignalWait& wait) const { return signal_ == wait; }

 private:
  SignalWait signal_;
};

struct OneShot {
  OneShotSender sender;
  SignalWait wait;
};
OneShot make_one_shot();

class Notification {
 public:
  // A wait registered now; notify_all calls made before this do not complete it.
  SignalWait make_wait();

  // Calls `callback` (on the notifying thread, without the lock held) at every notify_all while
  // the returned subscription lives.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), id_(other.id_) {}
    Subscription& operator=(Subscription&& other) noexcept {
      if (this != &other) {
        reset();
        owner_ = std::exchange(other.owner_, nullptr);
        id_ = other.id_;
      }
      return *this;
    }
    ~Subscription() { reset(); }
    void reset();

   private:
    friend class Notification;
    Subscription(Notification* owner, std::uint64_t id) : owner_(owner), id_(id) {}
    Notification* owner_ = nullptr;
    std::uint64_t id_ = 0;
  };
  Subscription subscribe(std::function<void()> callback);

  void notify_all();

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<realtime::CloseSignal>> waits_;
  std::map<std::uint64_t, std::shared_ptr<std::function<void()>>> callbacks_;
  std::uint64_t next_id_ = 0;
};

}  // namespace corvane::mqtt_proxy
