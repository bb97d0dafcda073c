#pragma once
// The node's outbound HTTP connections, every client of the process counted together (the plain
// road's pools of the lanes, the libcurl engines): open ones, in use or idle, are at most the
// bound (CORVANE__HTTP_CLIENT_MAX_CONNECTIONS; by default half of what the descriptor budget
// leaves the rest of the process), an organization's at most half of it, and an idle one is
// closed once it has waited the idle time-out (CORVANE__HTTP_CLIENT_IDLE_TIMEOUT_MS). A connection
// to be opened past the bound takes the place of an idle one: its owner's own oldest first, else
// the oldest of the owner holding the most. With none idle it is refused, and the refusal says
// why. Internal to this folder.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/owner.hpp"

namespace corvane::http_client::detail {

using IdleClock = std::chrono::steady_clock;

// What keeps idle connections (a lane's pool, a context's engines), for the bound to close them.
// Called from any thread, never under the bound's own lock.
class IdleHolder {
 public:
  virtual ~IdleHolder() = default;
  // Since when the owner's connection idle longest here has waited, if it has one here.
  virtual std::optional<IdleClock::time_point> oldest_idle(const std::string& owner) = 0;
  // Closes the owner's connection idle longest here; whether there was one.
  virtual bool close_oldest_idle(const std::string& owner) = 0;
  // Closes every connection here idle since before `cutoff`.
  virtual void close_idle_before(IdleClock::time_point cutoff) = 0;
};

class OutboundConnections;

// An owner's count of open connections, kept by the bound while the owner holds one.
using OwnerCount = std::pair<const std::string, std::size_t>;

// One open connection counted under its owner until released or destroyed.
class OutboundSlot {
 public:
  OutboundSlot() = default;
  OutboundSlot(OutboundSlot&& other) noexcept
      : bound_(std::exchange(other.bound_, nullptr)), count_(other.count_) {}
  OutboundSlot& operator=(OutboundSlot&& other) noexcept {
    if (this != &other) {
      release();
      bound_ = std::exchange(other.bound_, nullptr);
      count_ = other.count_;
    }
    return *this;
  }
  OutboundSlot(const OutboundSlot&) = delete;
  OutboundSlot& operator=(const OutboundSlot&) = delete;
  ~OutboundSlot() { release(); }

  void release();
  explicit operator bool() const { return bound_ != nullptr; }

 private:
  friend class OutboundConnections;
  OutboundSlot(OutboundConnections* bound, OwnerCount* count) : bound_(bound), count_(count) {}
  OutboundConnections* bound_ = nullptr;
  OwnerCount* count_ = nullptr;  // stays while the owner holds a connection
};

// A holder's place among those the bound asks; the holder leaves when it is destroyed, once no
// call into the holder is under way.
class IdleHolderLink {
 public:
  ~IdleHolderLink();
  IdleHolderLink(const IdleHolderLink&) = delete;
  IdleHolderLink& operator=(const IdleHolderLink&) = delete;

 private:
  friend class OutboundConnections;
  struct Shared;
  explicit IdleHolderLink(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

class OutboundConnections {
 public:
  // `bound` connections for all owners; an organization (any owner but the node) holds at most
  // half of them; connections idle for `idle_timeout` are closed (by a thread of the bound's own
  // while any holder is listed).
  OutboundConnections(std::size_t bound, std::chrono::milliseconds idle_timeout);
  ~OutboundConnections();
  OutboundConnections(const OutboundConnections&) = delete;
  OutboundConnections& operator=(const OutboundConnections&) = delete;

  // The node's, of the settings, never destroyed.
  static OutboundConnections& node();

  // A slot for a connection of `owner` about to be opened, room made as above; else the
  // refusal's text, which names the bound and its setting.
  std::expected<OutboundSlot, std::string> open(const Owner& owner);

  // Lists `holder` until the link is destroyed.
  std::unique_ptr<IdleHolderLink> add_holder(IdleHolder& holder);

  std::size_t bound() const { return bound_; }
  std::size_t share() const { return share_; }
  std::chrono::milliseconds idle_timeout() const { return idle_timeout_; }
  std::size_t open_count() const;
  std::size_t open_count(const Owner& owner) const;

 private:
  friend class OutboundSlot;
  friend class IdleHolderLink;
  void closed(OwnerCount& count);
  void remove_holder(const std::shared_ptr<IdleHolderLink::Shared>& link);
  OwnerCount* try_take(const Owner& owner);
  bool close_oldest_of(const std::string& owner);
  std::vector<std::shared_ptr<IdleHolderLink::Shared>> listed() const;
  void sweep_until_stopped(std::stop_token stop);

  const std::size_t bound_;
  const std::size_t share_;
  const std::chrono::milliseconds idle_timeout_;
  mutable std::mutex mutex_;
  std::size_t open_ = 0;
  std::unordered_map<std::string, std::size_t> held_;  // open connections by owner
  std::vector<std::shared_ptr<IdleHolderLink::Shared>> holders_;
  std::jthread sweeper_;  // started with the first holder
};

// The text of a connection the process had no descriptor for (EMFILE, ENFILE): "cannot connect to
// <host> port <port>: the process is out of file descriptors (<the system's words>)" (a Unix
// socket's path without a port).
std::string out_of_descriptors_text(const std::string& host, const std::string& port, int error);

}  // namespace corvane::http_client::detail
