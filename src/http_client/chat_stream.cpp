#include "http_client/chat_stream.hpp"

#include <fmt/format.h>

#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "core/unicode_text.hpp"

namespace corvane::http_client {

namespace bj = boost::json;

namespace {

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

}  // namespace

void accumulate_chat_chunk(ChatStreamAccumulator& acc, bj::value chunk,
                           const TextListener* listener) {
  if (!chunk.is_object()) return;
  auto& obj = chunk.get_object();
  if (const auto* err = obj.if_contains("error")) {
    const bj::value* message =
        err->is_object() ? err->get_object().if_contains("message") : nullptr;
    if (message && message->is_string())
      acc.error = std::string(message->get_string());
    else
      acc.error = json::to_text(*err);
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
        if (const auto* fr = choice.get_object().if_contains("finish_reason");
            fr && fr->is_string())
          acc.finish_reason = std::string(fr->get_string());
      }
    }
  }
  if (!acc.first_chunk && obj.contains("id")) acc.first_chunk = std::move(obj);
}

std::expected<bj::value, std::string> finish_chat_stream(ChatStreamAccumulator acc) {
  if (acc.error) return std::unexpected(std::move(*acc.error));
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
    const auto nl = buffer_.find('\n', from);
    if (nl == std::string::npos) break;
    line(std::string_view(buffer_).substr(start, nl - start));
    start = from = nl + 1;
    if (done_) {
      buffer_.clear();
      return true;
    }
  }
  buffer_.erase(0, start);
  if (buffer_.size() > kMaxEventLine) {
    buffer_.clear();
    return std::unexpected(fmt::format("an event line is longer than {} bytes", kMaxEventLine));
  }
  return false;
}

void SseReader::line(std::string_view raw) {
  while (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  const auto text = text::trim_ascii_whitespace(raw);
  if (text.size() < 5 || text.front() == ':') return;
  if (text.substr(0, 5) != "data:") return;
  const auto payload = text::trim_ascii_whitespace(text.substr(5));
  if (payload == "[DONE]") {
    done_ = true;
    return;
  }
  auto parsed = json::read_json(payload);
  if (!parsed) return;
  accumulate_chat_chunk(acc_, std::move(*parsed), listener_);
}

}  // namespace corvane::http_client
