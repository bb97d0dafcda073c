#include "telemetry/ids.hpp"

#include <openssl/rand.h>

#include <random>

namespace corvane::telemetry {

namespace {

void fill_random(std::uint8_t* out, std::size_t size) {
  if (RAND_bytes(out, static_cast<int>(size)) == 1) return;
  thread_local std::mt19937_64 fallback{std::random_device{}()};
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(fallback());
}

template <std::size_t N>
std::array<std::uint8_t, N> random_nonzero() {
  std::array<std::uint8_t, N> id{};
  do {
    fill_random(id.data(), N);
  } while (is_zero(id));
  return id;
}

int lower_hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> from_hex(std::string_view hex) {
  if (hex.size() != 2 * N) return std::nullopt;
  std::array<std::uint8_t, N> id{};
  for (std::size_t i = 0; i < N; ++i) {
    const int high = lower_hex_digit(hex[2 * i]);
    const int low = lower_hex_digit(hex[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    id[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return id;
}

}  // namespace

TraceId random_trace_id() { return random_nonzero<16>(); }
SpanId random_span_id() { return random_nonzero<8>(); }

std::string to_hex(const std::uint8_t* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * size);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0f]);
  }
  return out;
}

std::optional<TraceId> trace_id_from_hex(std::string_view hex) { return from_hex<16>(hex); }
std::optional<SpanId> span_id_from_hex(std::string_view hex) { return from_hex<8>(hex); }

}  // namespace corvane::telemetry
