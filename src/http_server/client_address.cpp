#include "http_server/client_address.hpp"

#include <algorithm>

#include "core/unicode_text.hpp"

namespace corvane::http_server {
namespace {

std::string_view trim_blank(std::string_view s) {
  auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

bool is_address(std::string_view text) { return core::parse_ip_address(text).has_value(); }

}  // namespace

std::expected<TrustedProxies, std::string> TrustedProxies::parse(
    const std::vector<std::string>& entries) {
  TrustedProxies out;
  for (const auto& entry : entries) {
    auto block = core::AddressBlock::parse(entry);
    if (!block) return std::unexpected("trusted proxy entry is not an address or block: " + entry);
    out.blocks_.push_back(*block);
  }
  return out;
}

TrustedProxies TrustedProxies::of_valid(const std::vector<std::string>& entries) {
  TrustedProxies out;
  for (const auto& entry : entries) {
    if (auto block = core::AddressBlock::parse(entry)) out.blocks_.push_back(*block);
  }
  return out;
}

bool TrustedProxies::contains(std::string_view text) const {
  if (blocks_.empty()) return false;
  const auto address = core::parse_ip_address(text);
  if (!address) return false;
  return std::any_of(blocks_.begin(), blocks_.end(),
                     [&](const core::AddressBlock& block) { return block.contains(*address); });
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

namespace {

std::string_view client_of_chain(std::string_view peer,
                                 const std::vector<std::string>& forwarded_chain,
                                 std::optional<std::string_view> real_ip,
                                 const TrustedProxies& trusted) {
  if (!trusted.contains(peer)) return peer;
  std::string_view client = peer;
  for (auto it = forwarded_chain.rbegin(); it != forwarded_chain.rend(); ++it) {
    const std::string_view entry = trim_blank(*it);
    if (!is_address(entry)) return client;
    client = entry;
    if (!trusted.contains(entry)) return entry;
  }
  if (forwarded_chain.empty() && real_ip && is_address(trim_blank(*real_ip))) return *real_ip;
  return client;
}

}  // namespace

std::string decide_client(std::string_view peer, const std::vector<std::string>& forwarded_chain,
                          std::optional<std::string_view> real_ip, const TrustedProxies& trusted) {
  return core::client_address_text(client_of_chain(peer, forwarded_chain, real_ip, trusted));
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

IpInfo request_client(const HttpRequest& request) {
  IpInfo info = client_ip(request.headers, request.peer, TrustedProxies{});
  info.client = core::client_address_text(request.client());
  return info;
}

}  // namespace corvane::http_server
