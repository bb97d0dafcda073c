#include "http_server/connection_deadlines.hpp"

#include <sys/ioctl.h>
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

// A connection's phase: waiting with nothing of a request arrived, reading a request's head,
// answering one, or ended by close_idle or at the cap.
constexpr int kWaiting = 0;
constexpr int kReading = 1;
constexpr int kBusy = 2;
constexpr int kClosed = 3;
constexpr int kGaveWay = 4;  // ended at the cap, not yet let go of

}  // namespace

ConnectionDeadlines::Watch::Watch(ConnectionDeadlines& owner, int socket)
    : Watch(owner, socket, GivingWayOrder::process()) {}

ConnectionDeadlines::Watch::Watch(ConnectionDeadlines& owner, int socket, GivingWayOrder& places)
    : owner_(owner), places_(places), deadline_(kNever), phase_(kWaiting), socket_(socket) {
  owner_.add(*this);
  places_.add(*this, 0);
  places_.wait(*this, coarse_now());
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
  // A connection close_idle or the cap has ended stays ended.
  int expected = kBusy;
  if (phase_.compare_exchange_strong(expected, kWaiting)) places_.wait(*this, coarse_now());
}

bool ConnectionDeadlines::Watch::reading() {
  int expected = phase_.load();
  while (expected == kWaiting || expected == kBusy) {
    if (phase_.compare_exchange_weak(expected, kReading)) {
      if (expected == kWaiting) places_.leave(*this, GivingWayOrder::Kind::waiting);
      progress_since_ = coarse_now();
      return true;
    }
  }
  return expected == kReading;
}

void ConnectionDeadlines::Watch::head_pending(bool pending) {
  if (pending) {
    places_.hold(*this, GivingWayOrder::Kind::head, progress_since_);
  } else {
    places_.leave(*this, GivingWayOrder::Kind::head);
  }
}

void ConnectionDeadlines::Watch::counts_in(std::uint64_t share) { places_.move(*this, share); }

void ConnectionDeadlines::Watch::body_progress(std::uint64_t total) {
  if (in_body_) {
    places_.progress(*this, total);
    return;
  }
  in_body_ = true;
  places_.hold(*this, GivingWayOrder::Kind::body, coarse_now(), total);
}

void ConnectionDeadlines::Watch::body_ended() {
  in_body_ = false;
  places_.leave(*this, GivingWayOrder::Kind::body);
}

bool ConnectionDeadlines::Watch::claim_busy() {
  int expected = kReading;
  return phase_.compare_exchange_strong(expected, kBusy) || expected == kBusy;
}

void ConnectionDeadlines::Watch::release() {
  owner_.remove(*this);
  places_.remove(*this);
  int expected = kGaveWay;
  if (phase_.compare_exchange_strong(expected, kClosed)) places_.let_go();
}

auto ConnectionDeadlines::Watch::give_way(GivingWayOrder::Kind kind) -> Ending {
  if (kind == GivingWayOrder::Kind::waiting) {
    // A request whose bytes have come is being read, though the connection has not read them yet.
    int arrived = 0;
    if (::ioctl(socket_, FIONREAD, &arrived) == 0 && arrived > 0) return {};
  }
  // The exchange decides between this and the connection moving on meanwhile: bytes read, a head
  // read whole, a body ended.
  int expected = kind == GivingWayOrder::Kind::waiting ? kWaiting
                 : kind == GivingWayOrder::Kind::head  ? kReading
                                                       : kBusy;
  if (!phase_.compare_exchange_strong(expected, kGaveWay)) return {};
  places_.gave_way();
  ::shutdown(socket_, SHUT_RDWR);
  return {true, {}};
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
