/*
 * Reads protobuf wire bytes without a schema, so that tests can check encoded bodies independently
 * of the writer. One decode call covers one level: a nested message stays raw in its field's bytes
 * until it is decoded in turn. The lookups by number work on that flat list, and key_values
 * combines them to render attribute lists as text. Bad input is reported as a non-fatal gtest
 * failure, so the helpers still return something and the test runs on.
 */
#pragma once
// A tiny protobuf reader for checking encoded bodies: a message is the list of its fields.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::telemetry::testing {

// The wire type tells which member is filled, value or bytes; the other keeps its default. Signed
// numbers and doubles are held in value as raw bits.
struct ProtoField {
  std::uint32_t number = 0;
  int wire = 0;
  std::uint64_t value = 0;  // varint, fixed32 and fixed64
  std::string bytes;        // length-delimited
};

using ProtoMessage = std::vector<ProtoField>;

// Consumes the bytes from the view, lowest seven bits first: 0x96 0x01 gives 0x16 + (1 << 7) =
// 150. Fails when the input ends within a number, or when ten bytes have passed without one whose
// top bit is clear.
inline bool read_varint(std::string_view& in, std::uint64_t& out) {
  out = 0;
  for (int shift = 0; shift < 64 && !in.empty(); shift += 7) {
    const auto byte = static_cast<std::uint8_t>(in.front());
    in.remove_prefix(1);
    out |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}

// The fields of a message; a malformed message fails the test and gives what was read.
inline ProtoMessage decode(std::string_view in) {
  ProtoMessage message;
  while (!in.empty()) {
    std::uint64_t key = 0;
    if (!read_varint(in, key)) {
      ADD_FAILURE() << "truncated tag";
      return message;
    }
    ProtoField field;
    // A key of 133 means field 16 (133 >> 3) with wire type 5 (133 & 7).
    field.number = static_cast<std::uint32_t>(key >> 3);
    field.wire = static_cast<int>(key & 7);
    if (field.wire == 0) {
      if (!read_varint(in, field.value)) ADD_FAILURE() << "truncated varint";
    } else if (field.wire == 1 || field.wire == 5) {
      const std::size_t size = field.wire == 1 ? 8 : 4;
      if (in.size() < size) {
        ADD_FAILURE() << "truncated fixed field";
        return message;
      }
      for (std::size_t i = 0; i < size; ++i) {
        // Building the number by shifts makes it independent of the host's byte order. The inner
        // cast keeps a byte of 0x80 or more from being sign-extended over the higher bits.
        field.value |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(in[i])) << (8 * i);
      }
      in.remove_prefix(size);
    } else if (field.wire == 2) {
      std::uint64_t size = 0;
      // The length is compared with what is left before it is used, because remove_prefix must not
      // go beyond the end of the view.
      if (!read_varint(in, size) || size > in.size()) {
        ADD_FAILURE() << "truncated length-delimited field";
        return message;
      }
      field.bytes = std::string(in.substr(0, size));
      in.remove_prefix(size);
    } else {
      // The length of such a field is unknown, so there is no way to step over it and reading
      // stops.
      ADD_FAILURE() << "unexpected wire type " << field.wire;
      return message;
    }
    message.push_back(std::move(field));
  }
  return message;
}

// Keeps the order of the message, which the tests on repeated fields depend on.
inline std::vector<ProtoField> all(const ProtoMessage& message, std::uint32_t number) {
  std::vector<ProtoField> out;
  for (const auto& field : message) {
    if (field.number == number) out.push_back(field);
  }
  return out;
}

// The single field with that number (an empty field and a failure when it is not exactly one).
inline ProtoField one(const ProtoMessage& message, std::uint32_t number) {
  auto found = all(message, number);
  EXPECT_EQ(found.size(), 1u) << "field " << number;
  return found.empty() ? ProtoField{} : found.front();
}

inline bool has(const ProtoMessage& message, std::uint32_t number) {
  return !all(message, number).empty();
}

// KeyValue list (field `number`) as key -> rendered AnyValue ("s:text", "b:1", "i:-3", "d:1.5").
inline std::vector<std::pair<std::string, std::string>> key_values(const ProtoMessage& message,
                                                                   std::uint32_t number) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& kv : all(message, number)) {
    const auto pair = decode(kv.bytes);
    const auto value = decode(one(pair, 2).bytes);
    std::string rendered;
    // A value message with no field, or with several, leaves the text empty. That differs from a
    // present empty string, which renders as "s:".
    if (value.size() == 1) {
      const auto& v = value.front();
      switch (v.number) {
        case 1: rendered = "s:" + v.bytes; break;
        case 2: rendered = "b:" + std::to_string(v.value); break;
        // -3 travels as the unsigned number 2^64 - 3; the cast brings the sign back.
        case 3: rendered = "i:" + std::to_string(static_cast<std::int64_t>(v.value)); break;
        case 4: {
          double d = 0;
          // Reinterprets the 64 bits as a double. to_string then prints six decimals, so 1.5
          // becomes "1.500000".
          std::memcpy(&d, &v.value, sizeof d);
          rendered = "d:" + std::to_string(d);
          break;
        }
        default: rendered = "?";
      }
    }
    out.emplace_back(one(pair, 1).bytes, rendered);
  }
  return out;
}

}  // namespace corvane::telemetry::testing
