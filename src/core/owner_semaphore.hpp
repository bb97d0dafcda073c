#pragma once
// A counting semaphore for coroutines whose permits several owners share: each owner holds at
// most its share at once (a self-hosted node, the one owner of its process, may hold them all),
// and a permit that comes free goes to the waiting owner that holds the fewest, among equals the
// one whose next waiter has the lowest rank (the caller's own order; 0 unless it gives one), then
// the one served longest ago; one owner's waiters are served in arrival order. So owners take turns,
// and one owner's queue never stands in front of another owner's turn. A cancelled waiter leaves the queue
// without taking a permit; a closed semaphore refuses every acquire.
//
// Clients (Owner::client_of) are weighed within the owner they are of, an organization: a permit
// that comes free goes to the waiting client of the organization holding the fewest, and within
// it to the client holding the fewest, so that however many clients an organization names it
// takes one organization's turns.
//
// Under even shares an owner's share is no fixed number but an even share of the permits among
// the owners holding or waiting for one (core/even_share.hpp, the connection cap's rule), split
// per organization first and then among its clients: an owner alone may hold them all, and once
// every permit is held an owner waiting under its even share takes one from the owner holding the
// most over its even share (and two more than the waiter at least). A client whose organization
// is under its even share of the permits takes one of the organization holding the most over its
// own (two more than the taker's organization at least), from that organization's client holding
// the most; else a client under its even share of its organization's part takes one of its
// organization's client holding the most over that. The giver's holder that can give way
// (acquire_yielding) and has held its permit the longest is asked to, and the permit goes round
// as it comes back. A self-hosted node is one organization, its clients shared among evenly.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async_semaphore.hpp"
#include "core/owner.hpp"

namespace corvane::core {

namespace detail {
struct OwnerSemaphoreCore;
}

// One permit of one owner, given back when released or destroyed.
class OwnerPermit {
 public:
  OwnerPermit() = default;
  OwnerPermit(OwnerPermit&&) noexcept = default;
  OwnerPermit& operator=(OwnerPermit&& other) noexcept;
  ~OwnerPermit() { release(); }

  void release();
  explicit operator bool() const { return core_ != nullptr; }

 private:
  friend struct detail::OwnerSemaphoreCore;
  OwnerPermit(std::shared_ptr<detail::OwnerSemaphoreCore> core, Owner owner, std::uint64_t holder)
      : core_(std::move(core)), owner_(std::move(owner)), holder_(holder) {}
  std::shared_ptr<detail::OwnerSemaphoreCore> core_;
  std::optional<Owner> owner_;
  std::uint64_t holder_ = 0;  // the holder that can give way; 0: none
};

// Makes an OwnerSemaphore whose shares are even (see above).
struct EvenShares {};
inline constexpr EvenShares even_shares{};

class OwnerSemaphore {
 public:
  // `permits` for all owners together; `share` the most one owner holds at once (at most
  // `permits`, at least one).
  OwnerSemaphore(std::size_t permits, std::size_t share);
  // `permits` shared evenly among the owners holding or waiting for one.
  OwnerSemaphore(std::size_t permits, EvenShares);
  ~OwnerSemaphore();  // closes: waiters still queued fail with Closed
  OwnerSemaphore(const OwnerSemaphore&) = delete;
  OwnerSemaphore& operator=(const OwnerSemaphore&) = delete;

  // Waits for a permit of the owner's, with `rank` among waiting owners that hold as few. Fails
  // with Closed once close() was called, and with Cancelled when the awaiting coroutine is
  // cancelled while it waits.
  boost::asio::awaitable<std::expected<OwnerPermit, AcquireError>> acquire(Owner owner,
                                                                          std::uint64_t rank = 0);
  // As acquire, for a holder that gives its permit back when asked to: under even shares,
  // `give_way` is stopped when another owner is to have the permit, and the holder then ends its
  // work and releases it. `again`: a holder that gave way, which waits first among its owner's.
  boost::asio::awaitable<std::expected<OwnerPermit, AcquireError>> acquire_yielding(
      Owner owner, std::stop_source give_way, bool again = false);
  // A permit when one is free and the owner is within its share; never waits.
  std::optional<OwnerPermit> try_acquire(const Owner& owner);

  void close();
  std::size_t permits() const;
  std::size_t share() const;
  std::size_t available() const;
  std::size_t waiting() const;
  std::size_t held(const Owner& owner) const;
  // Every owner holding permits, with how many.
  std::vector<std::pair<Owner, std::size_t>> holders() const;

 private:
  std::shared_ptr<detail::OwnerSemaphoreCore> core_;
};

}  // namespace corvane::core
