// libFuzzer target for compression: any bytes inflate as gzip, zlib and raw deflate to at most the
// output bound or fail with a message; any bytes compressed by each algorithm inflate back to
// themselves.

#include <string>

#include "fuzz_support.hpp"
#include "transform_formats/compression.hpp"

namespace tf = corvane::transform_formats;
using corvane::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = corvane::fuzz::as_text(data, size);
  constexpr std::size_t cap = 1 << 20;
  for (std::string_view algorithm : {"gzip", "zlib", "deflate"}) {
    auto out = tf::decompress_bytes(bytes, algorithm, cap);
    if (out) {
      check(out->size() <= cap, "inflated past the bound");
    } else {
      check(!out.error().empty(), "empty inflate error");
    }
    const std::uint32_t level = size ? data[0] % 10 : 6;
    auto packed = tf::compress_bytes(bytes, algorithm, level);
    check(packed.has_value(), "compression failed");
    auto back = tf::decompress_bytes(*packed, algorithm, size + 1);
    check(back.has_value() && *back == bytes, "compressed bytes do not inflate back");
  }
  return 0;
}
