#include "http_server/connection_deadlines.hpp"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>

#include <optional>

namespace corvane::http_server {
namespace {

// The monotonic clock as the kernel last ticked it: one load from the shared page rather than a
// reading of the processor's counter, about ten times cheaper, late by at most its resolution.
// A deadline is moved on every step of every request, so it is taken from this one.
ConnectionDeadlines::Clock::rep coarse_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return std::chrono::duration_cast<ConnectionDeadlines::Clock::duration>(
             std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec))
      .count();
}

// The resolution of coarse_now, added to every deadline so that none comes early.
ConnectionDeadlines::Clock::rep coarse_resolution() {
  static const ConnectionDeadlines::Clock::rep resolution = [] {
    timespec ts{};
    ::clock_getres(CLOCK_MONOTONIC_COARSE, &ts);
    return std::chrono::duration_cast<ConnectionDeadlines::Clock::duration>(
               std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec))
        .count();
  }();
  return resolution;
}

constexpr auto kNever = ConnectionDeadlines::Clock::time_point::max().time_since_epoch().count();

// A connection's phase: waiting with nothing of a request arrived, reading a request's head,
// answering one, or ended by close_idle or give_way.
constexpr int kWaiting = 0;
constexpr int kReading = 1;
constexpr int kBusy = 2;
constexpr int kClosed = 3;
constexpr int kGaveWay = 4;  // ended by give_way, not yet let go of

}  // namespace

ConnectionDeadlines::Watch::Watch(ConnectionDeadlines& owner, int socket)
    : Watch(owner, socket, WaitingConnections::process()) {}

ConnectionDeadlines::Watch::Watch(ConnectionDeadlines& owner, int socket,
                                  WaitingConnections& waiting)
    : owner_(owner),
      waiting_(waiting),
      deadline_(kNever),
      phase_(kWaiting),
      socket_(socket),
      shard_(WaitingConnections::shard_of_this_thread()) {
  owner_.add(*this);
  waiting_.enqueue(*this);
}

ConnectionDeadlines::Watch::~Watch() { release(); }

void ConnectionDeadlines::Watch::expires_after(std::chrono::milliseconds limit) {
  const auto after = std::chrono::duration_cast<Clock::duration>(limit).count();
  deadline_.store(coarse_now() + coarse_resolution() + after, std::memory_order_relaxed);
}

void ConnectionDeadlines::Watch::expires_never() {
  deadline_.store(kNever, std::memory_order_relaxed);
}

void ConnectionDeadlines::Watch::idle() {
  // A connection close_idle or give_way has ended stays ended.
  int expected = kBusy;
  if (phase_.compare_exchange_strong(expected, kWaiting)) waiting_.enqueue(*this);
}

bool ConnectionDeadlines::Watch::reading() {
  int expected = phase_.load();
  while (expected == kWaiting || expected == kBusy) {
    if (phase_.compare_exchange_weak(expected, kReading)) {
      if (expected == kWaiting) waiting_.dequeue(*this);
      progress_since_.store(coarse_now(), std::memory_order_relaxed);
      return true;
    }
  }
  return expected == kReading;
}

void ConnectionDeadlines::Watch::body_progress(std::uint64_t total) {
  if (!in_body_.load(std::memory_order_relaxed)) {
    progress_since_.store(coarse_now(), std::memory_order_relaxed);
    in_body_.store(true, std::memory_order_relaxed);
  }
  body_bytes_.store(total, std::memory_order_relaxed);
}

void ConnectionDeadlines::Watch::body_ended() {
  in_body_.store(false, std::memory_order_relaxed);
  progress_since_.store(0, std::memory_order_relaxed);
}

bool ConnectionDeadlines::Watch::claim_busy() {
  int expected = kReading;
  return phase_.compare_exchange_strong(expected, kBusy) || expected == kBusy;
}

void ConnectionDeadlines::Watch::release() {
  owner_.remove(*this);
  waiting_.dequeue(*this);
  int expected = kGaveWay;
  if (phase_.compare_exchange_strong(expected, kClosed))
    waiting_.giving_way_.fetch_sub(1, std::memory_order_relaxed);
}

std::size_t ConnectionDeadlines::sweep(Clock::time_point now) {
  const auto now_count = now.time_since_epoch().count();
  std::size_t expired = 0;
  std::lock_guard lock(mutex_);
  for (Watch* watch = head_; watch != nullptr; watch = watch->next_) {
    if (watch->deadline_.load(std::memory_order_relaxed) > now_count) continue;
    // Once: a connection that does not end at once is not shut down again.
    watch->deadline_.store(kNever, std::memory_order_relaxed);
    ::shutdown(watch->socket_, SHUT_RDWR);
    ++expired;
  }
  return expired;
}

std::size_t ConnectionDeadlines::close_idle() {
  std::size_t closed = 0;
  std::lock_guard lock(mutex_);
  for (Watch* watch = head_; watch != nullptr; watch = watch->next_) {
    // The exchange decides between this and a request head the connection has just read.
    int expected = watch->phase_.load();
    while ((expected == kWaiting || expected == kReading) &&
           !watch->phase_.compare_exchange_weak(expected, kClosed)) {
    }
    if (expected != kWaiting && expected != kReading) continue;
    ::shutdown(watch->socket_, SHUT_RDWR);
    ++closed;
  }
  return closed;
}

namespace {

// The rate of a body of `bytes` arriving for `elapsed` (clock counts), when it is below `min_rate`
// bytes a second (any rate below UINT64_MAX).
std::optional<double> rate_below(std::uint64_t bytes, ConnectionDeadlines::Clock::rep elapsed,
                                 std::uint64_t min_rate) {
  const double seconds =
      std::chrono::duration<double>(ConnectionDeadlines::Clock::duration(elapsed)).count();
  const double rate = static_cast<double>(bytes) / seconds;
  if (min_rate != UINT64_MAX && rate >= static_cast<double>(min_rate)) return std::nullopt;
  return rate;
}

}  // namespace

std::pair<ConnectionDeadlines::Watch*, std::optional<Stalled>> ConnectionDeadlines::first_to_go(
    Clock::time_point now, const GivingWay& rule) const {
  const auto now_count = now.time_since_epoch().count();
  const auto grace_count = std::chrono::duration_cast<Clock::duration>(rule.grace).count();
  Watch* pick = nullptr;
  std::optional<Stalled> how;
  for (Watch* watch = head_; watch != nullptr; watch = watch->next_) {
    const auto since = watch->progress_since_.load(std::memory_order_relaxed);
    if (since == 0 || now_count - since <= grace_count) continue;
    const auto weight = rule.weight(watch->share_.load(std::memory_order_relaxed));
    if (!weight) continue;
    const int phase = watch->phase_.load();
    const bool body = phase == kBusy && watch->in_body_.load(std::memory_order_relaxed);
    const bool head = phase == kReading && watch->head_pending_.load(std::memory_order_relaxed);
    if (!head && !body) continue;
    if (body && !rate_below(watch->body_bytes_.load(), now_count - since, rule.min_rate)) continue;
    const Stalled candidate{*weight, since};
    if (!how || candidate.before(*how)) {
      pick = watch;
      how = candidate;
    }
  }
  return {pick, how};
}

std::optional<Stalled> ConnectionDeadlines::most_stalled(Clock::time_point now,
                                                         const GivingWay& rule) const {
  std::lock_guard lock(mutex_);
  return first_to_go(now, rule).second;
}

bool ConnectionDeadlines::give_way(Clock::time_point now, const GivingWay& rule,
                                   WaitingConnections& waiting) {
  std::lock_guard lock(mutex_);
  Watch* pick = first_to_go(now, rule).first;
  if (!pick) return false;
  // The exchanges decide between this and the connection moving on meanwhile: a head read whole,
  // a body ended.
  int expected = kReading;
  if (!pick->phase_.compare_exchange_strong(expected, kGaveWay)) {
    bool reading_body = true;
    expected = kBusy;
    if (!pick->in_body_.compare_exchange_strong(reading_body, false) ||
        !pick->phase_.compare_exchange_strong(expected, kGaveWay)) {
      return false;
    }
  }
  waiting.giving_way_.fetch_add(1, std::memory_order_relaxed);
  ::shutdown(pick->socket_, SHUT_RDWR);
  return true;
}

bool ConnectionDeadlines::empty() const {
  std::lock_guard lock(mutex_);
  return head_ == nullptr;
}

void ConnectionDeadlines::add(Watch& watch) {
  std::lock_guard lock(mutex_);
  watch.next_ = head_;
  if (head_ != nullptr) head_->prev_ = &watch;
  head_ = &watch;
  watch.listed_ = true;
}

void ConnectionDeadlines::remove(Watch& watch) {
  std::lock_guard lock(mutex_);
  if (!watch.listed_) return;
  if (watch.prev_ != nullptr) watch.prev_->next_ = watch.next_;
  if (watch.next_ != nullptr) watch.next_->prev_ = watch.prev_;
  if (head_ == &watch) head_ = watch.next_;
  watch.prev_ = watch.next_ = nullptr;
  watch.listed_ = false;
}

WaitingConnections& WaitingConnections::process() {
  static auto* waiting = new WaitingConnections();  // never destroyed: connections may end during exit
  return *waiting;
}

std::size_t WaitingConnections::shard_of_this_thread() {
  static std::atomic<std::size_t> threads{0};
  thread_local const std::size_t shard = threads.fetch_add(1) % kShards;
  return shard;
}

void WaitingConnections::enqueue(Watch& watch) {
  Shard& shard = shards_[watch.shard_];
  std::lock_guard lock(shard.mutex);
  if (watch.queued_) return;
  // Taken under the lock, so that each shard's queue is in the order of its stamps.
  watch.waiting_since_ = coarse_now();
  watch.older_ = shard.newest;
  watch.newer_ = nullptr;
  if (shard.newest != nullptr) shard.newest->newer_ = &watch;
  shard.newest = &watch;
  if (shard.oldest == nullptr) shard.oldest = &watch;
  watch.queued_ = true;
}

void WaitingConnections::dequeue(Watch& watch) {
  Shard& shard = shards_[watch.shard_];
  std::lock_guard lock(shard.mutex);
  unlink(shard, watch);
}

void WaitingConnections::unlink(Shard& shard, Watch& watch) {
  if (!watch.queued_) return;
  if (watch.older_ != nullptr) watch.older_->newer_ = watch.newer_;
  if (watch.newer_ != nullptr) watch.newer_->older_ = watch.older_;
  if (shard.oldest == &watch) shard.oldest = watch.newer_;
  if (shard.newest == &watch) shard.newest = watch.older_;
  watch.older_ = watch.newer_ = nullptr;
  watch.queued_ = false;
}

std::pair<WaitingConnections::Shard*, ConnectionDeadlines::Watch*> WaitingConnections::first_to_go(
    const GivingWay& rule, std::optional<Stalled>& how) {
  Shard* from = nullptr;
  Watch* picked = nullptr;
  how.reset();
  for (Shard& shard : shards_) {
    // Each shard's queue is in the order its connections began to wait.
    for (Watch* watch = shard.oldest; watch != nullptr; watch = watch->newer_) {
      const auto weight = rule.weight(watch->share_.load(std::memory_order_relaxed));
      if (!weight) continue;
      const Stalled candidate{*weight, watch->waiting_since_};
      if (!how || candidate.before(*how)) {
        from = &shard;
        picked = watch;
        how = candidate;
      }
      if (rule.shares.empty()) break;
    }
  }
  return {from, picked};
}

std::optional<Stalled> WaitingConnections::most_stalled(const GivingWay& rule) {
  std::array<std::unique_lock<std::mutex>, kShards> locks;
  for (std::size_t i = 0; i < kShards; ++i) locks[i] = std::unique_lock(shards_[i].mutex);
  std::optional<Stalled> how;
  first_to_go(rule, how);
  return how;
}

bool WaitingConnections::give_way(const GivingWay& rule) {
  // Every shard held at once, so that the first of all is found; only the cap comes here.
  std::array<std::unique_lock<std::mutex>, kShards> locks;
  for (std::size_t i = 0; i < kShards; ++i) locks[i] = std::unique_lock(shards_[i].mutex);
  for (;;) {
    std::optional<Stalled> how;
    auto [from, picked] = first_to_go(rule, how);
    if (picked == nullptr) return false;
    Watch& watch = *picked;
    unlink(*from, watch);
    // A request whose bytes have come is being read, though the connection has not read them yet.
    int arrived = 0;
    if (::ioctl(watch.socket_, FIONREAD, &arrived) == 0 && arrived > 0) continue;
    // The exchange decides between this and bytes the connection has just read.
    int expected = kWaiting;
    if (!watch.phase_.compare_exchange_strong(expected, kGaveWay)) continue;
    giving_way_.fetch_add(1, std::memory_order_relaxed);
    ::shutdown(watch.socket_, SHUT_RDWR);
    return true;
  }
}

}  // namespace corvane::http_server
