/*
 * Passes empty messages from senders to a receiver as a count under a mutex. The receiver owns the
 * shared State and a slot holds only a weak reference, so send() first locks that reference, then
 * raises the count, wakes waiters and runs the callback.
 */
#include "loading/change_signal.hpp"

namespace corvane::loading {

struct SignalReceiver::State {
  std::mutex mutex;
  std::condition_variable ready;
  std::size_t pending = 0;
  std::function<void()> on_message;
};

SignalReceiver::SignalReceiver(std::function<void()> on_message)
    : state_(std::make_shared<State>()) {
  state_->on_message = std::move(on_message);
}

bool SignalReceiver::try_receive() {
  std::lock_guard lock(state_->mutex);
  if (state_->pending == 0) return false;
  --state_->pending;
  return true;
}

std::size_t SignalReceiver::pending() const {
  std::lock_guard lock(state_->mutex);
  return state_->pending;
}

void ChangeSignalSlot::install(const SignalReceiver& receiver) {
  std::lock_guard lock(mutex_);
  receiver_ = receiver.state_;
}

void ChangeSignalSlot::send() const {
  std::shared_ptr<SignalReceiver::State> state;
  {
    std::lock_guard lock(mutex_);
    state = receiver_.lock();
  }
  if (!state) return;
  {
    std::lock_guard lock(state->mutex);
    ++state->pending;
  }
  state->ready.notify_all();
  // Both mutexes are released by now, so the callback may call try_receive() or install() without
  // deadlock.
  if (state->on_message) state->on_message();
}

ChangeSignalSlot& docs_change_signal() {
  static ChangeSignalSlot slot;
  return slot;
}

ChangeSignalSlot& schedule_change_signal() {
  static ChangeSignalSlot slot;
  return slot;
}

}  // namespace corvane::loading
