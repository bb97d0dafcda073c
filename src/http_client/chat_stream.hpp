#pragma once
// Reading a server-sent event stream: its events, and, when the stream is a chat completion, the
// object a non-streaming call would have returned, folded from its chunks.

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::http_client {

// Receives each streamed text piece as it arrives.
using TextListener = std::function<void(std::string_view)>;
// Receives each event of a stream that is not a chat-completion chunk, as it arrives.
using EventListener = std::function<void(const boost::json::value&)>;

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

// Reads the events out of arriving bytes. Only complete lines are read: "data:" lines gather
// into an event, which a blank line ends (and "event:" and "id:" name); the payload "[DONE]" ends
// the stream. A data line that is a chat-completion chunk (or an Anthropic-style message frame,
// or an error report) goes to the accumulator; every other event is kept as
// {"event", "id", "data"}, its data the JSON it holds or else its text.
class SseReader {
 public:
  explicit SseReader(const TextListener* listener, const EventListener* events = nullptr)
      : listener_(listener), event_listener_(events) {}

  // True once "[DONE]" was seen (later calls then do nothing); the failure when a line grows
  // past kMaxEventLine without its end.
  std::expected<bool, std::string> feed(std::string_view bytes);
  bool done() const { return done_; }
  // Bytes the reader holds: the line it waits to end, the event it gathers, the events kept and
  // the text assembled so far.
  std::size_t kept_bytes() const {
    return buffer_.size() + pending_.bytes() + events_bytes_ + acc_.content.size();
  }
  ChatStreamAccumulator take() { return std::move(acc_); }
  // The body of the stream, once it ended: a stream that carried a chat-completion chunk is the
  // assembled chat.completion (with the other events under "events" when there were any); any
  // other is the list of its events. The event whose lines arrived without the blank line that
  // ends it is read too. Fails with the error of the stream's error event.
  std::expected<boost::json::value, std::string> finish();

 private:
  struct Pending {
    std::optional<std::string> name, id;
    std::string data;
    std::size_t lines = 0;
    std::optional<boost::json::value> value;  // the only data line, read as JSON
    std::size_t bytes() const {
      return data.size() + (name ? name->size() : 0) + (id ? id->size() : 0);
    }
  };

  void line(std::string_view text);
  void data_line(std::string_view value);
  // Whether the payload belongs to the chat completion (it then went to the accumulator, moved).
  bool take_chat(boost::json::value& payload);
  void dispatch();

  const TextListener* listener_;
  const EventListener* event_listener_;
  std::string buffer_;
  Pending pending_;
  boost::json::array events_;
  std::size_t events_bytes_ = 0;
  ChatStreamAccumulator acc_;
  bool chat_ = false;
  std::optional<std::string> report_;  // the last error report
  bool done_ = false;
};

}  // namespace corvane::http_client
