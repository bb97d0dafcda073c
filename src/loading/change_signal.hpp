#pragma once
// Change signals: process-wide slots that a receiver (the API documentation, the scheduler) fills
// once with the sending side of its own unbounded channel of empty messages. Sending never waits;
// a message sent after the receiver is gone is lost, and an unfilled slot is skipped.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

namespace corvane::loading {

// The receiving side: counts the messages not yet taken. An optional callback runs after each
// message (on the sender's thread), for receivers that wake a task of their own.
class SignalReceiver {
 public:
  explicit SignalReceiver(std::function<void()> on_message = {});

  // Takes one message; false when none is pending.
  bool try_receive();
  std::size_t pending() const;

  struct State;

 private:
  friend class ChangeSignalSlot;
  std::shared_ptr<State> state_;
};

class ChangeSignalSlot {
 public:
  // Fills the slot; the slot does not keep the receiver alive.
  void install(const SignalReceiver& receiver);
  // One empty message to the installed receiver, if there is one and it is still there.
  void send() const;

 private:
  mutable std::mutex mutex_;
  std::weak_ptr<SignalReceiver::State> receiver_;
};

// Rebuilds the API documentation pages.
ChangeSignalSlot& docs_change_signal();
// Tells the scheduler that the configuration registry changed.
ChangeSignalSlot& schedule_change_signal();

}  // namespace corvane::loading
