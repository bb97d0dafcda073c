/*
 * Passes messages from many senders to one receiver through a deque that both ends share under one
 * mutex. A send checks the places, appends and then pokes a wake-up channel; the receiver takes
 * from the front, gives the place back, and waits on the channel only when it finds nothing. The
 * sender count and receiver_alive tell each end when the other is gone.
 */
#include "object_storage/s3_upload_queue.hpp"

#include <deque>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/env_settings.hpp"
#include "core/owner_limit.hpp"

namespace corvane::object_storage {

namespace asio = boost::asio;

namespace detail {

// The receiver waits on a one-slot channel that senders poke after every change.
using Wakeup = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct UploadQueueState {
  struct Queued {
    Owner owner;
    S3UploadMessage message;
  };

  explicit UploadQueueState(std::size_t places)
      : capacity(places), held(places, s3_queue_owner_share(places)) {}

  // Guards the fields below, except capacity, which stays as constructed.
  std::mutex mutex;
  std::deque<Queued> items;
  std::size_t capacity = 1;
  // The places each owner's messages take; one owner's full share leaves the others theirs.
  core::OwnerLimit held;
  std::size_t senders = 0;
  bool receiver_alive = true;
  std::unique_ptr<Wakeup> wakeup;  // made by the receiver's first wait, on its executor

  // Before the receiver's first wait there is no channel and nothing to wake, as receive checks
  // the items first. A failed try_send on a full slot loses nothing: a wake-up is already pending.
  void poke() {
    Wakeup* w = nullptr;
    {
      std::lock_guard lock(mutex);
      w = wakeup.get();
    }
    // Outside the lock: the waiting receiver may resume right here.
    if (w) w->try_send(boost::system::error_code{});
  }
};

}  // namespace detail

S3UploadSender::S3UploadSender(std::shared_ptr<detail::UploadQueueState> state)
    : state_(std::move(state)) {
  std::lock_guard lock(state_->mutex);
  ++state_->senders;
}

S3UploadSender::S3UploadSender(const S3UploadSender& other) : state_(other.state_) {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  ++state_->senders;
}

S3UploadSender& S3UploadSender::operator=(const S3UploadSender& other) {
  if (this != &other) {
    // The copy is counted before the old state is dropped, so assigning between senders of one
    // queue never brings the count to zero.
    S3UploadSender copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// The count moves along unchanged. The emptied sender answers Closed and drops nothing.
S3UploadSender::S3UploadSender(S3UploadSender&& other) noexcept : state_(std::move(other.state_)) {}

S3UploadSender& S3UploadSender::operator=(S3UploadSender&& other) noexcept {
  if (this != &other) {
    drop();
    state_ = std::move(other.state_);
  }
  return *this;
}

S3UploadSender::~S3UploadSender() { drop(); }

void S3UploadSender::drop() {
  if (!state_) return;
  bool last = false;
  {
    std::lock_guard lock(state_->mutex);
    last = --state_->senders == 0;
  }
  // Wakes a waiting receiver so that it sees the closed queue. poke takes the mutex itself, so the
  // lock must be gone by now.
  if (last) state_->poke();
  state_.reset();
}

std::expected<void, SendError> S3UploadSender::try_send(const Owner& owner,
                                                        S3UploadMessage message) const {
  if (!state_) return std::unexpected(SendError::Closed);
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive) return std::unexpected(SendError::Closed);
    // Capacity is tested first: a full queue must not take a place from the owner's share that no
    // message would give back.
    if (state_->items.size() >= state_->capacity || !state_->held.try_take(owner, 1)) {
      return std::unexpected(SendError::Full);
    }
    state_->items.push_back({owner, std::move(message)});
  }
  state_->poke();
  return {};
}

S3UploadReceiver::~S3UploadReceiver() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->receiver_alive = false;
  state_->items.clear();
}

asio::awaitable<std::optional<S3UploadMessage>> S3UploadReceiver::receive() {
  auto executor = co_await asio::this_coro::executor;
  // A wake-up is only a hint, since several sends may leave just one, so each round looks again
  // under the lock. Items come before the sender count, which lets the rest drain after closing.
  for (;;) {
    detail::Wakeup* wakeup = nullptr;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->items.empty()) {
        auto queued = std::move(state_->items.front());
        state_->items.pop_front();
        state_->held.give_back(queued.owner, 1);
        co_return std::move(queued.message);
      }
      if (state_->senders == 0) co_return std::nullopt;
      if (!state_->wakeup) state_->wakeup = std::make_unique<detail::Wakeup>(executor, 1);
      wakeup = state_->wakeup.get();
    }
    co_await wakeup->async_receive(asio::as_tuple(asio::use_awaitable));
  }
}

std::pair<S3UploadSender, S3UploadReceiver> make_s3_upload_queue(std::size_t capacity) {
  auto state = std::make_shared<detail::UploadQueueState>(capacity == 0 ? 1 : capacity);
  return {S3UploadSender(state), S3UploadReceiver(state)};
}

// 256 places give a share of 64; 3 places give 1.
std::size_t s3_queue_owner_share(std::size_t capacity) { return capacity / 4 > 0 ? capacity / 4 : 1; }

std::size_t s3_queue_depth_from_env() {
  return static_cast<std::size_t>(env::env_usize("CORVANE__S3_QUEUE_DEPTH", 256));
}

}  // namespace corvane::object_storage
