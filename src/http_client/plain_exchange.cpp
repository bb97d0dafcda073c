#include "http_client/plain_exchange.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "core/descriptor_reserve.hpp"
#include "core/egress.hpp"
#include "core/io_lanes.hpp"
#include "core/lane_timeout.hpp"
#include "core/unicode_text.hpp"
#include "http_client/outbound_connections.hpp"

namespace corvane::http_client::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;

// GCC 12 pairs the coroutine frame's sized delete with Asio's recycling allocator and warns
// wrongly about a mismatch; the frames are allocated and freed by the same awaitable hooks.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// libcurl's limits, kept: redirects followed and bytes of a response's head.
constexpr int kMaxRedirects = 10;
constexpr std::uint32_t kHeadLimit = 300 * 1024;
// Idle connections kept per host and port on a lane.
constexpr std::size_t kIdlePerOrigin = 64;
// A connection given back this recently is taken again without asking the socket whether the
// peer closed it: servers keep idle connections for seconds at the least, and a request that
// finds one closed all the same is sent once more on a new connection.
constexpr std::chrono::milliseconds kRecentlyIdle{1000};
// Bytes handed to the reader at most per piece of a body.
constexpr std::size_t kPieceBytes = 64 * 1024;
constexpr std::size_t kUnsizedPieceBytes = 16 * 1024;

using text::equals_ascii_nocase;

// An `http://` URL as the plain road sends it.
struct Target {
  std::string host;         // as written, without the brackets of an IPv6 literal
  std::string host_header;  // as written, with its port unless it is 80
  std::uint16_t port_number = 80;
  std::string port;  // the number as text, for the resolver and messages
  std::string path;    // path and query, "/" for an empty path
  std::string origin;  // lower-cased host and port, the pool's key
};

// Only URLs that need none of libcurl's own repairs: well-formed, plain http, no credentials, no
// dot segments (which libcurl would remove).
std::optional<Target> plain_target(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::nullopt;
  const auto& u = *parsed;
  if (!equals_ascii_nocase(u.scheme(), "http") || !u.has_authority() || u.has_userinfo())
    return std::nullopt;
  if (u.host_type() == boost::urls::host_type::ipvfuture) return std::nullopt;
  const std::string_view host = u.encoded_host();
  if (host.empty() || host.find('%') != std::string_view::npos) return std::nullopt;
  std::uint16_t port = 80;
  if (u.has_port()) {
    if (u.port().empty() || u.port_number() == 0) return std::nullopt;
    port = u.port_number();
  }
  const std::string_view path = u.encoded_path();
  for (std::string_view rest = path; !rest.empty();) {
    const auto slash = rest.find('/');
    const auto segment = rest.substr(0, slash);
    if (segment == "." || segment == "..") return std::nullopt;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  Target t;
  const std::string_view bare =
      u.host_type() == boost::urls::host_type::ipv6 ? host.substr(1, host.size() - 2) : host;
  t.host.assign(bare);
  t.host_header.assign(host);
  t.port_number = port;
  t.port = std::to_string(port);
  if (port != 80) t.host_header += ":" + t.port;
  t.path = path.empty() ? std::string("/") : std::string(path);
  if (u.has_query()) t.path += "?" + std::string(u.encoded_query());
  t.origin = text::ascii_lower(t.host) + ":" + t.port;
  return t;
}

// libcurl reads these when no proxy is configured; a process that sets one keeps libcurl's road.
bool proxy_from_environment() {
  static const bool set = [] {
    for (const char* name : {"http_proxy", "all_proxy", "ALL_PROXY"}) {
      const char* v = std::getenv(name);
      if (v && *v) return true;
    }
    return false;
  }();
  return set;
}

bool names_header(const TransferSpec& spec, std::string_view name) {
  return std::any_of(spec.headers.begin(), spec.headers.end(),
                     [&](const auto& h) { return equals_ascii_nocase(h.first, name); });
}

// An open connection and its place among the node's outbound connections; the socket closes
// before the place is given back.
struct CountedSocket {
  OutboundSlot slot;
  tcp::socket socket;
};

// Idle kept-alive connections of one lane, each owner's apart: the node's by origin, an
// organization's by origin under its own key and at most kOwnerIdleConnections of them, its own
// oldest first out. The lane's thread takes and leaves them; the node's bound closes the idle
// ones past its time-out and those that make room for another connection, from any thread.
// Buckets stay when they empty (the sweeps let go of empty ones), so that a request taking and
// leaving its connection allocates nothing.
class PlainPool : public asio::execution_context::service, public IdleHolder {
 public:
  using key_type = PlainPool;
  static inline asio::execution_context::id id;
  explicit PlainPool(asio::execution_context& context)
      : service(context), link_(OutboundConnections::node().add_holder(*this)) {}

  // The most recently used live connection of the owner to `origin` idle for less than
  // `max_idle`.
  std::optional<CountedSocket> take(const Owner& owner, const std::string& origin,
                                    std::chrono::milliseconds max_idle) {
    const std::string key = pool_key(owner, origin);
    const auto now = Clock::now();
    // Each one is looked at, and a dead one closed, with the lock let go.
    while (auto entry = newest(key)) {
      const auto waited = now - entry->since;
      if (waited < max_idle && (waited < kRecentlyIdle || alive(entry->socket)))
        return CountedSocket{std::move(entry->slot), std::move(entry->socket)};
    }
    return std::nullopt;
  }

  void put(const Owner& owner, const std::string& origin, CountedSocket connection) {
    // What is not kept is closed once the lock is let go.
    Idle entry{std::move(connection.slot), std::move(connection.socket), Clock::now()};
    std::optional<Idle> out_of_share, out_of_origin;
    std::lock_guard lock(mutex_);
    if (down_) return;
    const bool counted = owner.kind() != Owner::Kind::Node;
    if (counted && held_[owner.key()] >= kOwnerIdleConnections) {
      if (auto* oldest = oldest_bucket_of(owner.key())) out_of_share.emplace(take_oldest(*oldest));
    }
    auto& bucket = idle_[pool_key(owner, origin)];
    if (bucket.owner.empty()) {
      bucket.owner = owner.key();
      bucket.counted = counted;
    }
    auto& list = bucket.idle;
    if (list.size() >= kIdlePerOrigin) out_of_origin.emplace(take_oldest(bucket));
    list.push_back(std::move(entry));
    ++count_;
    if (counted) ++held_[bucket.owner];
  }

  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return count_;
  }
  std::size_t count(const Owner& owner) const {
    std::lock_guard lock(mutex_);
    const auto it = held_.find(owner.key());
    return it == held_.end() ? 0 : it->second;
  }

  std::optional<IdleClock::time_point> oldest_idle(const std::string& owner) override {
    std::lock_guard lock(mutex_);
    const auto* oldest = oldest_bucket_of(owner);
    if (!oldest) return std::nullopt;
    return oldest->idle.front().since;
  }

  bool close_oldest_idle(const std::string& owner) override {
    std::optional<Idle> gone;  // closed once the lock is let go
    std::lock_guard lock(mutex_);
    auto* oldest = oldest_bucket_of(owner);
    if (!oldest) return false;
    gone.emplace(take_oldest(*oldest));
    return true;
  }

  void close_idle_before(IdleClock::time_point cutoff) override {
    std::vector<Idle> gone;  // closed once the lock is let go
    std::lock_guard lock(mutex_);
    for (auto it = idle_.begin(); it != idle_.end();) {
      auto& list = it->second.idle;
      while (!list.empty() && list.front().since < cutoff) gone.push_back(take_oldest(it->second));
      it = list.empty() ? idle_.erase(it) : std::next(it);
    }
  }

 private:
  struct Idle {
    OutboundSlot slot;
    tcp::socket socket;
    Clock::time_point since;
  };
  struct Bucket {
    std::string owner;       // the owner's key
    bool counted = false;    // an organization's, counted in held_
    std::vector<Idle> idle;  // oldest first
  };

  // The node's connections by origin alone, an organization's under its key.
  static std::string pool_key(const Owner& owner, const std::string& origin) {
    if (owner.kind() == Owner::Kind::Node) return origin;
    return owner.key() + '\n' + origin;
  }

  // The connection of the pool key left last, out of the pool.
  std::optional<Idle> newest(const std::string& key) {
    std::lock_guard lock(mutex_);
    const auto it = idle_.find(key);
    if (it == idle_.end() || it->second.idle.empty()) return std::nullopt;
    Idle entry = std::move(it->second.idle.back());
    it->second.idle.pop_back();
    left(it->second);
    return entry;
  }

  // One of the bucket's idle connections left the pool (the lock held).
  void left(const Bucket& bucket) {
    --count_;
    if (!bucket.counted) return;
    if (auto it = held_.find(bucket.owner); it != held_.end() && --it->second == 0) held_.erase(it);
  }

  Idle take_oldest(Bucket& bucket) {
    Idle oldest = std::move(bucket.idle.front());
    bucket.idle.erase(bucket.idle.begin());
    left(bucket);
    return oldest;
  }

  // The bucket of the owner's connection idle longest, if it has one here (the lock held).
  Bucket* oldest_bucket_of(const std::string& owner) {
    Bucket* oldest = nullptr;
    for (auto& [key, bucket] : idle_) {
      if (bucket.owner != owner || bucket.idle.empty()) continue;
      if (!oldest || bucket.idle.front().since < oldest->idle.front().since) oldest = &bucket;
    }
    return oldest;
  }

  // A peer that closed (or sent something unasked) makes the connection unusable.
  static bool alive(tcp::socket& socket) {
    char byte;
    const auto n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  void shutdown() override {
    // No call of the bound's comes into the pool from here on.
    link_.reset();
    std::unordered_map<std::string, Bucket> gone;  // closed once the lock is let go
    std::lock_guard lock(mutex_);
    down_ = true;
    gone.swap(idle_);
    held_.clear();
    count_ = 0;
  }

  mutable std::mutex mutex_;
  std::unordered_map<std::string, Bucket> idle_;
  // Idle connections by organization.
  std::unordered_map<std::string, std::size_t> held_;
  std::size_t count_ = 0;
  bool down_ = false;
  std::unique_ptr<IdleHolderLink> link_;
};

// plain_target of the URLs a lane's thread sent to lately: the same few URLs come again and
// again, and are not read anew each time.
std::optional<Target> known_plain_target(const std::string& url) {
  constexpr std::size_t kKept = 256;
  thread_local std::unordered_map<std::string, std::optional<Target>> seen;
  if (auto it = seen.find(url); it != seen.end()) return it->second;
  if (seen.size() >= kKept) seen.clear();
  auto target = plain_target(url);
  seen.emplace(url, target);
  return target;
}

// The URL of a request the plain road carries from `context`, or none.
std::optional<Target> plain_road_target(const TransferSpec& spec,
                                        asio::execution_context& context) {
  // The lane's one thread runs the whole exchange and owns its pool.
  if (core::threads_running(context) != 1) return std::nullopt;
  if (spec.form || spec.digest || spec.unix_socket) return std::nullopt;
  // A run under the egress policy never takes the node's proxy settings (curl_engine.cpp).
  const bool node_proxy = proxy_from_environment() && !core::egress_checked(spec.reach);
  if (!spec.client || spec.client->proxy || node_proxy) return std::nullopt;
  // A length or coding of the caller's own would contradict what is sent.
  if (names_header(spec, "content-length") || names_header(spec, "transfer-encoding"))
    return std::nullopt;
  return known_plain_target(spec.url);
}

}  // namespace

struct PlainState {
  // A deadline on the lane's list, which stops the pending step when it passes.
  struct Limit {
    core::detail::LaneDeadline entry;
    PlainState* owner = nullptr;
    bool passed = false;
  };

  PlainState(asio::any_io_executor ex, TransferSpec s, Transfer::Delivery d)
      : executor(std::move(ex)),
        spec(std::move(s)),
        delivery(d),
        lane(*core::detail::lane_deadlines(asio::query(executor, asio::execution::context))) {
    for (Limit* limit : {&total, &connecting}) {
      limit->owner = this;
      limit->entry.owner = limit;
      limit->entry.expire = [](void* owner) {
        auto& l = *static_cast<Limit*>(owner);
        l.passed = true;
        l.owner->interrupt();
      };
    }
  }

  ~PlainState() {
    core::detail::remove_deadline(lane, total.entry);
    core::detail::remove_deadline(lane, connecting.entry);
  }

  void interrupt() {
    ErrorCode ignored;
    if (socket) socket->cancel(ignored);
    if (resolver) resolver->cancel();
  }

  std::chrono::milliseconds elapsed() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  }

  HttpFailure timed_out() const {
    if (connecting.passed)
      return HttpFailure{
          fmt::format("Connection timed out after {} milliseconds", elapsed().count()),
          FailureClass::Timeout};
    return HttpFailure{
        fmt::format("Operation timed out after {} milliseconds with {} bytes received",
                    elapsed().count(), received),
        FailureClass::Timeout};
  }

  bool expired() const { return total.passed || connecting.passed; }

  // The caller stopped the call: every later step ends as a cancelled wait does.
  void throw_if_aborted() const {
    if (aborted) throw boost::system::system_error(asio::error::operation_aborted);
  }

  // What ended a step: its time limit, or (when the caller cancelled it) an exception as every
  // other wait of the caller throws.
  HttpFailure failed(const ErrorCode& ec, std::string message) {
    broken = true;
    throw_if_aborted();
    if (expired()) return timed_out();
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    return other_failure(std::move(message));
  }

  // A pooled connection to the target, else a new one; `fresh` always opens a new one.
  asio::awaitable<std::expected<void, HttpFailure>> connect(const Target& target, bool fresh);
  asio::awaitable<std::expected<void, HttpFailure>> dial(
      const Target& target, const std::vector<tcp::endpoint>& endpoints);
  // The connection closed and its place among the node's given back.
  void drop_connection() {
    socket.reset();
    slot.release();
  }
  asio::awaitable<std::expected<void, HttpFailure>> send(const Target& target);
  asio::awaitable<std::expected<ResponseHead, HttpFailure>> exchange();
  asio::awaitable<std::expected<std::optional<std::string>, HttpFailure>> piece();
  void finish_connection();

  PlainPool& pool() {
    return asio::use_service<PlainPool>(
        static_cast<asio::io_context&>(asio::query(executor, asio::execution::context)));
  }

  asio::any_io_executor executor;
  TransferSpec spec;
  Transfer::Delivery delivery;
  core::detail::LaneDeadlines& lane;
  Limit total;
  Limit connecting;
  Clock::time_point started = Clock::now();

  std::optional<Target> target;
  OutboundSlot slot;  // the place of `socket` among the node's connections, given back after it
  std::optional<tcp::socket> socket;
  std::optional<tcp::resolver> resolver;
  bool reused = false;
  bool broken = false;
  bool aborted = false;
  // Bounded like a head: the parser takes a chunk line or the trailer section only once it is
  // whole in the buffer, which would otherwise grow for as long as the peer keeps one going.
  beast::flat_buffer buffer{kHeadLimit};
  std::optional<http::response_parser<http::buffer_body>> parser;
  std::size_t received = 0;
  bool body_done = false;
  // Whether each piece goes to the reader as it comes (event streams, an eager reader).
  bool streaming = false;
  bool begun = false;
  // A redirect this road does not follow itself continues on the libcurl engine.
  std::optional<Transfer> handed;
};

asio::awaitable<std::expected<void, HttpFailure>> PlainState::connect(const Target& t,
                                                                  bool fresh) {
  reused = false;
  broken = false;
  drop_connection();
  const auto max_idle = spec.max_idle_connection.count() > 0
                            ? std::chrono::milliseconds(spec.max_idle_connection)
                            : OutboundConnections::node().idle_timeout();
  if (auto pooled = fresh ? std::nullopt : pool().take(spec.owner, t.origin, max_idle)) {
    slot = std::move(pooled->slot);
    socket.emplace(std::move(pooled->socket));
    reused = true;
    co_return std::expected<void, HttpFailure>{};
  }
  socket.emplace(executor);
  const auto connect_limit =
      std::chrono::duration_cast<std::chrono::milliseconds>(spec.client->connect_timeout);
  core::detail::add_deadline(lane, connecting.entry,
                             std::max(connect_limit, std::chrono::milliseconds(1)));
  // Off the list on every way out, so that a later connection can list it again.
  struct Unlist {
    PlainState& st;
    ~Unlist() { core::detail::remove_deadline(st.lane, st.connecting.entry); }
  } unlist{*this};
  std::vector<tcp::endpoint> endpoints;
  ErrorCode ec;
  const auto address = asio::ip::make_address(t.host, ec);
  if (!ec) {
    endpoints.emplace_back(address, t.port_number);
  } else {
    resolver.emplace(executor);
    auto [resolve_ec, results] = co_await resolver->async_resolve(t.host, t.port, kTuple);
    resolver.reset();
    throw_if_aborted();
    if (expired()) co_return std::unexpected(timed_out());
    if (resolve_ec == asio::error::operation_aborted) throw boost::system::system_error(resolve_ec);
    if (resolve_ec || results.empty())
      co_return std::unexpected(
          HttpFailure{"Could not resolve host: " + t.host, FailureClass::Connect});
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }
  throw_if_aborted();
  if (expired()) co_return std::unexpected(timed_out());
  // What is connected to is what was resolved and checked: the policy sees each address.
  if (core::egress_checked(spec.reach)) {
    std::optional<std::string> refused;
    std::erase_if(endpoints, [&](const tcp::endpoint& endpoint) {
      auto refusal = core::egress_refusal(endpoint.data(), endpoint.size(), spec.reach);
      if (!refusal) return false;
      if (!refused) refused = std::move(refusal);
      return true;
    });
    if (endpoints.empty())
      co_return std::unexpected(HttpFailure{*refused, FailureClass::Connect, true});
  }
  co_return co_await dial(t, endpoints);
}

// A connection to the first of `endpoints` that takes it, within the node's bound: the socket is
// opened here, so that a process out of descriptors is told apart from a refused connection. A
// connection that failed is closed and its place given back.
asio::awaitable<std::expected<void, HttpFailure>> PlainState::dial(
    const Target& t, const std::vector<tcp::endpoint>& endpoints) {
  auto place = OutboundConnections::node().open(spec.owner);
  if (!place)
    co_return std::unexpected(HttpFailure{std::move(place.error()), FailureClass::Connect});
  slot = std::move(*place);
  struct DropUnlessKept {
    PlainState& st;
    bool kept = false;
    ~DropUnlessKept() {
      if (kept) return;
      st.broken = true;
      st.drop_connection();
    }
  } dropped{*this};
  ErrorCode connect_ec = asio::error::host_not_found;
  for (const auto& endpoint : endpoints) {
    ErrorCode ignored;
    socket->close(ignored);
    socket->open(endpoint.protocol(), connect_ec);
    if (core::out_of_descriptors(connect_ec))
      co_return std::unexpected(HttpFailure{
          out_of_descriptors_text(t.host, t.port, connect_ec.value()), FailureClass::Connect});
    if (connect_ec) continue;
    std::tie(connect_ec) = co_await socket->async_connect(endpoint, kTuple);
    // A stopped wait is not taken up again at the next address.
    if (!connect_ec || connect_ec == asio::error::operation_aborted) break;
  }
  if (!connect_ec) {
    dropped.kept = true;
    socket->set_option(tcp::no_delay(true), connect_ec);
    co_return std::expected<void, HttpFailure>{};
  }
  throw_if_aborted();
  if (expired()) co_return std::unexpected(timed_out());
  if (connect_ec == asio::error::operation_aborted) throw boost::system::system_error(connect_ec);
  co_return std::unexpected(
      HttpFailure{fmt::format("Failed to connect to {} port {} after {} ms: {}", t.host, t.port,
                              elapsed().count(), connect_ec.message()),
                  FailureClass::Connect});
}

asio::awaitable<std::expected<void, HttpFailure>> PlainState::send(const Target& t) {
  // What libcurl sends: its Host and Accept unless the caller gave its own, the caller's headers
  // in order ("name:" for an empty value), the body's length.
  std::string head;
  head.reserve(256);
  head += spec.method;
  head += ' ';
  head += t.path;
  head += " HTTP/1.1\r\n";
  if (!names_header(spec, "host")) head += "Host: " + t.host_header + "\r\n";
  if (!names_header(spec, "accept")) head += "Accept: */*\r\n";
  for (const auto& [name, value] : spec.headers) {
    head += name;
    head += value.empty() ? ":" : ": ";
    head += value;
    head += "\r\n";
  }
  if (spec.body) head += fmt::format("Content-Length: {}\r\n", spec.body->size());
  head += "\r\n";
  std::array<asio::const_buffer, 2> buffers{
      asio::buffer(head), spec.body ? asio::buffer(*spec.body) : asio::const_buffer()};
  throw_if_aborted();
  if (expired()) co_return std::unexpected(timed_out());
  auto [ec, n] = co_await asio::async_write(*socket, buffers, kTuple);
  if (ec) co_return std::unexpected(failed(ec, "Send failure: " + ec.message()));
  co_return std::expected<void, HttpFailure>{};
}

// One request on a connection and the head of its final (non-informational) answer.
asio::awaitable<std::expected<ResponseHead, HttpFailure>> PlainState::exchange() {
  for (int attempt = 0;; ++attempt) {
    // The one retry, after a kept-alive connection the peer had closed, goes to a new one.
    auto connected = co_await connect(*target, attempt > 0);
    if (!connected) co_return std::unexpected(std::move(connected.error()));
    buffer.clear();
    auto sent = co_await send(*target);
    bool retry = false;
    ErrorCode ec;
    if (sent) {
      for (;;) {
        parser.emplace();
        parser->header_limit(kHeadLimit);
        parser->body_limit(boost::none);
        if (spec.method == "HEAD") parser->skip(true);
        std::size_t n = 0;
        std::tie(ec, n) = co_await http::async_read_header(*socket, buffer, *parser, kTuple);
        if (ec) break;
        received += n;
        const unsigned status = parser->get().result_int();
        // Informational answers (not a protocol switch, which was not asked for) precede the one.
        if (status < 100 || status >= 200 || status == 101) break;
      }
      if (!ec) break;
      // A kept-alive connection the peer closed meanwhile: once more on a new one, as libcurl
      // does, when nothing of an answer came.
      retry = reused && attempt == 0 && received == 0 && !expired() &&
              (ec == http::error::end_of_stream || ec == asio::error::eof ||
               ec == asio::error::connection_reset);
    } else {
      retry = reused && attempt == 0 && !expired() && sent.error().kind == FailureClass::Other;
      if (!retry) co_return std::unexpected(std::move(sent.error()));
    }
    drop_connection();
    if (retry) continue;
    if (ec == http::error::end_of_stream || ec == asio::error::eof ||
        ec == http::error::partial_message) {
      co_return std::unexpected(failed(
          ec, received == 0 ? "Empty reply from server" : "Recv failure: the connection closed"));
    }
    if (ec == http::error::header_limit)
      co_return std::unexpected(failed(ec, "Too large response headers"));
    if (ec.category() == http::make_error_code(http::error::bad_version).category())
      co_return std::unexpected(failed(ec, "Weird server reply: " + ec.message()));
    co_return std::unexpected(failed(ec, "Recv failure: " + ec.message()));
  }
  ResponseHead head;
  const auto& message = parser->get();
  head.status = message.result_int();
  for (const auto& field : message.base())
    head.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  streaming = delivery == Transfer::Delivery::Eager;
  for (const auto& [name, value] : head.headers)
    if (equals_ascii_nocase(name, "content-type") &&
        value.find("text/event-stream") != std::string::npos)
      streaming = true;
  body_done = parser->is_done();
  if (body_done) finish_connection();
  co_return head;
}

namespace {

// What a failed read of the body says.
std::string piece_failure(const ErrorCode& ec) {
  if (ec == http::error::partial_message) {
    return "transfer closed with outstanding read data remaining";
  }
  if (ec == http::error::buffer_overflow) {
    return fmt::format("Recv failure: a chunk line or the trailer section is longer than {} bytes",
                       kHeadLimit);
  }
  return "Recv failure: " + ec.message();
}

}  // namespace

// The next piece of the body read off the connection; nothing once it is complete.
asio::awaitable<std::expected<std::optional<std::string>, HttpFailure>> PlainState::piece() {
  using Piece = std::optional<std::string>;
  if (body_done || !parser) co_return Piece();
  // A body of known length takes what is left of it; one without (chunks, or up to the close)
  // starts from a smaller piece, which fills before the next is begun.
  std::size_t size = kUnsizedPieceBytes;
  if (auto left = parser->content_length_remaining())
    size = static_cast<std::size_t>(std::min<std::uint64_t>(*left, kPieceBytes));
  std::string piece(std::max<std::size_t>(size, 1), '\0');
  std::size_t filled = 0;
  // A piece is handed over once full or at the end; an event stream or an eager reader takes
  // whatever has come.
  while (filled < piece.size() && !parser->is_done()) {
    auto& body = parser->get().body();
    body.data = piece.data() + filled;
    body.size = piece.size() - filled;
    throw_if_aborted();
    if (expired()) co_return std::unexpected(timed_out());
    auto [ec, n] = co_await http::async_read_some(*socket, buffer, *parser, kTuple);
    filled = piece.size() - parser->get().body().size;
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return std::unexpected(failed(ec, piece_failure(ec)));
    received += n;
    if (filled > 0 && streaming) break;
  }
  piece.resize(filled);
  if (parser->is_done()) {
    body_done = true;
    finish_connection();
  }
  if (piece.empty()) co_return Piece();
  co_return Piece(std::move(piece));
}

// A complete answer leaves its connection in the lane's pool when both sides keep it.
void PlainState::finish_connection() {
  if (!socket) return;
  const bool keep =
      !broken && !expired() && parser && parser->get().keep_alive() && buffer.size() == 0;
  if (keep)
    pool().put(spec.owner, target->origin, CountedSocket{std::move(slot), std::move(*socket)});
  drop_connection();
}

std::unique_ptr<PlainExchange> PlainExchange::start(const asio::any_io_executor& executor,
                                                    TransferSpec& spec,
                                                    Transfer::Delivery delivery) {
  auto target = plain_road_target(spec, asio::query(executor, asio::execution::context));
  if (!target) return nullptr;
  auto state = std::make_unique<PlainState>(executor, std::move(spec), delivery);
  state->target = std::move(target);
  return std::make_unique<PlainExchange>(std::move(state));
}

PlainExchange::PlainExchange(std::unique_ptr<PlainState> state) : state_(std::move(state)) {}

void PlainExchange::interrupt() {
  auto& st = *state_;
  st.aborted = true;
  st.interrupt();
  if (st.handed) st.handed->interrupt();
}

PlainExchange::~PlainExchange() = default;

asio::awaitable<std::expected<ResponseHead, HttpFailure>> PlainExchange::head() {
  auto& st = *state_;
  if (st.handed) co_return co_await st.handed->head();
  if (st.begun) co_return std::unexpected(other_failure("the answer's head was already read"));
  st.begun = true;
  core::detail::add_deadline(
      st.lane, st.total.entry,
      std::max(std::chrono::duration_cast<std::chrono::milliseconds>(st.spec.timeout),
               std::chrono::milliseconds(1)));
  for (int followed = 0;; ++followed) {
    auto head = co_await st.exchange();
    if (!head) co_return head;
    const auto location =
        std::find_if(head->headers.begin(), head->headers.end(),
                     [](const auto& h) { return equals_ascii_nocase(h.first, "location"); });
    if (!st.spec.follow_redirects || !is_redirect_status(head->status) ||
        location == head->headers.end())
      co_return head;
    if (followed == kMaxRedirects)
      co_return std::unexpected(
          other_failure(fmt::format("Maximum ({}) redirects followed", kMaxRedirects)));
    boost::urls::url next;
    auto base = boost::urls::parse_uri(st.spec.url);
    auto reference = boost::urls::parse_uri_reference(location->second);
    if (!base || !reference || !boost::urls::resolve(*base, *reference, next)) co_return head;
    next.remove_fragment();
    // The body of a redirect is not the answer: read past it (its connection then goes back to
    // the pool or is closed).
    for (;;) {
      auto piece = co_await st.piece();
      if (!piece) co_return std::unexpected(std::move(piece.error()));
      if (!*piece) break;
    }
    // The method and body of the next request, as libcurl words them: a body sent as a plain
    // POST becomes a GET without it after 301, 302 and 303; 307 and 308 send both again.
    const long status = head->status;
    if (status == 301 || status == 302 || status == 303) {
      if (st.spec.body) {
        if (st.spec.method == "POST") st.spec.method = "GET";
        st.spec.body.reset();
      }
    }
    const std::string next_url(next.buffer());
    auto next_target = plain_target(next_url);
    // Credentials the caller gave stay with the host they were given for.
    const bool same_origin = next_target && next_target->origin == st.target->origin;
    if (!same_origin) {
      std::erase_if(st.spec.headers, [](const auto& h) {
        return equals_ascii_nocase(h.first, "authorization") ||
               equals_ascii_nocase(h.first, "cookie");
      });
    }
    st.spec.url = next_url;
    st.received = 0;
    if (!next_target) {
      // Elsewhere than plain http: the rest of the chain on the libcurl engine, within what is
      // left of the time limit.
      const auto left = st.spec.timeout - std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              Clock::now() - st.started);
      TransferSpec rest = st.spec;
      rest.timeout = std::max<std::chrono::nanoseconds>(left, std::chrono::milliseconds(1));
      auto started = Transfer::start_on_engine(st.executor, std::move(rest), st.delivery);
      if (!started) co_return std::unexpected(std::move(started.error()));
      st.handed.emplace(std::move(*started));
      co_return co_await st.handed->head();
    }
    st.target = std::move(next_target);
  }
}

// Not a coroutine: the caller awaits the piece's own frame, with none of this call's around it.
asio::awaitable<std::expected<std::optional<std::string>, HttpFailure>>
PlainExchange::next_chunk() {
  auto& st = *state_;
  if (st.handed) return st.handed->next_chunk();
  return st.piece();
}

std::size_t plain_idle_connections(asio::execution_context& context) {
  if (!asio::has_service<PlainPool>(context)) return 0;
  return asio::use_service<PlainPool>(context).count();
}

std::size_t plain_idle_connections(asio::execution_context& context, const Owner& owner) {
  if (!asio::has_service<PlainPool>(context)) return 0;
  return asio::use_service<PlainPool>(context).count(owner);
}

}  // namespace corvane::http_client::detail
