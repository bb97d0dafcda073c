#include "http_server/connection_deadlines.hpp"

#include <sys/socket.h>
#include <time.h>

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

// A connection's phase: between requests, answering one, or ended by close_idle.
constexpr int kIdle = 0;
constexpr int kBusy = 1;
constexpr int kClosed = 2;

}  // namespace

ConnectionDeadlines::Watch::Watch(ConnectionDeadlines& owner, int socket)
    : owner_(owner), deadline_(kNever), phase_(kIdle), socket_(socket) {
  owner_.add(*this);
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
  // A connection close_idle has ended stays ended.
  int expected = kBusy;
  phase_.compare_exchange_strong(expected, kIdle);
}

bool ConnectionDeadlines::Watch::claim_busy() {
  int expected = kIdle;
  return phase_.compare_exchange_strong(expected, kBusy) || expected == kBusy;
}

void ConnectionDeadlines::Watch::release() { owner_.remove(*this); }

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
    // The exchange decides between this and a request the connection has just read.
    int expected = kIdle;
    if (!watch->phase_.compare_exchange_strong(expected, kClosed)) continue;
    ::shutdown(watch->socket_, SHUT_RDWR);
    ++closed;
  }
  return closed;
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

}  // namespace corvane::http_server
