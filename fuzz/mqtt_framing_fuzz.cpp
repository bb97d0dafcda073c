// libFuzzer target for the MQTT fixed header and the framing of a connection's byte stream, as the
// broker's connections and the proxy's CONNECT read cut it. The first two bytes give the bound on a
// whole frame, the third how the stream arrives (the sizes of the reads); the rest is the stream.
// The stream is fed to a FrameReader read by read and must give the same frames as one pass of the
// fixed-header decoder over the whole stream, the same fault at the same frame, and the fault as
// soon as the offending header is in: the reader never holds more than one frame within the bound
// plus one read. The fixed-header readers agree with each other on every frame and every prefix.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "mqtt_proxy/codec.hpp"
#include "mqtt_proxy/framing.hpp"
#include "mqtt_proxy/packets.hpp"

namespace codec = corvane::mqtt_proxy::codec;
namespace mp = corvane::mqtt_proxy;
using corvane::fuzz::check;

namespace {

struct Reference {
  std::vector<std::string_view> frames;
  std::optional<codec::FrameFault> fault;
  std::size_t fault_header_end = 0;  // where the faulty frame's length bytes end
};

// One pass over the whole stream.
Reference cut_whole(std::string_view stream, std::size_t bound) {
  Reference out;
  std::size_t at = 0;
  while (at < stream.size()) {
    const auto rest = stream.substr(at);
    auto header = codec::peek_fixed_header(rest);
    if (!header) {
      out.fault = header.error();
      out.fault_header_end = at + std::min<std::size_t>(rest.size(), 5);
      return out;
    }
    if (!*header) return out;
    if ((*header)->frame_length() > bound) {
      out.fault = codec::FrameFault{codec::FrameFault::Kind::PayloadTooLarge,
                                    (*header)->remaining_length};
      out.fault_header_end = at + (*header)->header_length;
      return out;
    }
    if (rest.size() < (*header)->frame_length()) return out;
    out.frames.push_back(rest.substr(0, (*header)->frame_length()));
    at += (*header)->frame_length();
  }
  return out;
}

// The fixed-header readers on one whole frame and on its prefixes.
void check_header_readers(std::string_view frame) {
  auto whole = codec::read_fixed_header(frame, codec::kMaxRemainingLength);
  check(whole.has_value(), "a frame the reader cut does not read whole");
  check(whole->frame_length() == frame.size(), "frame length differs from the cut");
  if (whole->header_length == 1 + codec::varint_size(whole->remaining_length)) {
    std::string encoded(1, frame[0]);
    codec::append_varint(encoded, whole->remaining_length);
    check(encoded == frame.substr(0, whole->header_length),
          "a shortest remaining length does not encode back to its bytes");
  }
  // A limit below the remaining length refuses the frame from its header alone.
  if (whole->remaining_length > 0) {
    auto refused = codec::read_fixed_header(frame.substr(0, whole->header_length),
                                            whole->remaining_length - 1);
    check(!refused && refused.error().kind == codec::FrameFault::Kind::PayloadTooLarge &&
              refused.error().value == whole->remaining_length,
          "a remaining length above the limit is not refused from the header");
  }
  // Every prefix past the header asks for exactly the bytes that are missing.
  for (std::size_t cut : {whole->header_length, (whole->header_length + frame.size()) / 2}) {
    if (cut >= frame.size()) continue;
    auto partial = codec::read_fixed_header(frame.substr(0, cut), codec::kMaxRemainingLength);
    check(!partial && partial.error().kind == codec::FrameFault::Kind::InsufficientBytes &&
              partial.error().value == frame.size() - cut,
          "a prefix does not ask for the missing bytes");
  }
  // The proxy's cutter takes the same frame under its own limit.
  auto taken = mp::take_complete_packet(frame);
  if (whole->remaining_length <= mp::kMaxPacketRemainingLength) {
    check(taken && *taken && **taken == frame, "the proxy cuts another frame");
  } else {
    check(!taken.has_value(), "the proxy takes a frame above its limit");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  // Bounds from tiny to past the broker's packet limit.
  const std::size_t bound = 2 + ((std::size_t{data[0]} << 8 | data[1]) * 70'000 / 65'535);
  std::uint32_t reads = data[2] | 1u;
  const std::string_view stream = corvane::fuzz::as_text(data + 3, size - 3);

  const Reference reference = cut_whole(stream, bound);
  for (auto frame : reference.frames) check_header_readers(frame);

  mp::FrameReader reader(bound);
  std::size_t fed = 0;
  std::size_t frames = 0;
  std::size_t fed_before_last_read = 0;
  std::optional<codec::FrameFault> fault;
  while (!fault) {
    // Read sizes from 1 byte to 16 KiB, as a socket hands them out.
    reads = reads * 1'103'515'245u + 12'345u;
    const std::size_t chunk = 1 + (reads >> 8) % ((reads & 0x80) != 0 ? 16'384 : 64);
    auto room = reader.prepare(chunk);
    check(room.size() == chunk, "prepare gives another room than asked for");
    const std::size_t n = std::min(chunk, stream.size() - fed);
    std::copy_n(stream.data() + fed, n, room.data());
    reader.commit(n);
    fed_before_last_read = fed;
    fed += n;
    // What is left before a read is part of one frame within the bound, or a header still
    // without its last length byte.
    check(reader.buffered().size() <= std::max<std::size_t>(bound, 5) + chunk,
          "the reader holds more than a frame and a read", std::to_string(reader.buffered().size()));
    for (;;) {
      auto next = reader.next();
      if (!next) {
        fault = next.error();
        break;
      }
      if (!*next) break;
      check(frames < reference.frames.size() && **next == reference.frames[frames],
            "the reader cuts another frame than the whole pass");
      ++frames;
    }
    if (n == 0) break;
  }
  check(frames == reference.frames.size(), "the reader misses frames of the whole pass");
  check(fault.has_value() == reference.fault.has_value(), "the reader and the whole pass disagree on a fault");
  if (fault) {
    check(fault->kind == reference.fault->kind && fault->value == reference.fault->value,
          "the reader reports another fault");
    // Seen right after the read that brought the offending header in, not after another one.
    check(fed_before_last_read < reference.fault_header_end,
          "the fault is seen only after more reads than its header needed");
  }
  return 0;
}
