#pragma once
// A socket that a C client library owns (libpq, MariaDB Connector/C), watched for readiness on the
// runtime. The descriptor is released to the library, never closed here, and registered afresh
// when the library's socket number changes (a reconnect may reuse or change it). A connection kept
// by a process-wide pool can outlive its runtime: when the runtime's context shuts down, the
// descriptor leaves its reactor and the socket watches nothing more. Include it from .cpp files
// only: it pulls in Asio.

#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/context_lifetime.hpp"

namespace corvane::core {

class BorrowedSocket {
 public:
  explicit BorrowedSocket(boost::asio::any_io_executor executor)
      : executor_(std::move(executor)),
        lifetime_(ContextLifetime::of(
            boost::asio::query(executor_, boost::asio::execution::context))),
        watch_(lifetime_->watch([this] { drop(); })) {}
  ~BorrowedSocket() {
    if (watch_) {
      lifetime_->forget(*watch_, [this] { drop(); });
    } else {
      drop();
    }
  }
  BorrowedSocket(const BorrowedSocket&) = delete;
  BorrowedSocket& operator=(const BorrowedSocket&) = delete;

  // The watched descriptor for the library's current socket; null when it has none or the
  // runtime has shut down.
  boost::asio::posix::stream_descriptor* watch(int fd) {
    if (fd < 0 || !watch_ || lifetime_->ended()) {
      drop();
      return nullptr;
    }
    if (fd != fd_) {
      drop();
      socket_.emplace(executor_, fd);
      fd_ = fd;
    }
    return &*socket_;
  }

  // Waits until the library's socket `fd` is ready; false without a socket or on an error.
  boost::asio::awaitable<bool> wait(int fd, boost::asio::posix::descriptor_base::wait_type type) {
    auto* socket = watch(fd);
    if (!socket) co_return false;
    boost::system::error_code ec;
    auto waiting = socket->async_wait(type, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    co_await std::move(waiting);
    co_return !ec;
  }

  // Stops watching; the library keeps its descriptor.
  void drop() {
    if (socket_) {
      boost::system::error_code ec;
      socket_->cancel(ec);
      socket_->release();
      socket_.reset();
    }
    fd_ = -1;
  }

  const boost::asio::any_io_executor& executor() const { return executor_; }

 private:
  boost::asio::any_io_executor executor_;
  std::shared_ptr<ContextLifetime> lifetime_;
  std::optional<ContextLifetime::Watch> watch_;
  std::optional<boost::asio::posix::stream_descriptor> socket_;
  int fd_ = -1;
};

}  // namespace corvane::core
