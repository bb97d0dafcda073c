/*
 * Decides which addresses a connection made for a run may go to, and words the refusal when it may
 * not. Every address is held as 16 bytes, IPv4 in its mapped IPv6 form, so one comparison serves
 * both families. A check unwraps the IPv4 addresses that an IPv6 form carries, classes each, and
 * weighs it against the installed level, the allow list and the node's own addresses. The policy
 * is process-wide behind a lock, with an atomic flag that lets unchecked connections skip it;
 * until one is installed, nothing is refused. Name resolution applies the same check to each
 * address found.
 */
#include "core/egress.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>

namespace corvane::core {

namespace {

using Bytes = std::array<std::uint8_t, 16>;

// Also the mark of a refusal: the messages carry it in parentheses, and holds_egress_refusal looks
// for exactly that.
constexpr std::string_view kLevelSetting = "CORVANE__EGRESS";
constexpr std::string_view kAllowSetting = "CORVANE__EGRESS_ALLOW";

// `mutex` guards `policy`; `checked` repeats one fact about it so that the common test needs no
// lock. The two are written together in install_egress_policy.
struct Installed {
  std::shared_mutex mutex;
  EgressPolicy policy;
  std::atomic<bool> checked{false};  // policy.level != Open, read without the lock
};

Installed& installed() {
  // Never destroyed: connections may be checked while the process ends.
  static auto* state = new Installed();
  return *state;
}

Bytes mapped_v4(const std::uint8_t* v4) {
  Bytes b{};
  b[10] = 0xff;
  b[11] = 0xff;
  std::memcpy(b.data() + 12, v4, 4);
  return b;
}

// True as well for an address written as ::ffff:a.b.c.d, since both are held as the same bytes.
// Only the separate `ipv6` flag of refusal_for and address_text still tells them apart.
bool is_v4(const Bytes& b) {
  static constexpr std::uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(b.data(), kPrefix, 12) == 0;
}

constexpr std::uint8_t kZero[12] = {};
constexpr std::uint8_t kTranslated[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0};

// ::a.b.c.d, but not IPv6's own :: and ::1.
bool is_compatible(const Bytes& b) {
  return std::memcmp(b.data(), kZero, 12) == 0 &&
         !(b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] <= 1);
}

// The IPv4 addresses an IPv6 form carries to IPv4 hosts, which the address is judged as (each
// of them, when it carries two); the address itself when it carries none. The forms: IPv4-mapped
// (::ffff:a.b.c.d, already held so), IPv4-compatible (::a.b.c.d, not :: or ::1 themselves),
// IPv4-translated (::ffff:0:a.b.c.d), 6to4 (2002:aabb:ccdd::/48 reaches a.b.c.d through a
// relay), NAT64's well-known prefix (64:ff9b::/96) and its local-use one (64:ff9b:1::/48, the
// IPv4 address in the last 32 bits), and Teredo (2001::/32: its server's address in bits 32 to
// 63, its client's in the last 32 bits with every bit inverted).
struct Judged {
  Bytes at[2];
  // How many entries of `at` count; the second one is filled in for Teredo alone.
  std::size_t count = 1;
};

// The result is in mapped form wherever an IPv4 address was found, ready for the IPv4 ranges of
// classify. An address already mapped matches none of the forms and comes back unchanged.
Judged judged_as(const Bytes& b) {
  static constexpr std::uint8_t kNat64[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  static constexpr std::uint8_t kLocalNat64[6] = {0, 0x64, 0xff, 0x9b, 0, 1};
  static constexpr std::uint8_t kTeredo[4] = {0x20, 0x01, 0, 0};
  if (is_compatible(b) || std::memcmp(b.data(), kTranslated, 12) == 0 ||
      std::memcmp(b.data(), kNat64, 12) == 0 || std::memcmp(b.data(), kLocalNat64, 6) == 0)
    return Judged{{mapped_v4(b.data() + 12)}, 1};
  // The IPv4 address follows the first 16 bits: 2002:7f00:1:: is judged as 127.0.0.1.
  if (b[0] == 0x20 && b[1] == 0x02) return Judged{{mapped_v4(b.data() + 2)}, 1};
  if (std::memcmp(b.data(), kTeredo, 4) == 0) {
    std::uint8_t client[4];
    // Undoes the inversion: a tail of 80ff:fffe becomes 7f 00 00 01, which is 127.0.0.1.
    for (int i = 0; i < 4; ++i) client[i] = static_cast<std::uint8_t>(~b[12 + i]);
    return Judged{{mapped_v4(b.data() + 4), mapped_v4(client)}, 2};
  }
  return Judged{{b}, 1};
}

// Compares the first `prefix` bits, whole bytes first and then the part of a byte that is left.
// `prefix` must not exceed 128; at 128 the function returns before it would index past the last
// byte.
bool in_network(const Bytes& b, const std::uint8_t* net, unsigned prefix) {
  const unsigned whole = prefix / 8;
  if (std::memcmp(b.data(), net, whole) != 0) return false;
  const unsigned rest = prefix % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (b[whole] & mask) == (net[whole] & mask);
}

bool in_v4(const Bytes& b, std::uint8_t a, std::uint8_t c, std::uint8_t d, std::uint8_t e,
           unsigned bits) {
  const std::uint8_t v4[4] = {a, c, d, e};
  const Bytes net = mapped_v4(v4);
  return is_v4(b) && in_network(b, net.data(), 96 + bits);
}

// `head` gives the leading bytes and the rest are zero, so an empty list with 128 bits means ::
// itself. It may hold at most 16 bytes. Mapped IPv4 addresses are left to in_v4.
bool in_v6(const Bytes& b, std::initializer_list<std::uint8_t> head, unsigned bits) {
  std::uint8_t net[16] = {};
  std::copy(head.begin(), head.end(), net);
  return !is_v4(b) && in_network(b, net, bits);
}

// Only Public, and Private at the private level, can be reached without an entry in the allow
// list; refusal_for draws that line.
enum class AddressClass { Public, Private, Loopback, LinkLocal, Metadata, Unspecified, Multicast };

// The class of an address in its IPv4 form where it embeds one (judged_as).
AddressClass classify(const Bytes& b) {
  // The cloud's instance metadata and container credential services.
  if (in_v4(b, 169, 254, 169, 254, 32) || in_v4(b, 169, 254, 170, 2, 32) ||
      in_v4(b, 169, 254, 170, 23, 32) || in_v4(b, 100, 100, 100, 200, 32) ||
      in_v6(b, {0xfd, 0x00, 0x0e, 0xc2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x54}, 128) ||
      in_v6(b, {0xfd, 0x00, 0x0e, 0xc2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x23}, 128))
    return AddressClass::Metadata;
  if (in_v4(b, 127, 0, 0, 0, 8) ||
      in_v6(b, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128))
    return AddressClass::Loopback;
  if (in_v4(b, 0, 0, 0, 0, 8) || in_v6(b, {}, 128)) return AddressClass::Unspecified;
  if (in_v4(b, 169, 254, 0, 0, 16) || in_v6(b, {0xfe, 0x80}, 10)) return AddressClass::LinkLocal;
  if (in_v4(b, 224, 0, 0, 0, 4) || in_v4(b, 255, 255, 255, 255, 32) || in_v6(b, {0xff}, 8))
    return AddressClass::Multicast;
  if (in_v4(b, 10, 0, 0, 0, 8) || in_v4(b, 172, 16, 0, 0, 12) || in_v4(b, 192, 168, 0, 0, 16) ||
      in_v4(b, 100, 64, 0, 0, 10) || in_v6(b, {0xfc}, 7) || in_v6(b, {0xfe, 0xc0}, 10))
    return AddressClass::Private;
  // Whatever no test above names counts as public, so a range that is to be withheld has to be
  // listed there.
  return AddressClass::Public;
}

// Each text is worded to follow "port N: " in the message of refusal_for.
std::string_view class_text(AddressClass c) {
  switch (c) {
    case AddressClass::Private: return "a private address";
    case AddressClass::Loopback: return "a loopback address";
    case AddressClass::LinkLocal: return "a link-local address";
    case AddressClass::Metadata: return "a cloud metadata address";
    case AddressClass::Unspecified: return "an unspecified address";
    case AddressClass::Multicast: return "a multicast or broadcast address";
    case AddressClass::Public: break;
  }
  return "a public address";
}

// The address as a refusal names it: an IPv4 address dotted; an IPv6 one in its standard form,
// the IPv4 address of the mapped, compatible and translated forms dotted, as they are written
// (::ffff:127.0.0.1, ::ffff:0:127.0.0.1), however the resolver or the client library gave it.
std::string address_text(const Bytes& b, bool ipv6) {
  char text[INET6_ADDRSTRLEN] = {};
  if (is_v4(b) && !ipv6) {
    ::inet_ntop(AF_INET, b.data() + 12, text, sizeof text);
    return text;
  }
  std::string_view head;
  if (is_v4(b)) {
    head = "::ffff:";
  } else if (std::memcmp(b.data(), kTranslated, 12) == 0) {
    head = "::ffff:0:";
  } else if (is_compatible(b)) {
    head = "::";
  }
  // No dotted form applies, so the system's own IPv6 text is used. Forms such as 6to4 and NAT64
  // end up here and are named as written, not by the IPv4 address inside them.
  if (head.empty()) {
    ::inet_ntop(AF_INET6, b.data(), text, sizeof text);
    return text;
  }
  ::inet_ntop(AF_INET, b.data() + 12, text, sizeof text);
  return std::string(head) + text;
}

// Takes numeric addresses only and never looks up a name. The copy gives inet_pton the terminated
// string it needs.
std::optional<Bytes> parse_address(std::string_view text) {
  const std::string owned(text);
  std::uint8_t out[16] = {};
  if (::inet_pton(AF_INET, owned.c_str(), out) == 1) return mapped_v4(out);
  // A scope ("fe80::1%eth0") belongs to the address's link, which the class already says.
  const std::string bare = owned.substr(0, owned.find('%'));
  if (::inet_pton(AF_INET6, bare.c_str(), out) == 1) {
    Bytes b;
    std::memcpy(b.data(), out, 16);
    return b;
  }
  return std::nullopt;
}

// The addresses of the node's own interfaces, read again when older than a few seconds.
class OwnAddresses {
 public:
  bool contains(const Bytes& b) {
    // Held through the refresh as well, so threads that arrive together cause one reading and none
    // sees the list half filled.
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    // `read_` forces the first reading, whatever the clock says at that point. After that an
    // address newly given to the node can go unnoticed for up to five seconds.
    if (now - read_at_ > std::chrono::seconds(5) || !read_) {
      read();
      read_at_ = now;
      read_ = true;
    }
    return std::find(addresses_.begin(), addresses_.end(), b) != addresses_.end();
  }

 private:
  void read() {
    addresses_.clear();
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return;
    for (auto* entry = list; entry; entry = entry->ifa_next) {
      // An interface may be listed without an address.
      if (!entry->ifa_addr) continue;
      if (entry->ifa_addr->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        addresses_.push_back(mapped_v4(reinterpret_cast<const std::uint8_t*>(&in->sin_addr)));
      } else if (entry->ifa_addr->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
        // Stored exactly as the interface has it, not unwrapped; for that reason reaches_node
        // looks up the raw address as well as the judged one.
        Bytes b;
        std::memcpy(b.data(), &in6->sin6_addr, 16);
        addresses_.push_back(b);
      }
    }
    ::freeifaddrs(list);
  }
  std::mutex mutex_;
  std::vector<Bytes> addresses_;
  std::chrono::steady_clock::time_point read_at_{};
  bool read_ = false;
};

OwnAddresses& own_addresses() {
  static auto* own = new OwnAddresses();  // never destroyed, as the policy
  return *own;
}

// Whether the operator's list opens the address: any network that holds it, or, for an address
// that reaches the node itself, only an entry naming that one address (a network that happens to
// hold one of the node's addresses opens the others, never that one).
bool allowed_by(const std::vector<EgressNetwork>& allow, const Bytes& b, std::uint16_t port,
                bool node_itself) {
  return std::any_of(allow.begin(), allow.end(), [&](const EgressNetwork& n) {
    if (node_itself && n.prefix != 128) return false;
    return in_network(b, n.bytes, n.prefix) && (!n.port || *n.port == port);
  });
}

// Loopback and unspecified addresses (a connection to 0.0.0.0 or :: reaches the node) and the
// addresses of the node's interfaces: connections to them reach the node itself.
bool reaches_node(AddressClass c, const Bytes& b, const Bytes& raw) {
  // The class is tested first, so the interface list is consulted only for addresses that are not
  // already known to reach the node.
  return c == AddressClass::Loopback || c == AddressClass::Unspecified ||
         own_addresses().contains(b) || own_addresses().contains(raw);
}

// Why a connection to `raw` (given as an IPv6 address or not) is refused: when any address it is
// judged as is. The refusal names it as `written`, else as address_text gives it.
std::optional<std::string> refusal_for(const Bytes& raw, std::uint16_t port, bool ipv6,
                                       std::string_view written = {}) {
  auto& state = installed();
  // Shared, so checks run side by side and only an installation holds them up. It is kept to the
  // end because `policy` refers to the guarded object.
  std::shared_lock lock(state.mutex);
  const auto& policy = state.policy;
  // Asked again under the lock, since the policy may have changed after the caller read the flag.
  if (policy.level == EgressLevel::Open) return std::nullopt;
  const Judged judged = judged_as(raw);
  // Every judged address has to pass; `continue` clears one and the first that fails refuses the
  // connection. A Teredo address with a public server but a private client is therefore refused at
  // the public level.
  for (std::size_t i = 0; i < judged.count; ++i) {
    const Bytes& b = judged.at[i];
    const auto c = classify(b);
    const bool node_itself = reaches_node(c, b, raw);
    // An entry may name the address inside or the form it was written in. The second search is
    // skipped when both are the same bytes.
    if (allowed_by(policy.allow, b, port, node_itself) ||
        (b != raw && allowed_by(policy.allow, raw, port, node_itself)))
      continue;
    const bool reachable = c == AddressClass::Public ||
                           (c == AddressClass::Private && policy.level == EgressLevel::Private);
    // An address of the node's own interfaces is refused even when its class would be reachable.
    if (reachable && !node_itself) continue;
    const std::string_view reason =
        reachable ? "one of the node's own addresses" : class_text(c);
    const std::string named = written.empty() ? address_text(raw, ipv6) : std::string(written);
    return "refused to connect to " + named + " port " + std::to_string(port) +
           ": " + std::string(reason) + ", which a run on this node may not reach (" +
           std::string(kLevelSetting) + ")";
  }
  return std::nullopt;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// One entry of the allow list: ADDRESS[/BITS][:PORT], an IPv6 network in brackets.
std::expected<EgressNetwork, std::string> parse_network(std::string_view entry) {
  std::string_view network = entry;
  std::optional<std::uint16_t> port;
  // Needs the whole text to be a number, so "443x", "+443" and the empty text all fail. `port` is
  // set only on success.
  auto take_port = [&](std::string_view digits) -> bool {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size() || value > 65535 ||
        digits.empty())
      return false;
    port = static_cast<std::uint16_t>(value);
    return true;
  };
  // Inside brackets colons belong to the address, and the prefix length stands there too:
  // "[fd00::/8]:443". After the bracket there may be nothing or a port.
  if (network.starts_with('[')) {
    const auto close = network.find(']');
    if (close == std::string_view::npos) return std::unexpected("an unclosed '['");
    const auto after = network.substr(close + 1);
    network = network.substr(1, close - 1);
    if (!after.empty() && (!after.starts_with(':') || !take_port(after.substr(1))))
      return std::unexpected("a port that is not a number from 0 to 65535");
  } else if (network.find(':') != std::string_view::npos) {
    const auto colon = network.rfind(':');
    if (!take_port(network.substr(colon + 1)))
      return std::unexpected("a port that is not a number from 0 to 65535");
    network = network.substr(0, colon);
  }
  // Without a length the entry names a single address. That is 128 bits for IPv4 too, as the
  // address is held in mapped form.
  unsigned bits = 128;
  std::optional<unsigned> given_bits;
  if (const auto slash = network.find('/'); slash != std::string_view::npos) {
    unsigned value = 0;
    const auto digits = network.substr(slash + 1);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty())
      return std::unexpected("a prefix length that is not a number");
    given_bits = value;
    network = network.substr(0, slash);
  }
  const auto address = parse_address(network);
  if (!address) return std::unexpected("no IPv4 or IPv6 address");
  if (given_bits) {
    // The length counts the bits of the form written: an IPv4 network's of 32, an IPv6 one's of
    // 128, so that [::ffff:10.77.0.0/120] is the IPv4 network 10.77.0.0/24.
    const bool written_v4 = network.find(':') == std::string_view::npos;
    if (*given_bits > (written_v4 ? 32u : 128u))
      return std::unexpected("a prefix length longer than the address");
    bits = written_v4 ? 96 + *given_bits : *given_bits;
  }
  EgressNetwork out;
  std::memcpy(out.bytes, address->data(), 16);
  out.prefix = bits;
  out.port = port;
  return out;
}

}  // namespace

std::expected<EgressPolicy, std::string> egress_policy_from(
    RunMode mode, const std::function<std::optional<std::string>(const char*)>& lookup) {
  EgressPolicy policy;
  // The run mode only sets the starting level; a level given in the settings replaces it in either
  // direction.
  policy.level = is_managed_run_mode(mode) ? EgressLevel::Public : EgressLevel::Open;
  // A value that is blank counts as unset and keeps the mode's level. Any other word has to match
  // exactly, case included, so that a misspelling stops the installation instead of leaving a
  // level nobody chose.
  if (auto level = lookup(std::string(kLevelSetting).c_str()); level && !trimmed(*level).empty()) {
    const auto word = trimmed(*level);
    if (word == "open") {
      policy.level = EgressLevel::Open;
    } else if (word == "public") {
      policy.level = EgressLevel::Public;
    } else if (word == "private") {
      policy.level = EgressLevel::Private;
    } else {
      return std::unexpected(std::string(kLevelSetting) +
                             " must be open, public or private, not '" + std::string(word) + "'");
    }
  }
  // Read at every level, so a bad entry is an error even when the level is open and the list has
  // no effect.
  if (auto allow = lookup(std::string(kAllowSetting).c_str())) {
    std::string_view rest = *allow;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      const auto entry = trimmed(rest.substr(0, comma));
      // Moves on before the entry is looked at, so skipping an empty one cannot loop for ever.
      // Doubled and trailing commas are accepted that way.
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      if (entry.empty()) continue;
      auto network = parse_network(entry);
      if (!network)
        return std::unexpected(std::string(kAllowSetting) + ": '" + std::string(entry) + "' has " +
                               network.error());
      policy.allow.push_back(*network);
    }
  }
  return policy;
}

// Reads the settings from the environment. On an error nothing is installed and the policy in
// force stays as it was.
std::expected<void, std::string> install_egress_policy(RunMode mode) {
  auto policy = egress_policy_from(mode, [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
  });
  if (!policy) return std::unexpected(policy.error());
  install_egress_policy(std::move(*policy));
  return {};
}

void install_egress_policy(EgressPolicy policy) {
  auto& state = installed();
  std::unique_lock lock(state.mutex);
  // Set while the lock is held and before the policy changes: a thread that already sees true goes
  // on to refusal_for and waits there for the new policy.
  state.checked.store(policy.level != EgressLevel::Open, std::memory_order_release);
  state.policy = std::move(policy);
}

// The quick test at the head of each check. Any reach other than Reach::Run is let through without
// looking at the policy.
bool egress_checked(Reach reach) {
  return reach == Reach::Run && installed().checked.load(std::memory_order_acquire);
}

std::optional<std::string> egress_refusal(const sockaddr* address, socklen_t length, Reach reach) {
  if (!egress_checked(reach)) return std::nullopt;
  if (address == nullptr)
    return std::string("refused to connect: no address (") + std::string(kLevelSetting) + ")";
  // The length is compared before the cast, so a structure too short for its family is not read as
  // one. It falls through to the refusal at the end.
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    const Bytes b = mapped_v4(reinterpret_cast<const std::uint8_t*>(&in->sin_addr));
    // The port is in network byte order and has to be turned before it is compared with the allow
    // list and named in the message.
    return refusal_for(b, ntohs(in->sin_port), false);
  }
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    Bytes b;
    std::memcpy(b.data(), &in6->sin6_addr, 16);
    return refusal_for(b, ntohs(in6->sin6_port), true);
  }
  if (address->sa_family == AF_UNIX) return unix_socket_refusal("", reach);
  return std::string("refused to connect: not an IP address, which a run on this node may not "
                     "reach (") +
         std::string(kLevelSetting) + ")";
}

std::optional<std::string> egress_refusal(std::string_view numeric_address, std::uint16_t port,
                                          Reach reach) {
  if (!egress_checked(reach)) return std::nullopt;
  const auto address = parse_address(numeric_address);
  // A host name is refused while checks are on, because nothing is resolved here;
  // resolve_for_egress gives the numeric texts that this overload takes.
  if (!address)
    return "refused to connect to " + std::string(numeric_address) + ": not an IP address (" +
           std::string(kLevelSetting) + ")";
  return refusal_for(*address, port, numeric_address.find(':') != std::string_view::npos,
                     numeric_address);
}

// No level but open permits a Unix socket, and the allow list is not consulted. The path serves
// the message alone and may be empty, as it is when the call comes from a socket address.
std::optional<std::string> unix_socket_refusal(std::string_view path, Reach reach) {
  if (!egress_checked(reach)) return std::nullopt;
  std::string text = "refused to connect to the Unix domain socket";
  if (!path.empty()) text += " " + std::string(path);
  return text + ": the node's own sockets are not for a run on this node (" +
         std::string(kLevelSetting) + ")";
}

// Gives only the wording; whether an entry names a user is for the caller to find out.
std::string unnamed_user_refusal() {
  return "the entry names no user, and a run on this node never logs in as the node's own user (" +
         std::string(kLevelSetting) + ")";
}

bool holds_egress_refusal(std::string_view failure) {
  // The closing parenthesis is part of the search, so a message about CORVANE__EGRESS_ALLOW does
  // not match. A new refusal must carry the setting in this form to be recognised.
  return failure.find("(" + std::string(kLevelSetting) + ")") != std::string_view::npos;
}

std::expected<std::vector<std::string>, std::string> resolve_for_egress(std::string_view host,
                                                                       std::uint16_t port,
                                                                       Reach reach) {
  std::string name(host);
  // Strips the brackets that an IPv6 host has in a URL, which getaddrinfo does not accept.
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']')
    name = name.substr(1, name.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Asking for one socket type avoids getting each address once for every type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &found); rc != 0)
    return std::unexpected("could not resolve " + name + ": " + ::gai_strerror(rc));
  std::vector<std::string> out;
  std::optional<std::string> first_refusal;
  for (auto* entry = found; entry; entry = entry->ai_next) {
    if (auto refused = egress_refusal(entry->ai_addr, entry->ai_addrlen, reach)) {
      // Refused addresses are dropped and the others kept, so a name with a public and a private
      // address still resolves at the public level. The first refusal is remembered in case
      // nothing is left.
      if (!first_refusal) first_refusal = std::move(refused);
      continue;
    }
    char text[INET6_ADDRSTRLEN] = {};
    if (entry->ai_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(entry->ai_addr)->sin_addr, text,
                  sizeof text);
    } else if (entry->ai_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(entry->ai_addr)->sin6_addr, text,
                  sizeof text);
    } else {
      continue;
    }
    // Keeps the resolver's order and drops repeats. Callers get numeric texts, so they can connect
    // to the very address that was checked without resolving the name again.
    if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
  }
  ::freeaddrinfo(found);
  // Two different failures: when addresses were found but refused, the message contains the
  // refusal, and holds_egress_refusal recognises it; the plain resolution error does not carry
  // that mark.
  if (out.empty()) {
    if (first_refusal)
      return std::unexpected(name + " resolves only to addresses a run may not reach: " +
                             *first_refusal);
    return std::unexpected("could not resolve " + name + ": no address");
  }
  return out;
}

}  // namespace corvane::core
