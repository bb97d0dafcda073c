#include "http_server/draining_connections.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <utility>

namespace corvane::http_server {

DrainingConnections& DrainingConnections::process() {
  static auto* drains = new DrainingConnections();  // connections may end during exit
  return *drains;
}

DrainingConnections::Drain::Drain(DrainingConnections& all, int socket, std::string network,
                                  std::size_t most, bool holds_spare)
    : all_(all), socket_(socket), holds_spare_(holds_spare) {
  std::lock_guard lock(all_.mutex_);
  while (!all_.ranks_.empty() && all_.listed_ >= std::max<std::size_t>(most, 1)) {
    all_.end_locked(*all_.ranks_.begin()->network->oldest);
  }
  all_.link_locked(*this, std::move(network));
}

DrainingConnections::Drain::~Drain() {
  std::lock_guard lock(all_.mutex_);
  if (listed_) all_.unlink_locked(*this);
}

bool DrainingConnections::Drain::ended() const { return ended_.load(std::memory_order_relaxed); }

bool DrainingConnections::end_oldest_holding_spare() {
  std::lock_guard lock(mutex_);
  for (Drain* drain = oldest_; drain != nullptr; drain = drain->newer_) {
    if (!drain->holds_spare_ || drain->sent_since_asked_.exchange(false)) continue;
    end_locked(*drain);
    return true;
  }
  return false;
}

std::size_t DrainingConnections::size() const {
  std::lock_guard lock(mutex_);
  return listed_;
}

auto DrainingConnections::rank_of(Network& network) -> Rank {
  return {network.drains, network.oldest->seq_, &network};
}

void DrainingConnections::link_locked(Drain& drain, std::string key) {
  auto [at, added] = networks_.try_emplace(std::move(key));
  Network& network = at->second;
  if (added) network.key = &at->first;
  if (network.drains > 0) ranks_.erase(rank_of(network));
  drain.seq_ = next_seq_++;
  drain.network_ = &network;
  drain.older_of_network_ = network.newest;
  if (network.newest != nullptr) network.newest->newer_of_network_ = &drain;
  network.newest = &drain;
  if (network.oldest == nullptr) network.oldest = &drain;
  ++network.drains;
  ranks_.insert(rank_of(network));

  drain.older_ = newest_;
  if (newest_ != nullptr) newest_->newer_ = &drain;
  newest_ = &drain;
  if (oldest_ == nullptr) oldest_ = &drain;
  drain.listed_ = true;
  ++listed_;
}

void DrainingConnections::unlink_locked(Drain& drain) {
  Network& network = *drain.network_;
  ranks_.erase(rank_of(network));
  if (drain.older_of_network_ != nullptr) {
    drain.older_of_network_->newer_of_network_ = drain.newer_of_network_;
  }
  if (drain.newer_of_network_ != nullptr) {
    drain.newer_of_network_->older_of_network_ = drain.older_of_network_;
  }
  if (network.oldest == &drain) network.oldest = drain.newer_of_network_;
  if (network.newest == &drain) network.newest = drain.older_of_network_;
  if (--network.drains > 0) {
    ranks_.insert(rank_of(network));
  } else {
    networks_.erase(networks_.find(*network.key));
  }

  if (drain.older_ != nullptr) drain.older_->newer_ = drain.newer_;
  if (drain.newer_ != nullptr) drain.newer_->older_ = drain.older_;
  if (oldest_ == &drain) oldest_ = drain.newer_;
  if (newest_ == &drain) newest_ = drain.older_;
  drain.older_ = drain.newer_ = drain.older_of_network_ = drain.newer_of_network_ = nullptr;
  drain.network_ = nullptr;
  drain.listed_ = false;
  --listed_;
}

void DrainingConnections::end_locked(Drain& drain) {
  unlink_locked(drain);
  drain.ended_.store(true, std::memory_order_relaxed);
  // What the client still sends is no longer read: its next bytes reset the connection, and the
  // drain's read ends at once.
  ::shutdown(drain.socket_, SHUT_RDWR);
}

}  // namespace corvane::http_server
