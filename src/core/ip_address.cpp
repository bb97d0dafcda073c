/*
 * Parses addresses and blocks with inet_pton and reduces IPv4-mapped forms to plain IPv4.
 * parse_literal keeps the mapped form, because AddressBlock::parse must first check the prefix
 * against 128 bits and client_address_text must know whether to rewrite. An address given to
 * contains should come from parse_ip_address, since one still in mapped form does not match an
 * IPv4 block.
 */
#include "core/ip_address.hpp"

#include <arpa/inet.h>

#include <algorithm>

namespace corvane::core {
namespace {

constexpr std::array<std::uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
constexpr unsigned kMappedPrefixBits = 96;

std::string_view trim_blank(std::string_view s) {
  auto is_blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
  };
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

bool mapped(const IpAddress& address) {
  return address.v6 && std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), address.bytes.begin());
}

// The IPv4 address a mapped one carries.
IpAddress unmapped(const IpAddress& address) {
  IpAddress v4;
  std::copy(address.bytes.begin() + 12, address.bytes.end(), v4.bytes.begin());
  return v4;
}

// The address as inet_pton reads it, the mapped form kept.
std::optional<IpAddress> parse_literal(std::string_view text) {
  // inet_pton needs a terminated string, which a view does not promise.
  const std::string t(trim_blank(text));
  IpAddress address;
  if (::inet_pton(AF_INET, t.c_str(), address.bytes.data()) == 1) return address;
  if (::inet_pton(AF_INET6, t.c_str(), address.bytes.data()) != 1) return std::nullopt;
  address.v6 = true;
  return address;
}

}  // namespace

std::optional<IpAddress> parse_ip_address(std::string_view text) {
  auto address = parse_literal(text);
  if (address && mapped(*address)) return unmapped(*address);
  return address;
}

std::string client_address_text(std::string_view address) {
  const auto parsed = parse_literal(address);
  if (!parsed || !mapped(*parsed)) return std::string(address);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, parsed->bytes.data() + 12, text, sizeof text);
  return text;
}

std::optional<AddressBlock> AddressBlock::parse(std::string_view text) {
  text = trim_blank(text);
  const auto slash = text.find('/');
  // Without a slash, find gives npos and substr takes the whole text.
  auto base = parse_literal(text.substr(0, slash));
  if (!base) return std::nullopt;
  const unsigned width = base->v6 ? 128 : 32;
  unsigned prefix = width;
  if (slash != std::string_view::npos) {
    const auto digits = text.substr(slash + 1);
    // Three digits at most keep the number below 1000, so it cannot overflow before the width
    // check.
    if (digits.empty() || digits.size() > 3) return std::nullopt;
    prefix = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      prefix = prefix * 10 + static_cast<unsigned>(c - '0');
    }
    if (prefix > width) return std::nullopt;
  }
  AddressBlock block;
  block.base_ = *base;
  block.prefix_ = prefix;
  // A block that lies within the mapped range is the IPv4 block it maps; a wider one stays IPv6.
  if (mapped(*base) && prefix >= kMappedPrefixBits) {
    // The first 96 bits are the fixed mapped part, so /120 becomes /24, and /96 becomes /0, which
    // holds every IPv4 address.
    block.base_ = unmapped(*base);
    block.prefix_ = prefix - kMappedPrefixBits;
  }
  return block;
}

bool AddressBlock::contains(const IpAddress& address) const {
  if (address.v6 != base_.v6) return false;
  const unsigned full = prefix_ / 8, rest = prefix_ % 8;
  if (!std::equal(base_.bytes.begin(), base_.bytes.begin() + full, address.bytes.begin())) {
    return false;
  }
  // Returning here also keeps a full-width prefix in range: for /128, full is 16, one past the
  // last byte.
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
  return (base_.bytes[full] & mask) == (address.bytes[full] & mask);
}

}  // namespace corvane::core
