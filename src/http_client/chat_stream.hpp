#pragma once
// Folding the events of a streamed chat-completion answer into the object a non-streaming call
// would have returned, and the line reader of server-sent event streams that feeds it.

#include <boost/json/value.hpp>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::http_client {

// Receives each streamed text piece as it arrives.
using TextListener = std::function<void(std::string_view)>;

struct ChatStreamAccumulator {
  std::string content;
  std::optional<std::string> error;
  std::optional<std::string> finish_reason;
  std::optional<boost::json::object> first_chunk;
};

void accumulate_chat_chunk(ChatStreamAccumulator& acc, boost::json::value chunk,
                           const TextListener* listener);

// The assembled chat.completion object, or the text of the last error event.
std::expected<boost::json::value, std::string> finish_chat_stream(ChatStreamAccumulator acc);

// The longest line of an event stream: a line is kept until its end arrives, so one that never
// ends would otherwise grow for as long as the stream goes on.
inline constexpr std::size_t kMaxEventLine = 1 << 20;

// Reads "data:" lines out of arriving bytes. Only complete lines are read; the payload "[DONE]"
// ends the stream; other payloads that parse as JSON go to the accumulator.
class SseReader {
 public:
  explicit SseReader(const TextListener* listener) : listener_(listener) {}

  // True once "[DONE]" was seen (later calls then do nothing); the failure when a line grows
  // past kMaxEventLine without its end.
  std::expected<bool, std::string> feed(std::string_view bytes);
  bool done() const { return done_; }
  // Bytes the reader holds: the line it waits to end and the text assembled so far.
  std::size_t kept_bytes() const { return buffer_.size() + acc_.content.size(); }
  ChatStreamAccumulator take() { return std::move(acc_); }

 private:
  void line(std::string_view text);

  const TextListener* listener_;
  std::string buffer_;
  ChatStreamAccumulator acc_;
  bool done_ = false;
};

}  // namespace corvane::http_client
