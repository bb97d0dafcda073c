/*
 * Walks client bytes through a small state machine, one frame part after another, to find each
 * extended length and clear a refused one in place. The state lives in the members between calls,
 * so a header may be split over reads at any byte.
 */
#include "websocket/frame_lengths.hpp"

#include <algorithm>

namespace corvane::websocket {

namespace {

constexpr unsigned char kMaskBit = 0x80;
constexpr unsigned char kLengthBits = 0x7f;
constexpr unsigned char kTopBit = 0x80;
constexpr unsigned char kTwoByteLength = 126;
constexpr unsigned char kEightByteLength = 127;
constexpr std::uint8_t kKeyBytes = 4;

}  // namespace

void ClientFrameLengths::after_length() {
  if (masked_) {
    part_ = Part::key;
    left_ = kKeyBytes;
    return;
  }
  part_ = payload_ > 0 ? Part::payload : Part::first;
}

void ClientFrameLengths::follow(std::span<unsigned char> bytes) {
  std::size_t at = 0;
  while (at < bytes.size() && part_ != Part::refused) {
    unsigned char& byte = bytes[at];
    switch (part_) {
      case Part::first:
        part_ = Part::second;
        ++at;
        break;
      case Part::second: {
        masked_ = (byte & kMaskBit) != 0;
        const unsigned char length = byte & kLengthBits;
        ++at;
        payload_ = 0;
        // 126 and 127 announce a length in the next 2 or 8 bytes; a smaller value is the length
        // itself.
        if (length == kTwoByteLength || length == kEightByteLength) {
          part_ = Part::length;
          left_ = length == kTwoByteLength ? 2 : 8;
          clearing_ = false;
          break;
        }
        payload_ = length;
        after_length();
        break;
      }
      case Part::length:
        // Only the first of eight length bytes can carry the top bit; a two-byte length is 16 bits.
        if (left_ == 8 && (byte & kTopBit) != 0) clearing_ = true;
        if (clearing_) byte = 0;
        // Big-endian: the bytes 0x01 0x00 after a 126 give 256. Cleared bytes add zero, and the
        // flag holds for the remaining seven even when they come in a later call.
        payload_ = (payload_ << 8) | byte;
        ++at;
        if (--left_ > 0) break;
        if (clearing_) {
          part_ = Part::refused;
          break;
        }
        after_length();
        break;
      case Part::key:
        ++at;
        if (--left_ == 0) part_ = payload_ > 0 ? Part::payload : Part::first;
        break;
      case Part::payload: {
        // Payload is skipped in bulk: with 300 bytes to come and 100 in the span, 200 are left for
        // the next call.
        const std::uint64_t skipped = std::min<std::uint64_t>(payload_, bytes.size() - at);
        at += static_cast<std::size_t>(skipped);
        payload_ -= skipped;
        if (payload_ == 0) part_ = Part::first;
        break;
      }
      case Part::refused:
        break;
    }
  }
}

}  // namespace corvane::websocket
