#pragma once
// Cutting one connection's incoming byte stream into whole MQTT frames under a size limit. The
// limit is checked as soon as a frame's length bytes have arrived, so a frame that announces more
// than the limit is refused from its first few bytes: the buffer only ever holds what has been
// read, at most one frame within the limit plus one read, never what a header announces.
//
// The reader does no I/O: the caller reads into `prepare`, says how much came with `commit`, and
// takes frames with `next`.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "mqtt_proxy/codec.hpp"

namespace corvane::mqtt_proxy {

// The largest CONNECT the listeners read before a client is known: a client identifier, a login
// and a will of a few KiB. A longer announced CONNECT closes the connection at once.
inline constexpr std::uint32_t kMaxConnectFrameLength = 16'384;

class FrameReader {
 public:
  // `max_frame_length` bounds a whole frame, fixed header included.
  explicit FrameReader(std::size_t max_frame_length) : max_frame_length_(max_frame_length) {}

  // The bound for the frames not yet taken (a connection raises it once it knows its client).
  void set_max_frame_length(std::size_t max_frame_length) { max_frame_length_ = max_frame_length; }
  std::size_t max_frame_length() const { return max_frame_length_; }

  // Room for one read of at most `chunk` bytes after what is buffered; `commit` the bytes the
  // read put there. Frames handed out before are no longer valid.
  std::span<char> prepare(std::size_t chunk);
  void commit(std::size_t n);

  // The whole frame at the front (valid until the next call of `next` or `prepare`), nothing
  // while more bytes are needed, or the fault: a malformed remaining length, or a frame above the
  // bound (PayloadTooLarge with the announced remaining length), known from its header alone.
  std::expected<std::optional<std::string_view>, codec::FrameFault> next();

  // The bytes read and not taken as frames.
  std::string_view buffered() const;

 private:
  std::size_t max_frame_length_;
  std::string bytes_;
  std::size_t begin_ = 0;  // first byte not taken
  std::size_t end_ = 0;    // end of what was read
  std::size_t taken_ = 0;  // the frame handed out last, dropped at the next call
};

}  // namespace corvane::mqtt_proxy
