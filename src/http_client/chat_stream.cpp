/*
 * Turns the bytes of a server-sent event stream into either a list of events or one assembled chat
 * completion. feed cuts the bytes into lines, line splits off the field name, and data_line offers
 * a JSON object to take_chat, which folds chat frames into acc_; other data gathers in pending_
 * until dispatch moves it to events_. Once a chat frame was seen, chat_ stays set and decides what
 * finish returns. finish moves the gathered state out, so it is to be called once, after the last
 * feed.
 */
#include "http_client/chat_stream.hpp"

#include <fmt/format.h>

#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "core/unicode_text.hpp"

namespace corvane::http_client {

namespace bj = boost::json;

namespace {

// Walks nested objects by key and yields null as soon as a step is missing or is not an object, so
// callers need a single test. The result points into v; accumulate_chat_chunk therefore finishes
// reading through it before it moves the chunk.
const bj::value* at_pointer(const bj::value& v, std::initializer_list<std::string_view> keys) {
  const bj::value* at = &v;
  for (auto key : keys) {
    if (!at->is_object()) return nullptr;
    at = at->get_object().if_contains(key);
    if (!at) return nullptr;
  }
  return at;
}

void append_piece(ChatStreamAccumulator& acc, const bj::string& piece, const TextListener* l) {
  acc.content.append(piece.data(), piece.size());
  if (l && *l) (*l)(std::string_view(piece.data(), piece.size()));
}

// The text of an error event: its `message` when that is a string, else the value's JSON.
std::string error_text(const bj::value& err) {
  const bj::value* message = err.is_object() ? err.get_object().if_contains("message") : nullptr;
  if (message && message->is_string()) return std::string(message->get_string());
  return json::to_text(err);
}

bool is_string(const bj::object& obj, std::string_view key, std::string_view value) {
  const auto* at = obj.if_contains(key);
  return at && at->is_string() && at->get_string() == value;
}

// A chunk of a chat-completions stream, or a frame of an Anthropic-style message stream (its
// keep-alive counts once the stream is known to be one).
bool is_chat_frame(const bj::object& obj, bool chat_seen) {
  if (is_string(obj, "object", "chat.completion.chunk")) return true;
  if (const auto* choices = obj.if_contains("choices"); choices && choices->is_array()) {
    // One choice with a delta is enough, so a chunk without the expected object member still
    // counts. A whole completion carries a message in its choices instead and does not match here.
    for (const auto& choice : choices->get_array())
      if (choice.is_object() && choice.get_object().contains("delta")) return true;
  }
  const auto* type = obj.if_contains("type");
  if (!type || !type->is_string()) return false;
  static constexpr std::string_view kFrames[] = {
      "message_start",       "message_delta",       "message_stop",
      "content_block_start", "content_block_delta", "content_block_stop"};
  const std::string_view name(type->get_string());
  for (auto frame : kFrames)
    if (name == frame) return true;
  return chat_seen && name == "ping";
}

}  // namespace

void accumulate_chat_chunk(ChatStreamAccumulator& acc, bj::value chunk,
                           const TextListener* listener) {
  if (!chunk.is_object()) return;
  auto& obj = chunk.get_object();
  // An error outranks any text in the same chunk, which is then not read. A later error replaces
  // an earlier one.
  if (const auto* err = obj.if_contains("error")) {
    acc.error = error_text(*err);
    return;
  }
  if (const auto* type = obj.if_contains("type");
      type && type->is_string() && type->get_string() == "content_block_delta") {
    if (const auto* text = at_pointer(chunk, {"delta", "text"}); text && text->is_string())
      append_piece(acc, text->get_string(), listener);
    return;
  }
  if (const auto* choices = obj.if_contains("choices"); choices && choices->is_array()) {
    for (const auto& choice : choices->get_array()) {
      if (const auto* text = at_pointer(choice, {"delta", "content"}); text && text->is_string())
        append_piece(acc, text->get_string(), listener);
      if (choice.is_object()) {
        // Chunks before the last one commonly carry a null here; the string test keeps such a null
        // from counting as a reason. The last string seen stays.
        if (const auto* fr = choice.get_object().if_contains("finish_reason");
            fr && fr->is_string())
          acc.finish_reason = std::string(fr->get_string());
      }
    }
  }
  // Comes last because the move empties obj, and the loops above read from it. The first chunk
  // with an id is kept whole as the base of the assembled object.
  if (!acc.first_chunk && obj.contains("id")) acc.first_chunk = std::move(obj);
}

std::expected<bj::value, std::string> finish_chat_stream(ChatStreamAccumulator acc) {
  if (acc.error) return std::unexpected(std::move(*acc.error));
  // The id and other top-level members of the first chunk survive; object and choices are
  // overwritten, as the chunk's own choices hold only a fragment.
  bj::object out = acc.first_chunk ? std::move(*acc.first_chunk) : bj::object();
  out["object"] = "chat.completion";
  bj::object message;
  message["role"] = "assistant";
  message["content"] = acc.content;
  bj::object choice;
  choice["index"] = 0;
  choice["message"] = std::move(message);
  choice["finish_reason"] = acc.finish_reason ? bj::string(*acc.finish_reason) : bj::string("stop");
  bj::array choices;
  choices.push_back(std::move(choice));
  out["choices"] = std::move(choices);
  return bj::value(std::move(out));
}

std::expected<bool, std::string> SseReader::feed(std::string_view bytes) {
  if (done_) return true;
  // Only the new bytes can end the line kept from before.
  std::size_t from = buffer_.size();
  buffer_.append(bytes);
  std::size_t start = 0;
  for (;;) {
    // With "data: a" kept from the last call and a line feed arriving, from is 7 and start is 0:
    // the search begins at the new byte, yet the whole line is passed on.
    const auto nl = buffer_.find('\n', from);
    if (nl == std::string::npos) break;
    line(std::string_view(buffer_).substr(start, nl - start));
    start = from = nl + 1;
    if (done_) {
      buffer_.clear();
      return true;
    }
  }
  // Only the unfinished last line is left, so the limit measures that alone; a tail of exactly
  // 1048576 bytes still passes.
  buffer_.erase(0, start);
  if (buffer_.size() > kMaxEventLine) {
    buffer_.clear();
    return std::unexpected(fmt::format("an event line is longer than {} bytes", kMaxEventLine));
  }
  return false;
}

void SseReader::line(std::string_view raw) {
  while (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  if (raw.empty()) return dispatch();
  // Blanks before a field are let pass; a line of blanks alone is no field.
  const auto start = raw.find_first_not_of(" \t\f\v");
  if (start == std::string_view::npos) return;
  const auto text = raw.substr(start);
  if (text.front() == ':') return;
  const auto colon = text.find(':');
  const auto field = text.substr(0, colon);
  auto value = colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
  // One space after the colon is syntax and any further one is data: two spaces before x give a
  // value of one space and x.
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  if (field == "data") {
    data_line(value);
  } else if (field == "event") {
    pending_.name = std::string(value);
  } else if (field == "id") {
    pending_.id = std::string(value);
  }
}

bool SseReader::take_chat(bj::value& payload) {
  auto* obj = payload.if_object();
  if (!obj) return false;
  if (const auto* err = obj->if_contains("error")) {
    // Whatever its value, it ends a chat completion as failed; only an error report (an object
    // with its message) also ends any other stream so.
    acc_.error = error_text(*err);
    const auto* message = err->is_object() ? err->get_object().if_contains("message") : nullptr;
    // Returning false leaves the payload unmoved, so data_line can still store it as an ordinary
    // event. The error set above then matters only if finish finds chat_ set.
    if (!message || !message->is_string()) return false;
    report_ = *acc_.error;
    return true;
  }
  if (!is_chat_frame(*obj, chat_)) return false;
  chat_ = true;
  accumulate_chat_chunk(acc_, std::move(payload), listener_);
  return true;
}

void SseReader::data_line(std::string_view value) {
  // Trimmed for the tests and the parse only; pending_ receives the value with its blanks.
  const auto payload = text::trim_ascii_whitespace(value);
  if (payload == "[DONE]") {
    // finish skips its own dispatch once done_ is set, so an event still open has to be closed
    // here.
    dispatch();
    done_ = true;
    return;
  }
  // A chat stream's chunks are read line by line, so one that leaves out the blank lines between
  // its chunks still assembles.
  if (payload.starts_with('{')) {
    if (auto parsed = json::read_json(payload)) {
      if (take_chat(*parsed)) return;
      // Spares dispatch a second parse of a one-line event. A further data line voids this value
      // below, because the event's data is then the joined text.
      if (pending_.lines == 0) pending_.value = std::move(*parsed);
    }
  }
  if (pending_.lines > 0) {
    pending_.value.reset();
    pending_.data += '\n';
  }
  pending_.data.append(value);
  ++pending_.lines;
}

void SseReader::dispatch() {
  // A name or id without data makes no event, and the reset keeps it from reaching the next one.
  if (pending_.lines == 0) {
    pending_ = Pending();
    return;
  }
  bj::value data;
  if (pending_.value) {
    data = std::move(*pending_.value);
  } else if (auto parsed = json::read_json(pending_.data)) {
    // A chunk written over several data lines.
    if (pending_.lines > 1 && take_chat(*parsed)) {
      pending_ = Pending();
      return;
    }
    data = std::move(*parsed);
  } else {
    data = bj::string(pending_.data);
  }
  bj::object event;
  if (pending_.name) event["event"] = *pending_.name;
  if (pending_.id) event["id"] = *pending_.id;
  event["data"] = std::move(data);
  // Must precede the reset, after which the size would be zero.
  events_bytes_ += pending_.bytes();
  pending_ = Pending();
  events_.emplace_back(std::move(event));
  if (event_listener_ && *event_listener_) (*event_listener_)(events_.back());
}

std::expected<bj::value, std::string> SseReader::finish() {
  // After "[DONE]" the open event was already dispatched by data_line.
  if (!done_) dispatch();
  if (chat_) {
    auto assembled = finish_chat_stream(std::move(acc_));
    if (assembled && !events_.empty()) assembled->as_object()["events"] = std::move(events_);
    return assembled;
  }
  if (report_) return std::unexpected(std::move(*report_));
  return bj::value(std::move(events_));
}

}  // namespace corvane::http_client
