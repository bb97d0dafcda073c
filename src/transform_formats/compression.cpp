/*
 * Turns a value picked from a JSON document into compressed, text-encoded form, and turns such
 * text back into a string or parsed JSON. Both coroutines follow the same path: resolve the
 * algorithm name, fetch the input text, check it against the byte bound, move the bytes into a job
 * for the CPU pool, await it and store the result. The byte-level functions expect the canonical
 * name that parse_compression_algorithm returns, not a configured alias. Failures travel back as
 * strings inside std::expected. The document is written only by the last step, so a returned error
 * leaves it as it was.
 */
#include "transform_formats/compression.hpp"

#include <algorithm>
#include <memory>

#include <zlib.h>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "config/types/transform_compress.hpp"
#include "core/base64.hpp"
#include "core/byte_encoding.hpp"
#include "core/cpu_pool.hpp"
#include "core/json_read.hpp"
#include "core/unicode_text.hpp"
#include "transform_formats/kinds.hpp"

namespace corvane::transform_formats {

namespace {

std::string normalise_name(std::string_view name) {
  return text::ascii_lower(text::trim_unicode_whitespace(name));
}

// Writes the lowest byte first whatever the host's byte order, as the gzip trailer requires:
// 0x01020304 is appended as 04 03 02 01.
void put_le32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Raw deflate (negative window bits) or zlib framing of the whole input in one call.
std::expected<std::string, std::string> deflate_all(std::string_view input, int level,
                                                    int window_bits) {
  z_stream zs{};
  // Window bits of 15 give a zlib header and checksum, while -15 gives bare deflate data with
  // neither.
  if (deflateInit2(&zs, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::unexpected(std::string("compression could not start"));
  }
  std::string out;
  // The bound depends on the level and window set by deflateInit2, so it can only be asked for
  // after that call. Sizing the buffer up front is what lets a single deflate call finish.
  out.resize(deflateBound(&zs, static_cast<uLong>(input.size())) + 16);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  zs.avail_in = static_cast<uInt>(input.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  // Z_FINISH with all input present returns Z_STREAM_END only once the whole stream is written, so
  // any other code means the output is incomplete.
  int rc = deflate(&zs, Z_FINISH);
  std::size_t produced = zs.total_out;
  // Released before rc is examined, so that the failure and success paths both free zlib's state.
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::unexpected(std::string("compression failed"));
  out.resize(produced);
  return out;
}

// Maps zlib's return code and message to a stable description. The order matters: truncation is
// decided from the code first, then the message texts are compared, and whatever is left counts as
// corrupt data. A zlib stream that asks for a preset dictionary ends in that last group, since it
// sets no message.
std::string describe_inflate_fault(std::string_view algorithm, int rc, const char* msg,
                                   bool input_exhausted) {
  std::string what;
  // zlib leaves msg null when it has no text for the fault, and a std::string must not be built
  // from a null pointer.
  std::string zmsg = msg ? msg : "";
  if (rc == Z_BUF_ERROR || (rc == Z_OK && input_exhausted)) {
    what = "unexpected end of file";
  } else if (zmsg == "incorrect header check" || zmsg == "unknown compression method" ||
             zmsg == "unknown header flags set" || zmsg == "invalid window size") {
    what = algorithm == "gzip" ? "invalid gzip header" : "invalid " + std::string(algorithm) +
                                                              " header";
  } else if (zmsg == "incorrect data check" || zmsg == "incorrect length check") {
    what = "corrupt " + std::string(algorithm) + " stream does not have a matching checksum";
  } else if (rc == Z_MEM_ERROR) {
    what = "out of memory";
  } else {
    what = "corrupt deflate stream";
  }
  return "not valid " + std::string(algorithm) + " data: " + what;
}

// Text form of the compressed bytes.
std::expected<std::string, std::string> decode_compressed_text(std::string_view text,
                                                               std::string_view encoding) {
  // Both names run the same three attempts, so a value labelled base64url may also be in the
  // standard form. The first decoder that accepts the text wins, and the reported error is that of
  // the last attempt.
  if (encoding == "base64" || encoding == "base64url") {
    if (auto b = base64::decode(text, base64::standard)) return *b;
    if (auto b = base64::decode(text, base64::url_safe_no_pad)) return *b;
    auto last = base64::decode(text, base64::standard_no_pad);
    if (last) return *last;
    return std::unexpected("not valid base64: " + last.error());
  }
  if (encoding == "hex") {
    // The loop below reads digits in pairs, so an even length is what keeps text[i + 1] in range.
    if (text.size() % 2 != 0) {
      return std::unexpected(std::string("not valid hex: odd number of characters"));
    }
    std::string out;
    out.reserve(text.size() / 2);
    auto digit = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    for (std::size_t i = 0; i < text.size(); i += 2) {
      int hi = digit(text[i]);
      int lo = digit(text[i + 1]);
      if (hi < 0 || lo < 0) {
        return std::unexpected(std::string("not valid hex: invalid digit found in string"));
      }
      // Either letter case works: "1f8B" gives 1 * 16 + 15 = 31 and 8 * 16 + 11 = 139, the bytes
      // 1F 8B.
      out.push_back(static_cast<char>(hi * 16 + lo));
    }
    return out;
  }
  return std::unexpected("unsupported encoding '" + std::string(encoding) +
                         "' — use base64, base64url or hex");
}

std::expected<std::string, std::string> input_text(const boost::json::value& data,
                                                   const std::string& path) {
  // A blank path selects the whole document rather than counting as a missing value.
  if (text::trim_unicode_whitespace(path).empty()) return value_text(data);
  auto v = value_at_simple_path(data, path);
  if (!v) return std::unexpected("No data found: " + path);
  return value_text(*v);
}

std::string over_bound(std::uint64_t size, std::uint64_t bound) {
  return "input is " + std::to_string(size) + " bytes, over the " + std::to_string(bound) +
         " byte compression limit";
}

}  // namespace

std::expected<std::string, std::string> parse_compression_algorithm(
    const std::optional<std::string>& name) {
  // An absent setting means gzip, whereas a name that is present but not recognised is an error.
  if (!name) return std::string("gzip");
  std::string n = normalise_name(*name);
  if (n == "gz" || n == "gzip") return std::string("gzip");
  if (n == "zlib") return std::string("zlib");
  if (n == "raw" || n == "deflate") return std::string("deflate");
  return std::unexpected("unsupported algorithm '" + n + "' — use gzip, zlib or deflate");
}

std::expected<std::string, std::string> compress_bytes(std::string_view input,
                                                       std::string_view algorithm,
                                                       std::uint32_t level) {
  // Clamped while still unsigned, so a huge configured level becomes 9 and cannot turn negative in
  // the cast.
  int lvl = static_cast<int>(std::min<std::uint32_t>(level, 9));
  if (algorithm == "zlib") return deflate_all(input, lvl, 15);
  auto raw = deflate_all(input, lvl, -15);
  // Any name other than zlib and deflate continues into the gzip framing below, which is why
  // callers pass a name that has already been resolved.
  if (!raw || algorithm == "deflate") return raw;
  // gzip: the header is written here so that its bytes never depend on the zlib build.
  std::string out;
  // The gzip frame adds 18 bytes: a 10-byte header and an 8-byte trailer.
  out.reserve(raw->size() + 18);
  // The gzip extra-flags byte tells how hard the compressor worked: 2 for level 9, 4 for levels 0
  // and 1, and 0 for the rest, such as the default 6.
  const char xfl = lvl == 9 ? 2 : (lvl <= 1 ? 4 : 0);
  out.append({'\x1f', '\x8b', '\x08', '\x00', '\x00', '\x00', '\x00', '\x00', xfl, '\xff'});
  out += *raw;
  // Calling crc32 with a null buffer returns the starting value. The checksum covers the
  // uncompressed input, not the deflate data just appended.
  uLong crc = crc32(0L, Z_NULL, 0);
  // crc32 takes at most uInt bytes per call.
  for (std::size_t off = 0; off < input.size();) {
    auto n = static_cast<uInt>(std::min<std::size_t>(input.size() - off, 1u << 30));
    crc = crc32(crc, reinterpret_cast<const Bytef*>(input.data() + off), n);
    off += n;
  }
  put_le32(out, static_cast<std::uint32_t>(crc));
  // The trailer holds the input length modulo 2^32, after the checksum. An input of 2^32 + 5 bytes
  // would be recorded as 5.
  put_le32(out, static_cast<std::uint32_t>(input.size() & 0xFFFFFFFFu));
  return out;
}

std::expected<std::string, std::string> decompress_bytes(std::string_view input,
                                                         std::string_view algorithm,
                                                         std::size_t cap, DecodedBytes* held) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib expect a gzip header and check the gzip trailer
  // itself. Anything that is neither gzip nor zlib is read as raw deflate, which has no checksum
  // to verify.
  int bits = algorithm == "gzip" ? 15 + 16 : algorithm == "zlib" ? 15 : -15;
  if (inflateInit2(&zs, bits) != Z_OK) {
    return std::unexpected("not valid " + std::string(algorithm) + " data: out of memory");
  }
  std::string out;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  zs.avail_in = static_cast<uInt>(input.size());
  constexpr std::size_t chunk = 64 * 1024;
  int rc = Z_OK;
  // Leaving this loop because the cap is reached is not an error here. The result then holds
  // exactly cap bytes, which the caller recognises as too large.
  while (out.size() < cap) {
    std::size_t room = std::min(chunk, cap - out.size());
    std::size_t before = out.size();
    // The output grows by doubling, never past the cap; the cap's last byte only tells an output
    // past the bound and is not held.
    if (held && !held->grow_to(std::min(before + room, cap - 1))) {
      // Every early return after inflateInit2 has to call inflateEnd, or zlib's internal state
      // leaks.
      inflateEnd(&zs);
      return std::unexpected(decoded_in_flight_refusal(held->owner()));
    }
    if (out.capacity() < before + room) {
      // With a capacity of 64 KiB and a need for 128 KiB this reserves 128 KiB, then 256 KiB, and
      // so on, so the bytes already written are copied only a few times.
      out.reserve(std::min(cap, std::max(before + room, 2 * out.capacity())));
    }
    out.resize(before + room);
    // Taken anew on each pass, because the reserve and resize above may have moved the buffer.
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + before);
    zs.avail_out = static_cast<uInt>(room);
    rc = inflate(&zs, Z_NO_FLUSH);
    // Drops the part of the chunk that inflate did not fill. If 1000 of 65536 bytes were written,
    // avail_out is 64536 and the string grows by 1000.
    out.resize(before + (room - zs.avail_out));
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK) {
      // The description is built before inflateEnd, while zs.msg can still be read.
      std::string fault = describe_inflate_fault(algorithm, rc, zs.msg, zs.avail_in == 0);
      inflateEnd(&zs);
      return std::unexpected(fault);
    }
    // Input used up with output room to spare means the stream stopped before its end marker. When
    // the room is also used up, zlib may still hold pending output, so the loop goes round again.
    if (zs.avail_in == 0 && zs.avail_out != 0) {
      inflateEnd(&zs);
      return std::unexpected(describe_inflate_fault(algorithm, Z_BUF_ERROR, nullptr, true));
    }
  }
  inflateEnd(&zs);
  return out;
}

// Both t and data are references that stay in use after the co_await, so the caller must keep them
// alive until the coroutine has finished.
AsyncKindResult apply_compress(const config::TransformCompress& t, boost::json::value& data,
                               FormatLimits limits, Owner owner) {
  const std::uint64_t bound = limits.max_compress_bytes;
  auto algorithm = parse_compression_algorithm(t.algorithm);
  if (!algorithm) co_return std::unexpected(algorithm.error());
  auto input = input_text(data, t.value);
  if (!input) co_return std::unexpected(input.error());
  if (input->size() > bound) co_return std::unexpected(over_bound(input->size(), bound));
  const std::uint32_t level = t.level ? std::min<std::uint32_t>(*t.level, 9) : 6;
  // Named job and awaitable: GCC 12 destroys temporaries inside a co_await expression twice.
  auto job = [bytes = std::move(*input), alg = *algorithm, level]() {
    return compress_bytes(bytes, alg, level);
  };
  auto pending = core::run_cpu_bound(std::move(owner), std::move(job));
  auto compressed = co_await std::move(pending);
  if (!compressed) co_return std::unexpected(compressed.error());
  auto text = encode_bytes(*compressed, t.encoding.value_or("base64"));
  if (!text) {
    // Dereferencing t.encoding relies on encode_bytes accepting the default "base64", so that only
    // a configured name can be refused.
    co_return std::unexpected("unsupported encoding '" + normalise_name(*t.encoding) +
                              "' — use base64, base64url or hex");
  }
  store_under_key(data, t.key, boost::json::value(boost::json::string(*text)));
  co_return KindResult{};
}

AsyncKindResult apply_decompress(const config::TransformDecompress& t, boost::json::value& data,
                                 FormatLimits limits, Owner owner, Owner client) {
  const std::uint64_t bound = limits.max_compress_bytes;
  auto algorithm = parse_compression_algorithm(t.algorithm);
  if (!algorithm) co_return std::unexpected(algorithm.error());
  auto input = input_text(data, t.value);
  if (!input) co_return std::unexpected(input.error());
  auto bytes = decode_compressed_text(text::trim_unicode_whitespace(*input),
                                      normalise_name(t.encoding.value_or("base64")));
  if (!bytes) co_return std::unexpected(bytes.error());
  // The bound applies to the compressed bytes after text decoding, not to the longer base64 or hex
  // text.
  if (bytes->size() > bound) co_return std::unexpected(over_bound(bytes->size(), bound));
  // The output is one decoded part: within the node's bound too, when that is the smaller.
  const std::uint64_t part = decode_bounds(limits.input_bound).part;
  const std::uint64_t out_bound = std::min(bound, part);
  // One byte more than allowed is enough to prove an overflow without expanding the rest. With a
  // bound of 1000 and a part limit of 400, out_bound is 400 and the cap 401, so 401 bytes of
  // output mean too large.
  const std::size_t cap = static_cast<std::size_t>(out_bound) + 1;
  // Held until the output is stored: what the decode built is in flight until then.
  auto held = std::make_shared<DecodedBytes>(std::move(client));
  auto job = [in = std::move(*bytes), alg = *algorithm, cap, held]() {
    return decompress_bytes(in, alg, cap, held.get());
  };
  auto pending = core::run_cpu_bound(std::move(owner), std::move(job));
  auto output = co_await std::move(pending);
  if (!output) co_return std::unexpected(output.error());
  if (output->size() > out_bound) {
    co_return std::unexpected(
        "decompressed output exceeds the " + std::to_string(out_bound) +
        " byte limit — refusing to expand it" +
        (out_bound < bound ? " (" + bound_origin(kPartMultiple) + ")" : std::string()));
  }
  // Checked before either branch, because the output becomes JSON string content or JSON source
  // text and both must be UTF-8.
  if (!text::is_valid_utf8(*output)) {
    co_return std::unexpected(std::string("decompressed data is not UTF-8"));
  }
  boost::json::value result;
  if (t.json.value_or(false)) {
    auto parsed = json::read_json(*output);
    if (!parsed) co_return std::unexpected("decompressed data is not JSON: " + parsed.error().text());
    result = std::move(*parsed);
  } else {
    result = boost::json::string(*output);
  }
  store_under_key(data, t.key, std::move(result));
  co_return KindResult{};
}

}  // namespace corvane::transform_formats
