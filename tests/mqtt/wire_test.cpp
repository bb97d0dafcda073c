// The broker's reader of the session expiry a DISCONNECT sets, over hand-written frames.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "mqtt/wire.hpp"

namespace corvane::mqtt::wire {
namespace {

// Puts the DISCONNECT type byte and a one-byte remaining length before the body. A length byte
// above 127 would announce a continuation, so bodies must stay within 127 bytes.
std::string frame(std::string body) {
  return std::string("\xE0", 1) + static_cast<char>(body.size()) + body;
}

TEST(DisconnectSessionExpiry, ReadsTheIntervalAmongTheOtherProperties) {
  using namespace std::string_literals;
  struct Case {
    const char* what;
    std::string frame;
    // Empty both when no expiry is given and when the frame is malformed; an explicit zero stays
    // distinct from that.
    std::optional<std::uint32_t> expiry;
  };
  // The s suffix keeps the zero bytes, where a plain literal would end at the first. In "expiry",
  // 00 00 01 2C is big-endian: 256 + 44 = 300.
  const Case cases[] = {
      {"no body", frame(""), std::nullopt},
      {"reason only", frame("\x00"s), std::nullopt},
      {"no properties", frame("\x00\x00"s), std::nullopt},
      {"expiry", frame("\x00\x05\x11\x00\x00\x01\x2C"s), 300},
      {"expiry zero", frame("\x04\x05\x11\x00\x00\x00\x00"s), 0},
      {"after a reason string and a user property",
       frame("\x00\x11\x1F\x00\x02hi\x26\x00\x01k\x00\x01v\x11\x00\x00\x00\x07"s), 7},
      {"cut short", frame("\x00\x05\x11\x00\x00\x01"s), std::nullopt},
      {"string past the block", frame("\x00\x03\x1F\x00\x09"s), std::nullopt},
      {"property a DISCONNECT cannot carry", frame("\x00\x06\x02\x00\x00\x00\x01\x11"s),
       std::nullopt},
      {"block longer than the frame", frame("\x00\x20\x11\x00\x00\x00\x01"s), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(disconnect_session_expiry(c.frame), c.expiry) << c.what;
  }
}

}  // namespace
}  // namespace corvane::mqtt::wire
