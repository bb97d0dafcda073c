#pragma once
// The queue between managed job runs and the background S3 uploader: bounded, first in first out,
// many senders and one receiver. Senders never wait: a send fails at once when the queue is full,
// when the sending organization already has its share of the places in it (a quarter, at least
// one; the node's own messages may take every place), or when the queue is closed. The queue
// closes when the last sender is dropped (the receiver still gets what is left) or when the
// receiver is dropped (every later send fails).

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/owner.hpp"
#include "core/uuid.hpp"

namespace corvane::object_storage {

// One run's result document to store under its key.
struct S3Upload {
  std::string key;
  std::string body;  // the document as JSON text
  Uuid run_uuid;     // for the log events only
};

// The objects of pruned runs to delete.
struct S3Delete {
  std::vector<std::string> keys;
};

using S3UploadMessage = std::variant<S3Upload, S3Delete>;

namespace detail {
struct UploadQueueState;
}

enum class SendError { Full, Closed };

class S3UploadSender {
 public:
  S3UploadSender(const S3UploadSender& other);
  S3UploadSender& operator=(const S3UploadSender& other);
  S3UploadSender(S3UploadSender&& other) noexcept;
  S3UploadSender& operator=(S3UploadSender&& other) noexcept;
  ~S3UploadSender();

  // Queues the owner's message, or fails at once (the message is then dropped).
  std::expected<void, SendError> try_send(const Owner& owner, S3UploadMessage message) const;
  // The same for the node's own message.
  std::expected<void, SendError> try_send(S3UploadMessage message) const {
    return try_send(Owner::node(), std::move(message));
  }

 private:
  friend std::pair<S3UploadSender, class S3UploadReceiver> make_s3_upload_queue(std::size_t);
  explicit S3UploadSender(std::shared_ptr<detail::UploadQueueState> state);
  void drop();
  std::shared_ptr<detail::UploadQueueState> state_;
};

class S3UploadReceiver {
 public:
  S3UploadReceiver(S3UploadReceiver&&) noexcept = default;
  S3UploadReceiver& operator=(S3UploadReceiver&&) noexcept = default;
  ~S3UploadReceiver();

  // The next message; nothing once the queue is closed and empty.
  boost::asio::awaitable<std::optional<S3UploadMessage>> receive();

 private:
  friend std::pair<S3UploadSender, S3UploadReceiver> make_s3_upload_queue(std::size_t);
  explicit S3UploadReceiver(std::shared_ptr<detail::UploadQueueState> state)
      : state_(std::move(state)) {}
  std::shared_ptr<detail::UploadQueueState> state_;
};

// A queue holding at most `capacity` messages (at least one), each organization's at most
// `s3_queue_owner_share(capacity)`.
std::pair<S3UploadSender, S3UploadReceiver> make_s3_upload_queue(std::size_t capacity);

// A quarter of the queue's places, at least one.
std::size_t s3_queue_owner_share(std::size_t capacity);

// The queue's capacity from CORVANE__S3_QUEUE_DEPTH: an unsigned decimal ("+" allowed); unset,
// unparsable or zero gives 256.
std::size_t s3_queue_depth_from_env();

}  // namespace corvane::object_storage
