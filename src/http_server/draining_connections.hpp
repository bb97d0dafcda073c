#pragma once
// The connections that drain after an answer that ended them with their request unread, every
// listener of the process together. A drain reads and drops what its client still sends, so that
// a client busy sending its request reads the answer instead of a reset. The drains of the node
// are bounded; a drain that would pass the bound ends another first: the oldest drain of the
// client network holding the most drains (of networks holding as many, the one whose oldest is
// oldest), so that one network's flood of refused requests ends its own drains, not another's.
// Ending one is a shutdown of its socket, under the lock its drain takes to leave, so that the
// descriptor is never another's by then.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

namespace corvane::http_server {

class DrainingConnections {
  struct Network;

 public:
  // One connection's drain, listed from construction to destruction; destroy it before the
  // socket is closed.
  class Drain {
   public:
    // Lists the drain of `socket`, of client network `network` (core::client_network), among
    // `all`, ending others first while `most` or more are listed (`most` 0 counts as 1).
    // `holds_spare`: the socket is a spare of the process's descriptor reserve, which
    // end_oldest_holding_spare gives back.
    Drain(DrainingConnections& all, int socket, std::string network, std::size_t most,
          bool holds_spare = false);
    ~Drain();
    Drain(const Drain&) = delete;
    Drain& operator=(const Drain&) = delete;

    // Whether it was ended to make room; its socket is then shut down.
    bool ended() const;
    // Bytes of the client's came: a drain holding a spare keeps it while they do.
    void client_sent() { sent_since_asked_.store(true, std::memory_order_relaxed); }

   private:
    friend class DrainingConnections;
    DrainingConnections& all_;
    const int socket_;
    const bool holds_spare_;
    std::atomic<bool> ended_{false};  // set under all_'s lock, read without it
    std::atomic<bool> sent_since_asked_{true};
    // The rest under all_'s lock.
    bool listed_ = false;
    std::uint64_t seq_ = 0;
    Network* network_ = nullptr;
    Drain* older_ = nullptr;  // of the node
    Drain* newer_ = nullptr;
    Drain* older_of_network_ = nullptr;
    Drain* newer_of_network_ = nullptr;
  };

  // The one every listener of the process lists its drains in. Never destroyed.
  static DrainingConnections& process();

  DrainingConnections() = default;
  DrainingConnections(const DrainingConnections&) = delete;
  DrainingConnections& operator=(const DrainingConnections&) = delete;

  // Ends the oldest drain holding a spare of the descriptor reserve whose client has sent nothing
  // since the last time it was asked (a client still sending keeps its spare, and its answer);
  // false when none. Asked again and again while spares are short, so a drain whose client
  // falls silent gives its spare back by the next ask.
  bool end_oldest_holding_spare();
  std::size_t size() const;

 private:
  // A network's drains, oldest first, and where it ranks: the first ranked gives one up.
  struct Rank {
    std::size_t drains;
    std::uint64_t oldest;
    Network* network;
    bool operator<(const Rank& other) const {
      if (drains != other.drains) return drains > other.drains;
      if (oldest != other.oldest) return oldest < other.oldest;
      return network < other.network;
    }
  };
  struct Network {
    const std::string* key = nullptr;  // its key in networks_
    std::size_t drains = 0;
    Drain* oldest = nullptr;
    Drain* newest = nullptr;
  };

  void link_locked(Drain& drain, std::string network);
  void unlink_locked(Drain& drain);
  void end_locked(Drain& drain);
  static Rank rank_of(Network& network);

  mutable std::mutex mutex_;
  std::unordered_map<std::string, Network> networks_;
  std::set<Rank> ranks_;
  Drain* oldest_ = nullptr;
  Drain* newest_ = nullptr;
  std::size_t listed_ = 0;
  std::uint64_t next_seq_ = 0;
};

}  // namespace corvane::http_server
