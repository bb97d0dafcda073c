#include "http_server/client_address.hpp"

#include <cstring>

#include <boost/asio/ip/address.hpp>

#include "core/unicode_text.hpp"

namespace corvane::http_server {
namespace {

namespace ip = boost::asio::ip;

std::string_view trim_blank(std::string_view s) {
  auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// The address as 4 or 16 bytes; an IPv4-mapped IPv6 address counts as its IPv4 address.
bool address_bytes(std::string_view text, bool& v6, unsigned char (&bytes)[16]) {
  boost::system::error_code ec;
  auto address = ip::make_address(std::string(text), ec);
  if (ec) return false;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = ip::make_address_v4(ip::v4_mapped, address.to_v6());
  }
  v6 = address.is_v6();
  if (v6) {
    auto b = address.to_v6().to_bytes();
    std::memcpy(bytes, b.data(), 16);
  } else {
    auto b = address.to_v4().to_bytes();
    std::memcpy(bytes, b.data(), 4);
  }
  return true;
}

bool is_address(std::string_view text) {
  bool v6 = false;
  unsigned char bytes[16] = {};
  return address_bytes(text, v6, bytes);
}

}  // namespace

// One entry of a trusted proxy list: an address, or a block of them.
std::optional<TrustedProxies::Block> TrustedProxies::parse_block(std::string_view text) {
  text = trim_blank(text);
  Block block;
  auto slash = text.find('/');
  std::string_view address = slash == std::string_view::npos ? text : text.substr(0, slash);
  if (!address_bytes(address, block.v6, block.bytes)) return std::nullopt;
  unsigned width = block.v6 ? 128 : 32;
  block.prefix = width;
  if (slash == std::string_view::npos) return block;
  auto digits = text.substr(slash + 1);
  if (digits.empty() || digits.size() > 3) return std::nullopt;
  unsigned prefix = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    prefix = prefix * 10 + static_cast<unsigned>(c - '0');
  }
  if (prefix > width) return std::nullopt;
  block.prefix = prefix;
  return block;
}

std::expected<TrustedProxies, std::string> TrustedProxies::parse(
    const std::vector<std::string>& entries) {
  TrustedProxies out;
  for (const auto& entry : entries) {
    auto block = parse_block(entry);
    if (!block) return std::unexpected("trusted proxy entry is not an address or block: " + entry);
    out.blocks_.push_back(*block);
  }
  return out;
}

TrustedProxies TrustedProxies::of_valid(const std::vector<std::string>& entries) {
  TrustedProxies out;
  for (const auto& entry : entries) {
    if (auto block = parse_block(entry)) out.blocks_.push_back(*block);
  }
  return out;
}

bool TrustedProxies::contains(std::string_view text) const {
  if (blocks_.empty()) return false;
  bool v6 = false;
  unsigned char bytes[16] = {};
  if (!address_bytes(trim_blank(text), v6, bytes)) return false;
  for (const auto& block : blocks_) {
    if (block.v6 != v6) continue;
    unsigned full = block.prefix / 8, rest = block.prefix % 8;
    if (std::memcmp(block.bytes, bytes, full) != 0) continue;
    if (rest != 0) {
      auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
      if ((block.bytes[full] & mask) != (bytes[full] & mask)) continue;
    }
    return true;
  }
  return false;
}

void append_forwarded_entries(std::string_view value, std::vector<std::string>& chain) {
  for (;;) {
    const auto comma = value.find(',');
    const std::string_view piece = trim_blank(value.substr(0, comma));
    chain.emplace_back(is_visible_ascii(piece) ? piece : std::string_view());
    if (comma == std::string_view::npos) return;
    value.remove_prefix(comma + 1);
  }
}

std::string decide_client(std::string_view peer, const std::vector<std::string>& forwarded_chain,
                          std::optional<std::string_view> real_ip, const TrustedProxies& trusted) {
  if (!trusted.contains(peer)) return std::string(peer);
  std::string_view client = peer;
  for (auto it = forwarded_chain.rbegin(); it != forwarded_chain.rend(); ++it) {
    const std::string_view entry = trim_blank(*it);
    if (!is_address(entry)) return std::string(client);
    client = entry;
    if (!trusted.contains(entry)) return std::string(entry);
  }
  if (forwarded_chain.empty() && real_ip && is_address(trim_blank(*real_ip))) {
    return std::string(*real_ip);
  }
  return std::string(client);
}

IpInfo client_ip(const HeaderList& headers, const SocketPeer& peer,
                 const TrustedProxies& trusted) {
  IpInfo info;
  info.socket = peer.ip;
  for (const auto& header : headers) {
    if (text::equals_ascii_nocase(header.name, "x-forwarded-for")) {
      append_forwarded_entries(header.value, info.forwarded_chain);
    }
  }
  const auto real = find_header(headers, "x-real-ip");
  if (real && is_visible_ascii(*real)) info.real_ip = std::string(*real);
  info.client = decide_client(peer.ip, info.forwarded_chain, info.real_ip, trusted);
  return info;
}

}  // namespace corvane::http_server
