#pragma once
// IP addresses and blocks of them as the readers of a client take them: an IPv4 client reaching
// a listener bound to "::" shows as an IPv4-mapped IPv6 address (::ffff:a.b.c.d), and is the IPv4
// address it carries, so that lists of IPv4 entries, logs and runs see it as such; an entry written
// in the mapped form names the IPv4 address or block it maps.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::core {

struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4: the first four
};

// The address of `text` (white space around it ignored), an IPv4-mapped IPv6 address as its IPv4
// address; nothing when the text is no address.
std::optional<IpAddress> parse_ip_address(std::string_view text);

// The text a client address is named by: an IPv4-mapped IPv6 address as its IPv4 address in
// dotted decimal ("::ffff:127.0.0.2" is "127.0.0.2"), any other text as written.
std::string client_address_text(std::string_view address);

// An address ("10.0.0.7", "::1") or a block ("10.0.0.0/8", "fd00::/8"): a block within the
// IPv4-mapped range ("::ffff:10.77.0.0/120") is the IPv4 block it maps ("10.77.0.0/24").
class AddressBlock {
 public:
  // Nothing when `text` (white space around it ignored) is neither, or its prefix is more than
  // the address's width.
  static std::optional<AddressBlock> parse(std::string_view text);
  bool contains(const IpAddress& address) const;

 private:
  IpAddress base_;
  unsigned prefix_ = 0;
};

}  // namespace corvane::core
