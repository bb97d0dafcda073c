#pragma once
// Follows the frame headers of what a WebSocket client sends, over the bytes as they are read
// and before the WebSocket layer parses them. A 64-bit payload length must have its top bit
// clear (RFC 6455 section 5.2); Beast takes one that has it set as a length like any other and
// waits for that many bytes, or, when its message bound is set, closes with 1009 (message too
// big). A header that carries such a length has its eight length bytes cleared as they pass, a
// length of zero written in eight bytes, which is not the minimal encoding: Beast refuses it as
// a protocol error, closing with 1002 before it reads any payload. Nothing else is changed; once
// a length was refused the bytes are no longer looked at (the connection ends with that frame).

#include <cstddef>
#include <cstdint>
#include <span>

namespace corvane::websocket {

class ClientFrameLengths {
 public:
  // `bytes` are the next ones read from the client, in order; a length that must be refused is
  // cleared in place.
  void follow(std::span<unsigned char> bytes);
  // A length with its top bit set has been seen (and cleared).
  bool refused() const { return part_ == Part::refused; }

 private:
  enum class Part : std::uint8_t { first, second, length, key, payload, refused };
  // The header after its length bytes: the masking key, the payload, or the next frame.
  void after_length();

  Part part_ = Part::first;
  bool masked_ = false;
  bool clearing_ = false;  // the length being read has its top bit set
  std::uint8_t left_ = 0;  // bytes left of the extended length or of the masking key
  std::uint64_t payload_ = 0;  // the length being read, then the payload bytes still to come
};

}  // namespace corvane::websocket
