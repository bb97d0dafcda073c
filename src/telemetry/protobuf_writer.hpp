#pragma once
// A small protocol-buffers writer: varints, fixed-width numbers and length-delimited fields, with
// nested messages built in their own writer and appended with their length.

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::telemetry {

class ProtobufWriter {
 public:
  // Each writes the field even when it holds the default value; callers skip defaults themselves
  // where the schema allows it.
  void varint(std::uint32_t field, std::uint64_t value);
  void fixed64(std::uint32_t field, std::uint64_t value);
  void fixed32(std::uint32_t field, std::uint32_t value);
  void double_value(std::uint32_t field, double value);
  void bytes(std::uint32_t field, std::string_view value);
  void message(std::uint32_t field, const ProtobufWriter& nested) { bytes(field, nested.out_); }

  const std::string& data() const& { return out_; }
  std::string data() && { return std::move(out_); }

 private:
  void tag(std::uint32_t field, std::uint8_t wire_type);
  void raw_varint(std::uint64_t value);
  void raw_little_endian(std::uint64_t value, int size);

  std::string out_;
};

}  // namespace corvane::telemetry
