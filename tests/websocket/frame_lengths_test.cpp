// What a client sends, followed frame by frame before the WebSocket layer reads it: a 64-bit
// length with its top bit set is cleared, wherever the reads split the bytes, and nothing else
// is touched, payloads that look like headers included.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "websocket/frame_lengths.hpp"

namespace corvane::websocket {
namespace {

using Bytes = std::vector<unsigned char>;

Bytes bytes_of(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<unsigned char>(v));
  return out;
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes repeated(std::size_t n, int value) { return Bytes(n, static_cast<unsigned char>(value)); }

const Bytes kKey = bytes_of({1, 2, 3, 4});
// A masked text frame of 2 bytes, whose payload reads as the start of a header announcing 2^63.
const Bytes kSmall = bytes_of({0x81, 0x82}) + kKey + bytes_of({0x81, 0xff});
// A top-bit length, and the same header as Beast is to see it.
const Bytes kTopBit = bytes_of({0x81, 0xff, 0x80, 0, 0, 0, 0, 0, 0, 1}) + kKey;
const Bytes kTopBitCleared = bytes_of({0x81, 0xff, 0, 0, 0, 0, 0, 0, 0, 0}) + kKey;
// A 16-bit length of 300 whose payload holds top-bit headers.
const Bytes kMedium = bytes_of({0x82, 0xfe, 0x01, 0x2c}) + kKey + [] {
  Bytes payload;
  while (payload.size() < 300) payload = payload + bytes_of({0x81, 0xff, 0xff});
  payload.resize(300);
  return payload;
}();
// A 64-bit length of 65,536 (top bit clear), unmasked, its payload all 0xff.
const Bytes kLarge = bytes_of({0x02, 0x7f, 0, 0, 0, 0, 0, 1, 0, 0}) + repeated(65'536, 0xff);
// Empty frames: a masked Ping and an unmasked continuation.
const Bytes kEmpty = bytes_of({0x89, 0x80}) + kKey + bytes_of({0x80, 0x00});

// Follows `sent` in reads of `step` bytes; what the reads hold afterwards.
Bytes followed(Bytes sent, std::size_t step, bool& refused) {
  ClientFrameLengths lengths;
  for (std::size_t at = 0; at < sent.size(); at += step) {
    const std::size_t n = std::min(step, sent.size() - at);
    lengths.follow(std::span(sent.data() + at, n));
  }
  refused = lengths.refused();
  return sent;
}

TEST(ClientFrameLengths, ClearsATopBitLengthWhereverTheReadsSplitIt) {
  struct Case {
    const char* name;
    Bytes sent;
    Bytes seen;
    bool refused;
  };
  const Case cases[] = {
      {"frames of every length form", kSmall + kMedium + kLarge + kEmpty,
       kSmall + kMedium + kLarge + kEmpty, false},
      {"a top-bit length first", kTopBit + kSmall, kTopBitCleared + kSmall, true},
      {"a top-bit length after frames whose payloads look like one", kSmall + kMedium + kTopBit,
       kSmall + kMedium + kTopBitCleared, true},
      {"after a 64-bit length", kLarge + kEmpty + kTopBit, kLarge + kEmpty + kTopBitCleared, true},
      {"on a control frame", bytes_of({0x89, 0xff, 0xff, 9, 9, 9, 9, 9, 9, 9}) + kKey,
       bytes_of({0x89, 0xff, 0, 0, 0, 0, 0, 0, 0, 0}) + kKey, true},
      {"unmasked, and only the first of two", bytes_of({0x82, 0x7f, 0x80, 0, 0, 0, 0, 0, 0, 0}) +
       kTopBit, bytes_of({0x82, 0x7f, 0, 0, 0, 0, 0, 0, 0, 0}) + kTopBit, true},
  };
  for (const auto& c : cases) {
    for (std::size_t step : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7},
                             std::size_t{4096}, c.sent.size()}) {
      SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(step));
      bool refused = false;
      EXPECT_TRUE(followed(c.sent, step, refused) == c.seen);
      EXPECT_EQ(refused, c.refused);
    }
  }
}

}  // namespace
}  // namespace corvane::websocket
