#pragma once
// A process-wide slot that is filled at most once and never emptied: the first value given stays
// (later ones are dropped) and readers take a plain pointer without a lock.

#include <atomic>
#include <memory>
#include <mutex>

namespace corvane::realtime {

template <class T>
class SetOnce {
 public:
  T* get() const { return pointer_.load(std::memory_order_acquire); }

  // Whether this value was taken.
  bool set(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    if (owner_ || !value) return false;
    owner_ = std::move(value);
    pointer_.store(owner_.get(), std::memory_order_release);
    return true;
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<T> owner_;
  std::atomic<T*> pointer_{nullptr};
};

}  // namespace corvane::realtime
