#include "http_server/client_address.hpp"

#include <cstring>

#include <boost/asio/ip/address.hpp>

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

}  // namespace

std::expected<TrustedProxies, std::string> TrustedProxies::parse(
    const std::vector<std::string>& entries) {
  TrustedProxies out;
  for (const auto& entry : entries) {
    std::string_view text = trim_blank(entry);
    Block block;
    auto slash = text.find('/');
    std::string_view address = slash == std::string_view::npos ? text : text.substr(0, slash);
    if (!address_bytes(address, block.v6, block.bytes)) {
      return std::unexpected("trusted proxy entry is not an address or block: " + entry);
    }
    unsigned width = block.v6 ? 128 : 32;
    block.prefix = width;
    if (slash != std::string_view::npos) {
      auto digits = text.substr(slash + 1);
      unsigned prefix = 0;
      if (digits.empty() || digits.size() > 3) {
        return std::unexpected("trusted proxy entry is not an address or block: " + entry);
      }
      for (char c : digits) {
        if (c < '0' || c > '9') {
          return std::unexpected("trusted proxy entry is not an address or block: " + entry);
        }
        prefix = prefix * 10 + static_cast<unsigned>(c - '0');
      }
      if (prefix > width) {
        return std::unexpected("trusted proxy entry is not an address or block: " + entry);
      }
      block.prefix = prefix;
    }
    out.blocks_.push_back(block);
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

std::string forwarded_client(std::string_view peer, std::optional<std::string_view> forwarded_for,
                             std::optional<std::string_view> real_ip,
                             const TrustedProxies& trusted) {
  if (forwarded_for && !is_visible_ascii(*forwarded_for)) forwarded_for.reset();
  if (real_ip && !is_visible_ascii(*real_ip)) real_ip.reset();
  if (!trusted.contains(peer)) return std::string(peer);
  if (!forwarded_for) return std::string(real_ip.value_or(peer));
  // Each trusted hop appended the address it saw; the first untrusted one from the right is the
  // last address no one under the node's control could have written (the leftmost when all are).
  std::string_view rest = *forwarded_for;
  for (;;) {
    const auto comma = rest.rfind(',');
    const std::string_view entry =
        trim_blank(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
    if (comma == std::string_view::npos || !trusted.contains(entry)) return std::string(entry);
    rest = rest.substr(0, comma);
  }
}

IpInfo client_ip(const HeaderList& headers, const SocketPeer& peer,
                 const TrustedProxies& trusted) {
  IpInfo info;
  info.socket = peer.ip;
  const auto xff = find_header(headers, "x-forwarded-for");
  if (xff && is_visible_ascii(*xff)) {
    std::string_view rest = *xff;
    for (;;) {
      auto comma = rest.find(',');
      info.forwarded_chain.emplace_back(trim_blank(rest.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  const auto real = find_header(headers, "x-real-ip");
  if (real && is_visible_ascii(*real)) info.real_ip = std::string(*real);
  info.client = forwarded_client(peer.ip, xff, real, trusted);
  return info;
}

}  // namespace corvane::http_server
