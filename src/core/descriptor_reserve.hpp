#pragma once
// A few descriptors the process keeps open on /dev/null, so that a listener whose accept fails
// because the process has no descriptor left can still take the waiting connection off its queue
// and answer or close it, instead of leaving its client to wait: one spare is closed just before
// the accept and opened again once the connection it made room for is closed. A spare that cannot
// be opened again (another part of the process took the descriptor meanwhile) is opened when
// there is room again, on the next lend or fill. Thread-safe.

#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/system/error_code.hpp>

namespace corvane::core {

// A failure for want of a descriptor: the process's (EMFILE) or the system's (ENFILE).
bool out_of_descriptors(const boost::system::error_code& ec);

class DescriptorReserve {
 public:
  // One spare closed for its holder; opened again when it goes.
  class Lease {
   public:
    Lease(Lease&& other) noexcept : reserve_(std::exchange(other.reserve_, nullptr)) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease();

    // Closes `socket`, the connection the spare made room for, and lets go of the lease with its
    // number left open as the spare again, in one step: between a close and the spare's open,
    // another thread's accept would take the number, and the spare would be lost to a connection
    // that waits.
    void close_socket(int socket);

   private:
    friend class DescriptorReserve;
    explicit Lease(DescriptorReserve* reserve) : reserve_(reserve) {}
    DescriptorReserve* reserve_;
  };

  // The one every listener of the process lends from (core::kReservedDescriptors spares, or the
  // reserve of the measured budget once resized to it), never destroyed.
  static DescriptorReserve& process();

  explicit DescriptorReserve(std::size_t spares);
  ~DescriptorReserve();
  DescriptorReserve(const DescriptorReserve&) = delete;
  DescriptorReserve& operator=(const DescriptorReserve&) = delete;

  // Opens spares up to the count (what a listener does when it starts); how many are held.
  std::size_t fill();
  // Keeps `spares` from now on, the lent ones among them: held ones past it are closed, missing
  // ones opened; how many are held.
  std::size_t resize(std::size_t spares);
  // One spare closed, so that one descriptor is free for the caller; none when none is held
  // (all lent, or none could be opened).
  std::optional<Lease> lend();
  // Called (outside the reserve's lock) each time a lend finds every spare lent: a holder that
  // can give its spare back soon is asked to, so that the next lend finds it. One for the
  // process; a later call replaces it.
  void on_all_lent(void (*ask)());

  // The first connection waiting on the listening socket `listener`, taken with a spare: its
  // descriptor (non-blocking, close-on-exec), with the lease to let go of once it is closed.
  // None when no spare is held or no connection waits (or another part of the process took the
  // descriptor first).
  struct Taken {
    int socket;
    Lease lease;
  };
  std::optional<Taken> accept(int listener);
  // Up to `most` connections waiting on `listener` taken and closed at once, each with a spare:
  // how many.
  std::size_t turn_away(int listener, std::size_t most);

 private:
  std::size_t fill_locked();

  std::size_t spares_;
  std::mutex mutex_;
  std::vector<int> held_;
  std::size_t lent_ = 0;
  std::atomic<void (*)()> ask_when_all_lent_{nullptr};
};

}  // namespace corvane::core
