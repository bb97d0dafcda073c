/*
 * Appends protobuf fields to one growing string, each as a tag followed by its payload, so fields
 * appear in call order.
 */
#include "telemetry/protobuf_writer.hpp"

#include <bit>

namespace corvane::telemetry {

// Emits seven bits per byte, lowest group first, with the high bit set on all but the last: 300
// becomes AC 02, and 0 still yields one byte.
void ProtobufWriter::raw_varint(std::uint64_t value) {
  while (value >= 0x80) {
    out_.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out_.push_back(static_cast<char>(value));
}

void ProtobufWriter::raw_little_endian(std::uint64_t value, int size) {
  for (int i = 0; i < size; ++i) out_.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// Field 1 with wire type 2 gives (1 << 3) | 2, the single byte 0A.
void ProtobufWriter::tag(std::uint32_t field, std::uint8_t wire_type) {
  raw_varint((static_cast<std::uint64_t>(field) << 3) | wire_type);
}

void ProtobufWriter::varint(std::uint32_t field, std::uint64_t value) {
  tag(field, 0);
  raw_varint(value);
}

void ProtobufWriter::fixed64(std::uint32_t field, std::uint64_t value) {
  tag(field, 1);
  raw_little_endian(value, 8);
}

void ProtobufWriter::fixed32(std::uint32_t field, std::uint32_t value) {
  tag(field, 5);
  raw_little_endian(value, 4);
}

void ProtobufWriter::double_value(std::uint32_t field, double value) {
  fixed64(field, std::bit_cast<std::uint64_t>(value));
}

void ProtobufWriter::bytes(std::uint32_t field, std::string_view value) {
  tag(field, 2);
  raw_varint(value.size());
  out_.append(value);
}

}  // namespace corvane::telemetry
