#include "core/owner_semaphore.hpp"

#include <algorithm>
#include <cstdint>
#include <list>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/even_share.hpp"
#include "core/semaphore_waiter.hpp"

namespace corvane::core {

namespace asio = boost::asio;

using OwnerAcquireResult = std::expected<OwnerPermit, AcquireError>;

namespace detail {

// How a waiter asks: with its rank, and for a holder that can give way, what asks it to.
struct Asking {
  std::uint64_t rank = 0;
  std::optional<std::stop_source> give_way;
  bool again = false;
};

struct OwnerWaiter {
  OwnerWaiter(Owner who, Asking in_asking) : owner(std::move(who)), asking(std::move(in_asking)) {}
  virtual ~OwnerWaiter() = default;
  virtual void complete(OwnerAcquireResult result) = 0;

  Owner owner;
  Asking asking;
  std::uint64_t arrival = 0;
  std::list<std::shared_ptr<OwnerWaiter>>::iterator position;
  bool queued = false;
};

struct OwnerSemaphoreCore : std::enable_shared_from_this<OwnerSemaphoreCore> {
  using WaiterPtr = std::shared_ptr<OwnerWaiter>;

  // A holder that can give its permit back, by its permit's number (the order of the grants).
  struct Yielding {
    std::uint64_t holder = 0;
    std::stop_source give_way;
    bool asked = false;
  };

  // What one owner holds and waits for; dropped once it holds and waits for nothing.
  struct Turns {
    std::size_t held = 0;
    std::uint64_t last_grant = 0;  // 0: none since it last held and waited for nothing
    std::list<WaiterPtr> waiters;
    std::vector<Yielding> yielding;  // oldest first
    std::size_t giving = 0;          // of them, asked to give way and not yet back
  };

  mutable std::mutex mutex;
  const std::size_t permits;
  const std::size_t share;
  const bool even = false;
  std::size_t free;
  bool closed = false;
  std::uint64_t arrivals = 0;
  std::uint64_t grants = 0;
  std::size_t waiting = 0;
  std::unordered_map<Owner, Turns, OwnerHash> owners;

  OwnerSemaphoreCore(std::size_t n, std::size_t s, bool even_shares)
      : permits(n),
        share(std::clamp<std::size_t>(s, 1, std::max<std::size_t>(n, 1))),
        even(even_shares),
        free(n) {}

  std::size_t share_of(const Owner& owner) const {
    return even || owner.kind() == Owner::Kind::Node ? permits : share;
  }

  OwnerPermit make_permit(const Owner& owner, std::uint64_t holder) {
    return OwnerPermit(shared_from_this(), owner, holder);
  }

  // Under the lock: one more permit of `turns`; the holder's number when it can give way, else 0.
  std::uint64_t grant_locked(Turns& turns, const Asking& asking) {
    ++turns.held;
    turns.last_grant = ++grants;
    --free;
    if (!asking.give_way) return 0;
    turns.yielding.push_back({turns.last_grant, *asking.give_way});
    return turns.last_grant;
  }

  // Takes a permit for the owner when one is free and the owner is within its share. Free
  // permits and a waiter within its share never meet (every change hands them out at once), so
  // this never overtakes anyone. The holder's number (or 0) when taken.
  std::optional<std::uint64_t> take_locked(const Owner& owner, const Asking& asking) {
    if (closed || free == 0) return std::nullopt;
    auto& turns = owners[owner];
    if (turns.held >= share_of(owner)) {
      if (turns.held == 0 && turns.waiters.empty()) owners.erase(owner);
      return std::nullopt;
    }
    return grant_locked(turns, asking);
  }

  std::optional<OwnerPermit> try_take(const Owner& owner, const Asking& asking) {
    std::lock_guard lock(mutex);
    const auto holder = take_locked(owner, asking);
    if (!holder) return std::nullopt;
    return make_permit(owner, *holder);
  }

  // What the owners an owner is one of (Owner::within_key) hold, by that owner's key: a client's
  // turn is weighed by its organization's first.
  using WithinHeld = std::unordered_map<std::string_view, std::size_t>;
  WithinHeld held_within_locked() const {
    WithinHeld within;
    for (const auto& [owner, turns] : owners) within[owner.within_key()] += turns.held;
    return within;
  }

  // Whose turn comes first: the owner whose organization holds fewer permits, then the one holding
  // fewer itself, then the one whose first waiter has the lower rank, then the one served longer
  // ago, then the one whose first waiter came earlier.
  static bool before(std::size_t within_a, const Turns& a, std::size_t within_b, const Turns& b) {
    if (within_a != within_b) return within_a < within_b;
    if (a.held != b.held) return a.held < b.held;
    const auto& first_a = *a.waiters.front();
    const auto& first_b = *b.waiters.front();
    if (first_a.asking.rank != first_b.asking.rank) return first_a.asking.rank < first_b.asking.rank;
    if (a.last_grant != b.last_grant) return a.last_grant < b.last_grant;
    return first_a.arrival < first_b.arrival;
  }

  // What hand_out_locked granted: each waiter with its holder's number.
  using Granted = std::vector<std::pair<WaiterPtr, std::uint64_t>>;

  // Hands the free permits out, each to the first in turn of the waiting owners within their
  // share, so that organizations, and the clients within each, take turns however long one
  // owner's queue is.
  Granted hand_out_locked() {
    Granted granted;
    if (free == 0 || waiting == 0) return granted;
    WithinHeld within = held_within_locked();
    while (free > 0 && waiting > 0) {
      Turns* best = nullptr;
      std::size_t* best_within = nullptr;
      for (auto& [owner, turns] : owners) {
        if (turns.waiters.empty() || turns.held >= share_of(owner)) continue;
        std::size_t& held_within = within[owner.within_key()];
        if (!best || before(held_within, turns, *best_within, *best)) {
          best = &turns;
          best_within = &held_within;
        }
      }
      if (!best) break;
      WaiterPtr next = std::move(best->waiters.front());
      best->waiters.pop_front();
      next->queued = false;
      --waiting;
      const std::uint64_t holder = grant_locked(*best, next->asking);
      ++*best_within;
      granted.emplace_back(std::move(next), holder);
    }
    return granted;
  }

  void complete_granted(Granted granted) {
    for (auto& [waiter, holder] : granted) waiter->complete(make_permit(waiter->owner, holder));
  }

  // One owner as give_way_locked weighs it: what it holds once the permits asked back are back
  // and the permits coming are in, and how many of its waiters have none coming; and the
  // organization it is one of, by its place in the weighed organizations.
  struct Weighed {
    Turns* turns = nullptr;
    std::size_t within = 0;
    std::size_t held = 0;
    std::size_t wanting = 0;
  };
  // One organization (the owner its clients are of) as give_way_locked weighs it: what its
  // clients hold together, and how many of them hold or wait.
  struct WeighedWithin {
    std::size_t held = 0;
    std::size_t sharers = 0;
  };
  struct Weighing {
    std::vector<Weighed> owners;
    std::vector<WeighedWithin> within;
  };

  // Whether `a` comes before `b` in turn, as hand_out_locked gives the permits.
  static bool sooner(const Weighing& all, const Weighed& a, const Weighed& b) {
    const std::size_t within_a = all.within[a.within].held;
    const std::size_t within_b = all.within[b.within].held;
    if (within_a != within_b) return within_a < within_b;
    return a.held < b.held;
  }

  // Of the owners with waiters and no permit coming, the first in turn.
  static Weighed* first_wanting(Weighing& all) {
    Weighed* first = nullptr;
    for (auto& w : all.owners) {
      if (w.wanting > 0 && (!first || sooner(all, w, *first))) first = &w;
    }
    return first;
  }

  // A holder of `w`'s not yet asked to give way, the one holding longest; null when none.
  static Yielding* unasked_holder(const Weighed& w) {
    auto it = std::find_if(w.turns->yielding.begin(), w.turns->yielding.end(),
                           [](const Yielding& y) { return !y.asked; });
    return it == w.turns->yielding.end() ? nullptr : &*it;
  }

  // A permit to move from `giver` (its holder `holder`) to `taker`.
  struct Transfer {
    Weighed* taker = nullptr;
    Weighed* giver = nullptr;
    Yielding* holder = nullptr;
  };

  // Of the owners `eligible` admits, the one holding the most with a holder not yet asked, then
  // the one whose holder has held longest.
  template <typename Eligible>
  static Transfer giving_of(Weighing& all, Weighed& taker, Eligible eligible) {
    Transfer best;
    for (auto& w : all.owners) {
      if (&w == &taker || !eligible(w)) continue;
      Yielding* holder = unasked_holder(w);
      if (holder == nullptr) continue;
      if (!best.giver || w.held > best.giver->held ||
          (w.held == best.giver->held && holder->holder < best.holder->holder)) {
        best = {&taker, &w, holder};
      }
    }
    return best;
  }

  // For `taker`, waiting under its even share: a permit of another organization's, when its own
  // organization is under its even share of the permits (the organization holding the most over
  // its even share, and two more than the taker's at least, gives way with its client holding the
  // most); else one of another client of its own organization, when the taker is under its even
  // share of its organization's (the client holding the most over it, two more at least).
  Transfer giving_for(Weighing& all, Weighed& taker) const {
    const std::size_t organizations = all.within.size();
    const WeighedWithin& own = all.within[taker.within];
    if (under_even_share(own.held, organizations, permits)) {
      Transfer across;
      std::size_t across_held = 0;
      for (std::size_t other = 0; other < organizations; ++other) {
        const std::size_t held = all.within[other].held;
        if (other == taker.within || held < own.held + 2 ||
            !over_even_share(held, organizations, permits)) {
          continue;
        }
        Transfer inside = giving_of(all, taker, [&](const Weighed& w) { return w.within == other; });
        if (!inside.giver) continue;
        if (!across.giver || held > across_held ||
            (held == across_held && inside.holder->holder < across.holder->holder)) {
          across = inside;
          across_held = held;
        }
      }
      if (across.giver) return across;
    }
    const std::size_t sharers = organizations * own.sharers;
    if (!under_even_share(taker.held, sharers, permits)) return {};
    return giving_of(all, taker, [&](const Weighed& w) {
      return w.within == taker.within && w.held >= taker.held + 2 &&
             over_even_share(w.held, sharers, permits);
    });
  }

  // The next permit to ask back: for the waiting owners first in turn within each organization,
  // the first that giving_for finds one for.
  Transfer next_transfer(Weighing& all) const {
    std::vector<Weighed*> takers(all.within.size(), nullptr);
    for (auto& w : all.owners) {
      Weighed*& first = takers[w.within];
      if (w.wanting > 0 && (!first || w.held < first->held)) first = &w;
    }
    std::erase(takers, nullptr);
    std::sort(takers.begin(), takers.end(),
              [&](const Weighed* a, const Weighed* b) { return sooner(all, *a, *b); });
    for (Weighed* taker : takers) {
      if (Transfer found = giving_for(all, *taker); found.giver) return found;
    }
    return {};
  }

  static void move_one(Weighing& all, Weighed& from, Weighed& to) {
    --from.held;
    --all.within[from.within].held;
    ++to.held;
    ++all.within[to.within].held;
    --to.wanting;
  }

  Weighing weigh_locked() {
    Weighing all;
    std::unordered_map<std::string_view, std::size_t> places;
    for (auto& [owner, turns] : owners) {
      const auto [place, fresh] = places.try_emplace(owner.within_key(), all.within.size());
      if (fresh) all.within.emplace_back();
      const std::size_t held = turns.held - turns.giving;
      all.within[place->second].held += held;
      ++all.within[place->second].sharers;
      all.owners.push_back({&turns, place->second, held, turns.waiters.size()});
    }
    return all;
  }

  // Under even shares with every permit held: asks holders to give way, each to an owner waiting
  // under its even share, until no such owner is left without a permit coming. Returns what to
  // stop, once the lock is let go.
  std::vector<std::stop_source> give_way_locked() {
    if (!even || closed || waiting == 0 || free > 0) return {};
    Weighing all = weigh_locked();
    std::size_t coming = 0;
    for (const auto& [owner, turns] : owners) coming += turns.giving;
    // The permits coming back go to the waiting owners first in turn, as hand_out_locked gives
    // them.
    for (Weighed* taker; coming > 0 && (taker = first_wanting(all)); --coming) {
      ++taker->held;
      ++all.within[taker->within].held;
      --taker->wanting;
    }
    std::vector<std::stop_source> asked;
    for (Transfer t; (t = next_transfer(all)).giver;) {
      t.holder->asked = true;
      ++t.giver->turns->giving;
      move_one(all, *t.giver, *t.taker);
      asked.push_back(t.holder->give_way);
    }
    return asked;
  }

  static void ask(const std::vector<std::stop_source>& asked) {
    for (auto source : asked) source.request_stop();
  }

  template <typename Handler>
  void enqueue(Owner owner, Asking asking, Handler handler) {
    WaiterPtr waiter = cancellable_waiter<OwnerAcquireResult, OwnerWaiter>(
        shared_from_this(), std::move(handler), std::move(owner), std::move(asking));
    std::unique_lock lock(mutex);
    if (closed) {
      lock.unlock();
      waiter->complete(std::unexpected(AcquireError::Closed));
      return;
    }
    if (const auto holder = take_locked(waiter->owner, waiter->asking)) {
      lock.unlock();
      waiter->complete(make_permit(waiter->owner, *holder));
      return;
    }
    auto& turns = owners[waiter->owner];
    waiter->arrival = ++arrivals;
    waiter->position = turns.waiters.insert(
        waiter->asking.again ? turns.waiters.begin() : turns.waiters.end(), waiter);
    waiter->queued = true;
    ++waiting;
    const auto asked = give_way_locked();
    lock.unlock();
    ask(asked);
  }

  void cancel(const WaiterPtr& waiter) {
    {
      std::lock_guard lock(mutex);
      if (!waiter->queued) return;
      auto it = owners.find(waiter->owner);
      it->second.waiters.erase(waiter->position);
      waiter->queued = false;
      --waiting;
      if (it->second.held == 0 && it->second.waiters.empty()) owners.erase(it);
    }
    waiter->complete(std::unexpected(AcquireError::Cancelled));
  }

  // Under the lock: the holder `holder` of `turns` is gone.
  static void drop_holder(Turns& turns, std::uint64_t holder) {
    auto it = std::find_if(turns.yielding.begin(), turns.yielding.end(),
                           [&](const Yielding& y) { return y.holder == holder; });
    if (it == turns.yielding.end()) return;
    if (it->asked) --turns.giving;
    turns.yielding.erase(it);
  }

  void release(const Owner& owner, std::uint64_t holder) {
    Granted granted;
    std::vector<std::stop_source> asked;
    {
      std::lock_guard lock(mutex);
      auto it = owners.find(owner);
      if (it != owners.end() && it->second.held > 0) {
        --it->second.held;
        if (holder != 0) drop_holder(it->second, holder);
        if (it->second.held == 0 && it->second.waiters.empty()) owners.erase(it);
      }
      ++free;
      if (!closed) {
        granted = hand_out_locked();
        asked = give_way_locked();
      }
    }
    complete_granted(std::move(granted));
    ask(asked);
  }

  void close() {
    std::vector<WaiterPtr> failed;
    {
      std::lock_guard lock(mutex);
      closed = true;
      for (auto it = owners.begin(); it != owners.end();) {
        for (auto& w : it->second.waiters) {
          w->queued = false;
          failed.push_back(std::move(w));
        }
        it->second.waiters.clear();
        it = it->second.held == 0 ? owners.erase(it) : std::next(it);
      }
      waiting = 0;
    }
    for (auto& w : failed) w->complete(std::unexpected(AcquireError::Closed));
  }
};

}  // namespace detail

OwnerPermit& OwnerPermit::operator=(OwnerPermit&& other) noexcept {
  if (this != &other) {
    release();
    core_ = std::move(other.core_);
    owner_ = std::move(other.owner_);
    holder_ = std::exchange(other.holder_, 0);
  }
  return *this;
}

void OwnerPermit::release() {
  if (auto core = std::exchange(core_, nullptr)) core->release(*owner_, holder_);
}

OwnerSemaphore::OwnerSemaphore(std::size_t permits, std::size_t share)
    : core_(std::make_shared<detail::OwnerSemaphoreCore>(permits, share, false)) {}

OwnerSemaphore::OwnerSemaphore(std::size_t permits, EvenShares)
    : core_(std::make_shared<detail::OwnerSemaphoreCore>(permits, permits, true)) {}

OwnerSemaphore::~OwnerSemaphore() { core_->close(); }

namespace {

struct InitiateOwnerAcquire {
  std::shared_ptr<detail::OwnerSemaphoreCore> core;
  Owner owner;
  detail::Asking asking;

  template <typename Handler>
  void operator()(Handler handler) const {
    core->enqueue(owner, asking, std::move(handler));
  }
};

asio::awaitable<OwnerAcquireResult> acquire_from(std::shared_ptr<detail::OwnerSemaphoreCore> core,
                                                 Owner owner, detail::Asking asking) {
  if (auto permit = core->try_take(owner, asking)) co_return std::move(*permit);
  // Named rather than a temporary inside the co_await: GCC 12 may destroy such temporaries twice.
  auto wait = asio::async_initiate<const asio::use_awaitable_t<>&, void(OwnerAcquireResult)>(
      InitiateOwnerAcquire{std::move(core), std::move(owner), std::move(asking)},
      asio::use_awaitable);
  co_return co_await std::move(wait);
}

}  // namespace

asio::awaitable<OwnerAcquireResult> OwnerSemaphore::acquire(Owner owner, std::uint64_t rank) {
  return acquire_from(core_, std::move(owner), detail::Asking{rank, std::nullopt, false});
}

asio::awaitable<OwnerAcquireResult> OwnerSemaphore::acquire_yielding(Owner owner,
                                                                    std::stop_source give_way,
                                                                    bool again) {
  return acquire_from(core_, std::move(owner), detail::Asking{0, std::move(give_way), again});
}

std::optional<OwnerPermit> OwnerSemaphore::try_acquire(const Owner& owner) {
  return core_->try_take(owner, {});
}

void OwnerSemaphore::close() { core_->close(); }

std::size_t OwnerSemaphore::permits() const { return core_->permits; }
std::size_t OwnerSemaphore::share() const { return core_->share; }

std::size_t OwnerSemaphore::available() const {
  std::lock_guard lock(core_->mutex);
  return core_->free;
}

std::size_t OwnerSemaphore::waiting() const {
  std::lock_guard lock(core_->mutex);
  return core_->waiting;
}

std::size_t OwnerSemaphore::held(const Owner& owner) const {
  std::lock_guard lock(core_->mutex);
  const auto it = core_->owners.find(owner);
  return it == core_->owners.end() ? 0 : it->second.held;
}

std::vector<std::pair<Owner, std::size_t>> OwnerSemaphore::holders() const {
  std::vector<std::pair<Owner, std::size_t>> out;
  std::lock_guard lock(core_->mutex);
  for (const auto& [owner, turns] : core_->owners) {
    if (turns.held > 0) out.emplace_back(owner, turns.held);
  }
  return out;
}

}  // namespace corvane::core
