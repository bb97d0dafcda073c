/*
 * Keeps one growing byte buffer and three offsets that split it into consumed bytes, bytes read
 * and free room. A caller repeats prepare and commit, then calls next until it yields nothing or a
 * fault. A frame is handed out as a view and dropped by the following call, which keeps the view
 * readable in between.
 */
#include "mqtt_proxy/framing.hpp"

#include <cstring>

namespace corvane::mqtt_proxy {

std::span<char> FrameReader::prepare(std::size_t chunk) {
  begin_ += taken_;
  taken_ = 0;
  // What is left moves to the front, so the buffer stays as large as one frame and one read.
  if (begin_ > 0) {
    // With begin_ 10 and end_ 14, the four leftover bytes move to offset 0 and end_ becomes 4.
    const std::size_t left = end_ - begin_;
    if (left > 0) std::memmove(bytes_.data(), bytes_.data() + begin_, left);
    begin_ = 0;
    end_ = left;
  }
  if (bytes_.size() < end_ + chunk) bytes_.resize(end_ + chunk);
  return {bytes_.data() + end_, chunk};
}

void FrameReader::commit(std::size_t n) { end_ += std::min(n, bytes_.size() - end_); }

std::expected<std::optional<std::string_view>, codec::FrameFault> FrameReader::next() {
  begin_ += taken_;
  taken_ = 0;
  const std::string_view data = buffered();
  if (data.empty()) return std::nullopt;
  auto header = codec::peek_fixed_header(data);
  if (!header) return std::unexpected(header.error());
  if (!*header) return std::nullopt;
  if ((*header)->frame_length() > max_frame_length_) {
    return std::unexpected(
        codec::FrameFault{codec::FrameFault::Kind::PayloadTooLarge, (*header)->remaining_length});
  }
  if (data.size() < (*header)->frame_length()) return std::nullopt;
  taken_ = (*header)->frame_length();
  return data.substr(0, taken_);
}

std::string_view FrameReader::buffered() const {
  const std::size_t from = begin_ + taken_;
  return std::string_view(bytes_).substr(from, end_ - from);
}

}  // namespace corvane::mqtt_proxy
