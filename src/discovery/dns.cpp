/*
 * Resolves host names by driving a c-ares channel from an Asio coroutine, and builds the DNS
 * backend on top of that. discover_dns splits the name into host and port, resolve_host answers
 * address literals at once and sends other hosts to a lookup on a strand of its own, and the
 * lookup loops until the c-ares callback marks it done. Each turn of the loop waits for a ready
 * socket or the next time-out, then lets c-ares process it. The texts collected by the callback
 * become the members.
 */
#include "discovery/dns.hpp"

#include <ares.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane::discovery {

namespace {

namespace asio = boost::asio;

// Library set-up has to precede the first channel. call_once makes lookups starting at the same
// time on other threads wait until it has finished.
void init_library() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

// Filled by on_addrinfo through a raw pointer, so it must outlive the channel that holds that
// pointer.
struct Lookup {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<std::string> addresses;
};

// c-ares calls this once per request, possibly from inside ares_getaddrinfo or ares_destroy, so it
// only records the outcome. The result list belongs to the callback and is freed here after the
// addresses are copied out as text.
void on_addrinfo(void* arg, int status, int /*timeouts*/, ares_addrinfo* result) {
  auto* lookup = static_cast<Lookup*>(arg);
  lookup->done = true;
  lookup->status = status;
  if (status == ARES_SUCCESS && result != nullptr) {
    for (const ares_addrinfo_node* node = result->nodes; node != nullptr; node = node->ai_next) {
      char text[INET6_ADDRSTRLEN] = {};
      if (node->ai_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(node->ai_addr);
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
      } else if (node->ai_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(node->ai_addr);
        inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
      } else {
        continue;
      }
      lookup->addresses.emplace_back(text);
    }
  }
  if (result != nullptr) ares_freeaddrinfo(result);
}

// Owns the c-ares handle, so every early co_return in the lookup destroys it. It stays null until
// ares_init_options writes through out(), and a null handle is not destroyed.
class Channel {
 public:
  ~Channel() {
    if (channel_ != nullptr) ares_destroy(channel_);
  }
  ares_channel* out() { return &channel_; }
  ares_channel get() const { return channel_; }

 private:
  ares_channel channel_ = nullptr;
};

// What the socket waits of one round report back; shared with their handlers, which may run after
// the round has moved on.
struct Round {
  explicit Round(const asio::any_io_executor& executor) : wake(executor) {}
  asio::steady_timer wake;
  struct Ready {
    ares_socket_t socket;
    bool readable;
  };
  std::vector<Ready> ready;
};

// Runs on a strand: the lookup's state, its socket waits and their handlers never run at once.
asio::awaitable<std::expected<std::vector<std::string>, std::string>> lookup_on_strand(
    std::string host, ResolverOptions options) {
  init_library();
  Lookup lookup;  // declared first: destroying the channel still calls back into it
  Channel channel;
  ares_options settings{};
  if (int rc = ares_init_options(channel.out(), &settings, 0); rc != ARES_SUCCESS) {
    co_return std::unexpected(std::string(ares_strerror(rc)));
  }
  if (!options.servers.empty()) {
    if (int rc = ares_set_servers_ports_csv(channel.get(), options.servers.c_str());
        rc != ARES_SUCCESS) {
      co_return std::unexpected(std::string(ares_strerror(rc)));
    }
  }
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  // Without this flag c-ares would reorder the addresses by its own preference rules; discover_dns
  // sorts by text anyway.
  hints.ai_flags = ARES_AI_NOSORT;
  // The answer may already be there when this returns, for instance from the hosts file; the loop
  // below is then skipped.
  ares_getaddrinfo(channel.get(), host.c_str(), nullptr, &hints, &on_addrinfo, &lookup);

  auto executor = co_await asio::this_coro::executor;
  while (!lookup.done) {
    ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
    // The set of sockets can change whenever c-ares processes something, so it is asked for again
    // on every turn.
    const int bits = ares_getsock(channel.get(), sockets, ARES_GETSOCK_MAXNUM);
    timeval limit{};
    const timeval* next = ares_timeout(channel.get(), nullptr, &limit);
    auto round = std::make_shared<Round>(executor);
    // Sleeps at most until c-ares next needs to act on a time-out: 1 s and 500000 µs give 1.5 s.
    // When it reports none, the loop looks again after 100 ms.
    round->wake.expires_after(next != nullptr ? std::chrono::seconds(next->tv_sec) +
                                                    std::chrono::microseconds(next->tv_usec)
                                              : std::chrono::milliseconds(100));
    std::vector<std::unique_ptr<asio::posix::stream_descriptor>> waits;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      const bool readable = ARES_GETSOCK_READABLE(bits, i);
      const bool writable = ARES_GETSOCK_WRITABLE(bits, i);
      if (!readable && !writable) continue;
      // A duplicate, so that closing the wait's descriptor leaves c-ares' socket open.
      const int copy = ::dup(sockets[i]);
      if (copy < 0) continue;
      auto wait = std::make_unique<asio::posix::stream_descriptor>(executor, copy);
      const ares_socket_t socket = sockets[i];
      // The handler runs on the same strand, so it cannot run before the co_await below has
      // started the timer wait. That order matters, because a cancel with no wait pending would
      // wake nothing.
      wait->async_wait(readable ? asio::posix::stream_descriptor::wait_read
                                : asio::posix::stream_descriptor::wait_write,
                       [round, socket, readable](boost::system::error_code ec) {
                         if (ec) return;
                         round->ready.push_back({socket, readable});
                         round->wake.cancel();
                       });
      waits.push_back(std::move(wait));
    }
    boost::system::error_code ec;
    co_await round->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // Waits still pending end with an error, which their handler ignores. The shared Round stays
    // alive for those late handlers, and the duplicates close when this turn ends.
    for (auto& wait : waits) wait->cancel();
    if (round->ready.empty()) {
      ares_process_fd(channel.get(), ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs
    } else {
      // Passes the original socket numbers, since c-ares does not know the duplicates. More than
      // one socket may have become ready before the coroutine resumed.
      for (const auto& r : round->ready) {
        ares_process_fd(channel.get(), r.readable ? r.socket : ARES_SOCKET_BAD,
                        r.readable ? ARES_SOCKET_BAD : r.socket);
      }
    }
  }
  if (lookup.status != ARES_SUCCESS) {
    co_return std::unexpected(std::string(ares_strerror(lookup.status)));
  }
  co_return std::move(lookup.addresses);
}

// Whether the text is an IPv4 or IPv6 address literal.
bool is_ip_literal(const std::string& text) {
  unsigned char buffer[sizeof(in6_addr)];
  return inet_pton(AF_INET, text.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

struct HostPort {
  std::string host;
  std::string port;
};

// "host:port" or "[v6]:port"; nothing when the text has no port part.
std::optional<HostPort> split_query(const std::string& query) {
  // "[::1]:53" gives "::1" and "53". The character after the bracket must be a colon, so "[::1]"
  // alone has no port part.
  if (query.starts_with('[')) {
    const auto close = query.find(']');
    if (close == std::string::npos || close + 1 >= query.size() || query[close + 1] != ':') {
      return std::nullopt;
    }
    return HostPort{query.substr(1, close - 1), query.substr(close + 2)};
  }
  // Splits at the last colon, so an IPv6 address has to be bracketed to be kept whole.
  const auto colon = query.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  return HostPort{query.substr(0, colon), query.substr(colon + 1)};
}

// Digits only, with no sign accepted. Five characters at most keep the sum from overflowing before
// the range test.
std::optional<std::uint16_t> port_number(const std::string& text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

asio::awaitable<std::expected<std::vector<std::string>, std::string>> resolve_host(
    std::string host, ResolverOptions options) {
  if (is_ip_literal(host)) co_return std::vector<std::string>{host};
  auto executor = co_await asio::this_coro::executor;
  // Each lookup gets a strand of its own, so lookups can run side by side while the steps of one
  // stay in order.
  auto strand = asio::make_strand(executor);
  auto lookup = asio::co_spawn(strand, lookup_on_strand(std::move(host), options),
                               asio::use_awaitable);
  co_return co_await std::move(lookup);
}

asio::awaitable<std::expected<std::vector<DiscoveredMember>, std::string>> discover_dns(
    std::string name, std::optional<std::string> exclude_self,
    std::optional<std::uint16_t> block_port, const ResolverOptions& options) {
  // Any colon counts as a port of the name's own. "api" with block port 8080 is queried as
  // "api:8080" and its members carry no port, while members of "api:9000" carry 9000. The fallback
  // 80 only completes the query text and is not reported.
  const bool own_port = name.find(':') != std::string::npos;
  const std::string query =
      own_port ? name : name + ":" + std::to_string(block_port ? *block_port : 80);
  auto fail = [&query](std::string_view reason) {
    return std::unexpected("dns lookup failed for " + query + ": " + std::string(reason));
  };
  const auto parts = split_query(query);
  if (!parts) co_return fail("invalid socket address");
  const auto port = port_number(parts->port);
  if (!port) co_return fail("invalid port value");
  auto resolve_op = resolve_host(parts->host, options);
  auto addresses = co_await std::move(resolve_op);
  if (!addresses) co_return fail(addresses.error());

  std::vector<DiscoveredMember> members;
  std::set<std::string> taken;
  for (auto& address : *addresses) {
    if (!taken.insert(address).second) continue;
    // Compared as text, so an IPv6 address to exclude must be spelled as inet_ntop prints it, in
    // lower case and compressed.
    if (exclude_self && *exclude_self == address) continue;
    DiscoveredMember member;
    member.name = address;
    member.address = address;
    member.source = "dns";
    if (own_port) member.port = *port;
    members.push_back(std::move(member));
  }
  std::stable_sort(members.begin(), members.end(),
                   [](const auto& a, const auto& b) { return a.address < b.address; });
  co_return members;
}

}  // namespace corvane::discovery
