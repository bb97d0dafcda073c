#pragma once
// A pool of connections for coroutines, shared by the database drivers: a maximum size, limits on
// the wait for a free slot and on opening a connection, a hook after a connection is opened and
// hooks before an idle one is handed out again, first-in-first-out reuse and the instant each
// connection was opened. Include it from .cpp files only: it pulls in Asio.
//
// A lease holds one connection and one of `max_size` slots; it gives both back when it ends. An
// idle connection holds no slot, so the pool never has more than `max_size` connections open.
// A pool several owners use gives each a share of the slots, and a slot that comes free goes to
// the waiting owner holding the fewest (core::OwnerSemaphore).

#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/owner.hpp"
#include "core/owner_semaphore.hpp"
#include "core/timeout.hpp"

namespace corvane::core {

struct PoolLimits {
  std::size_t max_size = 1;
  // How long a caller may wait for a free slot; none: without limit.
  std::optional<std::chrono::nanoseconds> wait;
  // How long opening a connection (with its post-create hook) may take; none: without limit.
  std::optional<std::chrono::nanoseconds> create;
  // The most slots one owner holds at once; 0: every slot (a pool of one owner).
  std::size_t owner_share = 0;
};

// What the pool keeps about each connection besides the connection itself.
struct PooledInfo {
  std::chrono::steady_clock::time_point created;
  // When the connection last went back to the pool.
  std::chrono::steady_clock::time_point returned;
};

template <class C>
struct PoolHooks {
  // Opens a connection, or says why it could not.
  std::function<boost::asio::awaitable<std::expected<std::unique_ptr<C>, std::string>>()> open;
  // Runs once on a connection just opened, before it is first handed out; a failure fails the
  // checkout that asked for it and the connection is dropped.
  std::function<boost::asio::awaitable<std::expected<void, std::string>>(C&)> post_create;
  // Runs before an idle connection is handed out again; a text refuses it and the pool drops it
  // without running `recycle` (the connection lifetime check).
  std::function<std::optional<std::string>(const PooledInfo&)> pre_recycle;
  // The reuse check after `pre_recycle`; a failure drops the connection and the pool goes on.
  std::function<boost::asio::awaitable<std::expected<void, std::string>>(C&)> recycle;
  // Whether a connection coming back from a lease may be pooled (a broken session may not).
  std::function<bool(C&)> returnable;
};

enum class PoolErrorKind { WaitTimeout, CreateTimeout, Open, PostCreate, Closed };

struct PoolError {
  PoolErrorKind kind;
  std::string message;
};

template <class C>
class ConnectionPool : public std::enable_shared_from_this<ConnectionPool<C>> {
  struct Idle {
    std::unique_ptr<C> connection;
    PooledInfo info;
  };

 public:
  class Lease {
   public:
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) noexcept = default;
    ~Lease() { give_back(); }

    C& operator*() const { return *connection_; }
    C* operator->() const { return connection_.get(); }
    const PooledInfo& info() const { return info_; }

   private:
    friend class ConnectionPool;
    Lease(std::shared_ptr<ConnectionPool> pool, std::unique_ptr<C> connection, PooledInfo info,
          OwnerPermit permit)
        : pool_(std::move(pool)),
          connection_(std::move(connection)),
          info_(info),
          permit_(std::move(permit)) {}

    void give_back() {
      if (pool_ && connection_) pool_->put_back(std::move(connection_), info_);
      connection_.reset();
      pool_.reset();
      permit_.release();
    }

    std::shared_ptr<ConnectionPool> pool_;
    std::unique_ptr<C> connection_;
    PooledInfo info_;
    OwnerPermit permit_;
  };

  static std::shared_ptr<ConnectionPool> make(PoolLimits limits, PoolHooks<C> hooks) {
    if (limits.max_size == 0) limits.max_size = 1;
    return std::shared_ptr<ConnectionPool>(new ConnectionPool(limits, std::move(hooks)));
  }

  // A connection in one of the owner's slots: an idle one that passes the reuse hooks (longest
  // returned first, except that the first one `preferred` accepts, such as one last used on the
  // caller's thread, goes before the others), else a new one. Abandoning the wait gives nothing
  // away.
  boost::asio::awaitable<std::expected<Lease, PoolError>> get(
      Owner owner, std::function<bool(const C&)> preferred = {}) {
    auto self = this->shared_from_this();
    std::expected<OwnerPermit, AcquireError> permit = std::unexpected(AcquireError::Closed);
    // A free slot is taken at once: only a caller that has to wait pays for the wait's limit.
    if (auto free = permits_.try_acquire(owner)) {
      permit = std::move(*free);
    } else if (limits_.wait) {
      auto acquiring = with_timeout(permits_.acquire(std::move(owner)), *limits_.wait);
      auto timed = co_await std::move(acquiring);
      if (!timed) {
        co_return std::unexpected(
            PoolError{PoolErrorKind::WaitTimeout, "timed out waiting for a pooled connection"});
      }
      permit = std::move(*timed);
    } else {
      auto acquiring = permits_.acquire(std::move(owner));
      permit = co_await std::move(acquiring);
    }
    if (!permit)
      co_return std::unexpected(PoolError{PoolErrorKind::Closed, "connection pool is closed"});

    while (auto idle = take_idle(preferred)) {
      if (hooks_.pre_recycle && hooks_.pre_recycle(idle->info)) continue;
      if (hooks_.recycle) {
        auto checking = hooks_.recycle(*idle->connection);
        auto checked = co_await std::move(checking);
        if (!checked) continue;
      }
      co_return Lease(self, std::move(idle->connection), idle->info, std::move(*permit));
    }

    std::expected<std::unique_ptr<C>, PoolError> made =
        std::unexpected(PoolError{PoolErrorKind::Open, "connection not attempted"});
    if (limits_.create) {
      auto opening = with_timeout(open_new(), *limits_.create);
      auto timed = co_await std::move(opening);
      if (!timed) {
        co_return std::unexpected(
            PoolError{PoolErrorKind::CreateTimeout, "timed out opening a connection"});
      }
      made = std::move(*timed);
    } else {
      auto opening = open_new();
      made = co_await std::move(opening);
    }
    if (!made) co_return std::unexpected(std::move(made.error()));
    const auto now = std::chrono::steady_clock::now();
    co_return Lease(self, std::move(*made), PooledInfo{now, now}, std::move(*permit));
  }

  // The same in a pool of one owner.
  boost::asio::awaitable<std::expected<Lease, PoolError>> get(
      std::function<bool(const C&)> preferred = {}) {
    return get(Owner::node(), std::move(preferred));
  }

  // Closes idle connections, longest returned first, while more than `keep` are idle or the
  // predicate says one must go. Returns how many were closed.
  std::size_t trim_idle(std::size_t keep,
                        const std::function<bool(const PooledInfo&)>& expired = {}) {
    std::deque<Idle> closing;
    {
      std::lock_guard lock(mutex_);
      std::deque<Idle> kept;
      while (!idle_.empty()) {
        Idle entry = std::move(idle_.front());
        idle_.pop_front();
        const bool too_many = idle_.size() + kept.size() + 1 > keep;
        if (too_many || (expired && expired(entry.info))) {
          closing.push_back(std::move(entry));
        } else {
          kept.push_back(std::move(entry));
        }
      }
      idle_ = std::move(kept);
    }
    return closing.size();  // closed here, outside the lock
  }

  std::size_t idle_count() const {
    std::lock_guard lock(mutex_);
    return idle_.size();
  }
  std::size_t in_use() const { return limits_.max_size - permits_.available(); }
  const PoolLimits& limits() const { return limits_; }

 private:
  ConnectionPool(PoolLimits limits, PoolHooks<C> hooks)
      : limits_(limits),
        hooks_(std::move(hooks)),
        permits_(limits.max_size, limits.owner_share == 0 ? limits.max_size : limits.owner_share) {}

  std::optional<Idle> take_idle(const std::function<bool(const C&)>& preferred = {}) {
    std::lock_guard lock(mutex_);
    if (idle_.empty()) return std::nullopt;
    auto chosen = idle_.begin();
    if (preferred) {
      for (auto it = idle_.begin(); it != idle_.end(); ++it) {
        if (preferred(*it->connection)) {
          chosen = it;
          break;
        }
      }
    }
    Idle entry = std::move(*chosen);
    idle_.erase(chosen);
    return entry;
  }

  void put_back(std::unique_ptr<C> connection, PooledInfo info) {
    if (hooks_.returnable && !hooks_.returnable(*connection)) return;
    info.returned = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    idle_.push_back(Idle{std::move(connection), info});
  }

  boost::asio::awaitable<std::expected<std::unique_ptr<C>, PoolError>> open_new() {
    auto opening = hooks_.open();
    auto opened = co_await std::move(opening);
    if (!opened)
      co_return std::unexpected(PoolError{PoolErrorKind::Open, std::move(opened.error())});
    if (hooks_.post_create) {
      auto preparing = hooks_.post_create(**opened);
      auto prepared = co_await std::move(preparing);
      if (!prepared) {
        co_return std::unexpected(
            PoolError{PoolErrorKind::PostCreate, std::move(prepared.error())});
      }
    }
    co_return std::move(*opened);
  }

  PoolLimits limits_;
  PoolHooks<C> hooks_;
  OwnerSemaphore permits_;
  mutable std::mutex mutex_;
  std::deque<Idle> idle_;  // front: returned longest ago
};

}  // namespace corvane::core
