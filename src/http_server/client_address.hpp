#pragma once
// The client address of one request. The x-forwarded-for and x-real-ip headers are written by
// whoever sends the request, so they only count when the connection comes from a proxy the node
// was told to trust; otherwise the client is the connection's peer. Both headers are still
// recorded as received for the network policy.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http_server/http_types.hpp"
#include "http_server/run_input.hpp"

namespace corvane::http_server {

// Addresses ("10.0.0.7", "::1") and blocks ("10.0.0.0/8", "fd00::/8") of trusted proxies.
class TrustedProxies {
 public:
  TrustedProxies() = default;
  // Fails naming the first entry that is neither an address nor a block.
  static std::expected<TrustedProxies, std::string> parse(const std::vector<std::string>& entries);

  bool contains(std::string_view ip) const;
  bool empty() const { return blocks_.empty(); }

 private:
  struct Block {
    bool v6 = false;
    unsigned char bytes[16] = {};
    unsigned prefix = 0;
  };
  std::vector<Block> blocks_;
};

// The IpInfo of a request: `socket` is the peer's address; `forwarded_chain` the trimmed
// x-forwarded-for entries and `real_ip` the x-real-ip value (both ignored when not visible
// ASCII). `client` is the socket address, unless the peer is a trusted proxy: then the chain is
// walked from its right end past further trusted proxies and the first other entry is the client
// (the leftmost entry when all are trusted), or, without a chain, x-real-ip.
IpInfo client_ip(const HeaderList& headers, const SocketPeer& peer,
                 const TrustedProxies& trusted);

// The `client` of client_ip, from the first X-Forwarded-For and X-Real-IP values of a request
// (each ignored when not visible ASCII) sent by `peer`: for the connection cap too, which tells a
// trusted proxy's clients apart by it.
std::string forwarded_client(std::string_view peer, std::optional<std::string_view> forwarded_for,
                             std::optional<std::string_view> real_ip,
                             const TrustedProxies& trusted);

}  // namespace corvane::http_server
