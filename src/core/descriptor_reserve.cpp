#include "core/descriptor_reserve.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/descriptors.hpp"

namespace corvane::core {

bool out_of_descriptors(const boost::system::error_code& ec) {
  return ec == boost::system::errc::too_many_files_open ||
         ec == boost::system::errc::too_many_files_open_in_system;
}

DescriptorReserve& DescriptorReserve::process() {
  // Never destroyed: a listener may still lend at exit.
  static auto* reserve = new DescriptorReserve(kReservedDescriptors);
  return *reserve;
}

DescriptorReserve::DescriptorReserve(std::size_t spares) : spares_(spares) {}

DescriptorReserve::~DescriptorReserve() {
  for (const int fd : held_) ::close(fd);
}

std::size_t DescriptorReserve::fill_locked() {
  while (held_.size() + lent_ < spares_) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    held_.push_back(fd);
  }
  return held_.size();
}

std::size_t DescriptorReserve::fill() {
  std::lock_guard lock(mutex_);
  return fill_locked();
}

std::size_t DescriptorReserve::resize(std::size_t spares) {
  std::lock_guard lock(mutex_);
  spares_ = spares;
  while (!held_.empty() && held_.size() + lent_ > spares_) {
    ::close(held_.back());
    held_.pop_back();
  }
  return fill_locked();
}

std::optional<DescriptorReserve::Lease> DescriptorReserve::lend() {
  {
    std::lock_guard lock(mutex_);
    if (!held_.empty() || fill_locked() > 0) {
      ::close(held_.back());
      held_.pop_back();
      ++lent_;
      return Lease(this);
    }
    if (lent_ == 0) return std::nullopt;  // none could be opened: nothing to ask back
  }
  if (auto* ask = ask_when_all_lent_.load()) ask();
  return std::nullopt;
}

void DescriptorReserve::on_all_lent(void (*ask)()) { ask_when_all_lent_.store(ask); }

std::optional<DescriptorReserve::Taken> DescriptorReserve::accept(int listener) {
  auto lease = lend();
  if (!lease) return std::nullopt;
  const int socket = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (socket < 0) return std::nullopt;
  return Taken{socket, std::move(*lease)};
}

std::size_t DescriptorReserve::turn_away(int listener, std::size_t most) {
  std::size_t closed = 0;
  while (closed < most) {
    auto taken = accept(listener);
    if (!taken) break;
    taken->lease.close_socket(taken->socket);
    ++closed;
  }
  return closed;
}

void DescriptorReserve::Lease::close_socket(int socket) {
  auto* reserve = std::exchange(reserve_, nullptr);
  if (!reserve) {
    ::close(socket);
    return;
  }
  std::lock_guard lock(reserve->mutex_);
  --reserve->lent_;
  if (reserve->held_.size() + reserve->lent_ >= reserve->spares_) {
    ::close(socket);  // the reserve was made smaller meanwhile
  } else if (!reserve->held_.empty()) {
    // dup3 closes the connection and leaves its number on /dev/null at once.
    if (::dup3(reserve->held_.back(), socket, O_CLOEXEC) == socket) {
      reserve->held_.push_back(socket);
    } else {
      ::close(socket);
    }
  } else {
    // No spare to copy and no number free to open one: the connection is ended and its socket
    // kept as the spare, closed when it is next lent.
    ::shutdown(socket, SHUT_RDWR);
    reserve->held_.push_back(socket);
  }
  reserve->fill_locked();
}

DescriptorReserve::Lease::~Lease() {
  if (!reserve_) return;
  std::lock_guard lock(reserve_->mutex_);
  --reserve_->lent_;
  reserve_->fill_locked();
}

}  // namespace corvane::core
