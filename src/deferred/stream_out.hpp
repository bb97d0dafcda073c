#pragma once
// The stream forwarder: while the action named by an interface's `stream` block runs, the text
// pieces and the events it streams are batched (by time and by size) and published, one message
// per batch, to realtime channels through the `publish_mesh` seam. Messages are {"seq", "delta",
// "done"}, with "events" after "delta" when the batch holds events, and "dropped" on the last
// one when the bounded queue had to drop pieces.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "config/types/stream_out.hpp"
#include "runners/run_context.hpp"

namespace corvane::deferred {

inline constexpr std::size_t kStreamQueueCapacity = 8192;
inline constexpr std::chrono::seconds kStreamLifetime{1800};

struct StreamTarget {
  std::string organization;
  std::vector<std::string> channels;
};

struct StreamSettings {
  std::chrono::milliseconds flush_period{50};
  std::size_t flush_bytes = 200;  // UTF-8 bytes buffered before a batch goes out
};

// `flush_ms` clamped to 10..5000 (50 when absent); `flush_chars` 0 as 1 and at most 64000 (200
// when absent).
StreamSettings stream_settings(const config::StreamOut& stream);

using StreamPublisher = decltype(runners::RunServices::publish_mesh);

struct StreamQueue;
// A text piece, or an event of a stream that is not a chat completion.
using StreamPiece = std::variant<std::string, boost::json::value>;

// The producer's handle: copies share one bounded queue of 8192 pieces (an event is one) and one
// dropped counter; a piece that finds the queue full is dropped and counted; the last copy let go
// ends the stream.
class StreamForwarderHandle final : public runners::StreamSink {
 public:
  explicit StreamForwarderHandle(std::shared_ptr<StreamQueue> queue);
  ~StreamForwarderHandle() override;
  StreamForwarderHandle(const StreamForwarderHandle&) = delete;
  StreamForwarderHandle& operator=(const StreamForwarderHandle&) = delete;

  void send(std::string_view piece) override;
  void send_event(const boost::json::value& event) override;
  std::uint64_t dropped() const;

 private:
  void push(StreamPiece piece);

  std::shared_ptr<StreamQueue> queue_;
};

// Starts the forwarder task on `executor` and returns the producer's handle. The task ends once
// the queue is closed and drained (the last message has `done` true) or when `lifetime` passes
// ("stream forwarder hit its lifetime cap and was stopped"; nothing more is published).
std::shared_ptr<StreamForwarderHandle> spawn_stream_forwarder(
    const boost::asio::any_io_executor& executor, StreamTarget target, StreamSettings settings,
    StreamPublisher publish, std::chrono::steady_clock::duration lifetime = kStreamLifetime);

// The `start_stream_out` seam: warns and forwards nothing when `channel` was not given or
// resolved to no key; otherwise starts a forwarder for the action on the runtime.
boost::asio::awaitable<std::shared_ptr<runners::StreamSink>> start_stream_out(
    const config::StreamOut& stream, std::optional<std::vector<std::string>> channels,
    std::string organization, std::string action, const runners::RunServices& services);

}  // namespace corvane::deferred
