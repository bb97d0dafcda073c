#pragma once
// The client address of one request or connection. The x-forwarded-for and x-real-ip headers are
// written by whoever sends the request, so they only count when the connection comes from a proxy
// the reader was told to trust; otherwise the client is the connection's peer. Both headers are
// still recorded as received for the network policy.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ip_address.hpp"
#include "http_server/http_types.hpp"
#include "http_server/run_input.hpp"

namespace corvane::http_server {

// Addresses ("10.0.0.7", "::1") and blocks ("10.0.0.0/8", "fd00::/8") of trusted proxies, an
// entry in the IPv4-mapped form naming the IPv4 address or block it maps (core::AddressBlock).
class TrustedProxies {
 public:
  TrustedProxies() = default;
  // Fails naming the first entry that is neither an address nor a block.
  static std::expected<TrustedProxies, std::string> parse(const std::vector<std::string>& entries);
  // The entries that are an address or a block, the others left out (a network policy's rule
  // finds nothing in them).
  static TrustedProxies of_valid(const std::vector<std::string>& entries);

  bool contains(std::string_view ip) const;
  bool empty() const { return blocks_.empty(); }

 private:
  std::vector<core::AddressBlock> blocks_;
};

// The entries of an X-Forwarded-For value appended to `chain`, left to right: the value split at
// every "," and each piece trimmed of blanks, empty pieces included. A piece with a byte that is
// no visible ASCII (0x20 to 0x7E) or tab is kept as "", an entry that names no address. The
// lines of a request's X-Forwarded-For headers, in their order, make one chain: a proxy may add a
// line of its own instead of appending to the client's.
void append_forwarded_entries(std::string_view value, std::vector<std::string>& chain);

// The client of a request or connection, the one reading of it that everything counting or
// judging clients takes. A header is read only when `peer` (the connection's peer address) is a
// trusted proxy; otherwise the peer is the client. From a trusted peer the chain is walked from
// its right end, each entry being the address the hop to its right saw: past trusted proxies, the
// first other address is the client. An entry that names no address ends the walk at the hop that
// wrote it, the trusted address to its right (or the peer), since what stands left of it was
// written by whoever reached that hop; when every entry is trusted the leftmost is the client.
// Without a chain, a trusted peer's X-Real-IP (`real_ip`) is the client when it is an address.
// The client is given as written (a chain entry trimmed, X-Real-IP as it came), an IPv4-mapped
// address as its IPv4 address (core::client_address_text), the peer's among them.
std::string decide_client(std::string_view peer, const std::vector<std::string>& forwarded_chain,
                          std::optional<std::string_view> real_ip, const TrustedProxies& trusted);

// The IpInfo of a request: `socket` is the peer's address; `forwarded_chain` the entries of its
// X-Forwarded-For lines (append_forwarded_entries) and `real_ip` its first X-Real-IP value
// (ignored when not visible ASCII); `client` is decide_client's, trusting `trusted`.
IpInfo client_ip(const HeaderList& headers, const SocketPeer& peer,
                 const TrustedProxies& trusted);

// The IpInfo of a request for the runs it starts that are no route's (a WebSocket's frames, a
// configuration run): its headers as received, and as its client the one the listener counts the
// request under (HttpRequest::client). Each run reads its client again by its network policies.
IpInfo request_client(const HttpRequest& request);

}  // namespace corvane::http_server
