/*
 * Turns bytes into Base64 text and back, in two alphabets that differ only in their last two
 * symbols. Encoding takes three bytes at a time and then the one or two left over. Decoding first
 * settles where the last group begins, translates the groups before it through a lookup table,
 * then checks the last group's padding, length and unused bits before adding its bytes. The first
 * fault found ends decoding, so the order of the checks decides which message the caller gets.
 */
#include "core/base64.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace corvane::base64 {
namespace {

constexpr std::string_view standard_symbols =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view url_safe_symbols =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Lies outside the symbol values 0 to 63, so it cannot be mistaken for one.
constexpr std::uint8_t invalid = 0xFF;
constexpr char pad = '=';

using DecodeTable = std::array<std::uint8_t, 256>;

// Inverts an alphabet: in the standard one 'A' gives 0 and '/' gives 63. Bytes that are no symbol,
// "=" included, stay invalid.
constexpr DecodeTable make_table(std::string_view symbols) {
  DecodeTable table{};
  for (auto& entry : table) entry = invalid;
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    table[static_cast<unsigned char>(symbols[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr DecodeTable standard_table = make_table(standard_symbols);
constexpr DecodeTable url_safe_table = make_table(url_safe_symbols);

std::string invalid_symbol(std::size_t offset, unsigned char byte) {
  return fmt::format("Invalid symbol {}, offset {}.", byte, offset);
}

}  // namespace

std::string encode(std::string_view bytes, Config config) {
  const auto symbols =
      config.alphabet == Alphabet::UrlSafe ? url_safe_symbols : standard_symbols;
  const bool padded = config.padding != Padding::None;
  std::string out;
  // Rounds up to whole groups: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Without the unsigned step a byte from 0x80 up could be sign-extended and spill into its
  // neighbours' bits.
  const auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(
                                              static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    // "Man" is 0x4D616E, which splits into 19, 22, 5 and 46 and so gives "TWFu".
    const std::uint32_t n = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += symbols[n >> 18 & 63];
    out += symbols[n >> 12 & 63];
    out += symbols[n >> 6 & 63];
    out += symbols[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // The missing bytes count as zero: "M" (0x4D) gives 19 and 16, hence "TQ==".
    const std::uint32_t n = byte(i) << 16;
    out += symbols[n >> 18 & 63];
    out += symbols[n >> 12 & 63];
    if (padded) out += "==";
  } else if (rest == 2) {
    const std::uint32_t n = byte(i) << 16 | byte(i + 1) << 8;
    out += symbols[n >> 18 & 63];
    out += symbols[n >> 12 & 63];
    out += symbols[n >> 6 & 63];
    if (padded) out += '=';
  }
  return out;
}

std::expected<std::string, std::string> decode(std::string_view text, Config config) {
  const DecodeTable& table =
      config.alphabet == Alphabet::UrlSafe ? url_safe_table : standard_table;
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const std::size_t n = text.size();
  const std::size_t rem = n % 4;

  // A lone symbol in the last group is a length fault, but a stray character there (a trailing
  // line break, typically) is the more useful report.
  if (rem == 1 && at(n - 1) != pad && table[at(n - 1)] == invalid) {
    return std::unexpected(invalid_symbol(n - 1, at(n - 1)));
  }

  // Every group but the last is plain symbols; the last (complete or not) may hold padding.
  const std::size_t body_end = rem != 0 ? n - rem : (n >= 4 ? n - 4 : 0);
  std::string out;
  out.reserve(n / 4 * 3 + 3);
  for (std::size_t i = 0; i < body_end; i += 4) {
    std::uint32_t group = 0;
    for (std::size_t k = i; k < i + 4; ++k) {
      const std::uint8_t v = table[at(k)];
      // A "=" before the last group also ends here, since the table has no value for it.
      if (v == invalid) return std::unexpected(invalid_symbol(k, at(k)));
      group = group << 6 | v;
    }
    out += static_cast<char>(group >> 16 & 0xFF);
    out += static_cast<char>(group >> 8 & 0xFF);
    out += static_cast<char>(group & 0xFF);
  }

  std::array<std::uint8_t, 4> morsels{};
  std::size_t morsel_count = 0;
  std::size_t pad_count = 0;
  std::size_t first_pad = 0;
  unsigned char last_symbol = 0;
  for (std::size_t k = body_end; k < n; ++k) {
    const unsigned char b = at(k);
    if (b == pad) {
      // Padding may only follow at least two symbols of the group.
      if (k - body_end < 2) return std::unexpected(invalid_symbol(k, b));
      if (pad_count == 0) first_pad = k;
      ++pad_count;
      continue;
    }
    // The fault is laid on the first "=", not on the symbol after it: "QQ=Q" reports byte 61 at
    // offset 2.
    if (pad_count > 0) return std::unexpected(invalid_symbol(first_pad, pad));
    const std::uint8_t v = table[b];
    if (v == invalid) return std::unexpected(invalid_symbol(k, b));
    last_symbol = b;
    morsels[morsel_count++] = v;
  }
  // Empty text passes and decodes to nothing. Otherwise only a lone symbol gets here: "QUJDR"
  // reports length 5.
  if (n != 0 && morsel_count < 2) {
    return std::unexpected(fmt::format("Invalid input length: {}", body_end + morsel_count));
  }
  if (config.padding == Padding::Canonical && (pad_count + morsel_count) % 4 != 0) {
    return std::unexpected(std::string("Invalid padding"));
  }
  if (config.padding == Padding::None && pad_count > 0) {
    return std::unexpected(std::string("Invalid padding"));
  }

  // Slots without a symbol are still zero, so a short group lines up like a full one.
  const std::uint32_t bits = static_cast<std::uint32_t>(morsels[0]) << 18 |
                             static_cast<std::uint32_t>(morsels[1]) << 12 |
                             static_cast<std::uint32_t>(morsels[2]) << 6 | morsels[3];
  const std::size_t byte_count = morsel_count * 6 / 8;
  // Bits of the 24-bit group that no output byte takes must all be zero.
  const std::uint32_t unused_mask = byte_count == 0 ? 0 : (0xFFFFFFu >> (byte_count * 8));
  // "QR==" gives 0x411000 with mask 0xFFFF; the bit left over rejects 'R' (82) at offset 1, while
  // "QQ==" gives 0x410000 and passes.
  if ((bits & unused_mask) != 0) {
    return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.", last_symbol,
                                       body_end + morsel_count - 1));
  }
  for (std::size_t i = 0; i < byte_count; ++i) {
    out += static_cast<char>(bits >> (16 - 8 * i) & 0xFF);
  }
  return out;
}

}  // namespace corvane::base64
