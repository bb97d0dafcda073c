#include "http_server/listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

#include "core/client_network.hpp"
#include "core/descriptor_reserve.hpp"
#include "core/env_settings.hpp"
#include "core/ip_address.hpp"
#include "core/io_lanes.hpp"
#include "core/log.hpp"
#include "core/owner.hpp"
#include "core/owner_bound.hpp"
#include "core/warn_throttle.hpp"
#include "http_server/answer_head.hpp"
#include "http_server/client_address.hpp"
#include "http_server/connection_shares.hpp"
#include "http_server/connection_deadlines.hpp"
#include "http_server/draining_connections.hpp"
#include "http_server/giving_way_order.hpp"
#include "http_server/request_reading.hpp"
#include "http_server/socket_caller_watch.hpp"
#include "http_server/streamed_write.hpp"
#include "http_server/upgrade.hpp"

namespace corvane::http_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view target = "corvane_http_server";
constexpr std::string_view kLengthLimit = "length limit exceeded";
constexpr std::string_view kHeaderLimit = kHeaderLimitText;
constexpr std::string_view kMalformed = "malformed request";
constexpr std::string_view kUnknownCoding = "transfer coding not implemented";
constexpr std::string_view kBodiesBusy = "server busy: too many request bodies are being read";
constexpr std::string_view kOutOfDescriptors = "server busy: out of file descriptors";

using Parser = RequestParser;
using Received = http::request<ArrivingBody>;

BindError make_error(std::string action, const boost::system::error_code& ec) {
  return {std::move(action), ec == asio::error::address_in_use, ec.message()};
}

std::expected<tcp::acceptor, BindError> bind_endpoint(asio::io_context& io,
                                                      const tcp::endpoint& endpoint,
                                                      bool standard) {
  tcp::acceptor acceptor(asio::make_strand(io));
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return std::unexpected(make_error(standard ? "bind" : "create a TCP socket", ec));
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return std::unexpected(make_error(standard ? "bind" : "create a TCP socket", ec));
  acceptor.bind(endpoint, ec);
  if (ec) return std::unexpected(make_error("bind", ec));
  acceptor.listen(1024, ec);
  if (ec) return std::unexpected(make_error(standard ? "bind" : "listen", ec));
  return acceptor;
}

// "a.b.c.d:port" or "[v6]:port"; nothing for any other text.
std::optional<tcp::endpoint> literal_endpoint(std::string_view address) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = address.substr(0, colon);
  auto port = env::parse_plain_u64(address.substr(colon + 1));
  if (!port || *port > 65535 || address.substr(colon + 1).starts_with('+')) return std::nullopt;
  boost::system::error_code ec;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto v6 = asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
    if (ec) return std::nullopt;
    return tcp::endpoint(v6, static_cast<std::uint16_t>(*port));
  }
  auto v4 = asio::ip::make_address_v4(std::string(host), ec);
  if (ec) return std::nullopt;
  return tcp::endpoint(v4, static_cast<std::uint16_t>(*port));
}

// The request's own view, with the client its connection counts under; the message keeps its
// head (an upgrade hands it on) and gives its body.
HttpRequest to_request(Received& message, const SocketPeer& peer, const std::string& client,
                       RouteSlot& connection_state) {
  HttpRequest request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  std::size_t fields = 0;
  for (auto it = message.begin(); it != message.end(); ++it) ++fields;
  request.headers.reserve(fields);
  for (const auto& field : message) {
    request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  }
  request.body = std::move(message.body());
  request.peer = peer;
  // A client that is the peer itself is the peer's address (HttpRequest::client), not a copy.
  if (client != peer.ip) request.counted_client = client;
  request.received = std::chrono::steady_clock::now();
  request.connection_state = &connection_state;
  return request;
}

http::response<http::string_body> to_message(HttpResponse&& response, bool head_request,
                                              unsigned version) {
  http::response<http::string_body> message;
  message.version(version);
  message.result(response.status);
  for (auto& header : response.headers) message.insert(header.name, header.value);
  if (!status_has_body(response.status)) {
    // The head is the whole answer: whatever the run gave as body is not sent, and no length is
    // announced, so the client reads the next answer from the same connection.
    message.erase(http::field::content_length);
    message.erase(http::field::transfer_encoding);
  } else if (head_request) {
    // A HEAD answer carries the length of the body it leaves out.
    message.content_length(response.body.size());
  } else {
    message.body() = std::move(response.body);
    message.prepare_payload();
  }
  return message;
}

HttpResponse plain_text(unsigned status, std::string_view text) {
  return {status, {{"content-type", "text/plain; charset=utf-8"}}, std::string(text)};
}

// The bodies being read fill the node's bound: this one is refused unread, to be sent again.
HttpResponse busy_answer() {
  HttpResponse answer = plain_text(503, kBodiesBusy);
  answer.headers.push_back({"retry-after", "1"});
  return answer;
}

SocketPeer peer_of(const tcp::socket& socket) {
  boost::system::error_code ec;
  auto endpoint = socket.remote_endpoint(ec);
  if (ec) return {};
  return {endpoint.address().to_string(), endpoint.port()};
}

// The fields of a request's head that decide whether it may go on, found in one walk over its
// fields (in the order they came, so the first of a repeated one comes first).
struct HeadFields {
  std::size_t hosts = 0;
  std::string_view host;  // the first Host value
  bool transfer_encoding = false;
  bool connection = false;
  std::optional<std::string_view> content_length;  // the first Content-Length value
};

HeadFields head_fields(const http::request_header<>& head) {
  HeadFields fields;
  for (const auto& field : head) {
    switch (field.name()) {
      case http::field::host:
        if (fields.hosts++ == 0) fields.host = field.value();
        break;
      case http::field::transfer_encoding: fields.transfer_encoding = true; break;
      case http::field::connection: fields.connection = true; break;
      case http::field::content_length:
        if (!fields.content_length) fields.content_length = field.value();
        break;
      default: break;
    }
  }
  return fields;
}

// Whether the connection stays open after the answer, as the head asks: without a Connection
// field an HTTP/1.1 request keeps it and an HTTP/1.0 one does not.
bool keeps_alive(const Received& message, const HeadFields& fields) {
  if (!fields.connection) return message.version() >= 11;
  return message.keep_alive();
}

// A declared Content-Length above `limit`: a plain decimal (visible ASCII digits, no sign), or
// the length the parser settled on (a list of one repeated value).
bool declared_length_over(const HeadFields& fields, const Parser& parser, std::uint64_t limit) {
  if (!fields.content_length) return false;
  std::string_view text = *fields.content_length;
  auto declared = env::parse_plain_u64(text);
  if (declared && !text.starts_with('+')) return *declared > limit;
  auto parsed = parser.content_length();
  return parsed && *parsed > limit;
}

// Requests the parser could not read: the head, or the chunks of a body. Where the request ends
// is then unknown, so the connection cannot go on: the answer is 400 and the connection closes.
bool malformed(const boost::system::error_code& ec) {
  using e = http::error;
  static constexpr e kinds[] = {
      e::bad_line_ending, e::bad_method,     e::bad_target,        e::bad_version,
      e::bad_field,       e::bad_value,      e::bad_content_length, e::bad_transfer_encoding,
      e::bad_chunk,       e::bad_chunk_extension, e::bad_obs_fold, e::multiple_content_length};
  for (auto kind : kinds) {
    if (ec == kind) return true;
  }
  return false;
}

// Why a request is refused before any handler sees it: the status and the text of the answer.
struct FramingRefusal {
  unsigned status;
  std::string_view text;
};

bool is_token_char(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// How the body of a request is framed by its Transfer-Encoding lines, read as one list. A body
// whose length the list does not settle (chunked missing, not last, or twice), any
// Transfer-Encoding beside a Content-Length, or one in an HTTP/1.0 request is malformed: a peer
// in front of us may have framed it otherwise, and what follows would run as another request.
// Codings before chunked are well framed, but this server cannot undo them.
std::optional<FramingRefusal> framing_refusal(const http::request_header<>& head,
                                              const HeadFields& fields) {
  if (!fields.transfer_encoding) return std::nullopt;
  auto [first, last] = head.equal_range(http::field::transfer_encoding);
  if (fields.content_length) {
    return FramingRefusal{400, "malformed request: Transfer-Encoding with Content-Length"};
  }
  if (head.version() < 11) {
    return FramingRefusal{400, "malformed request: Transfer-Encoding in an HTTP/1.0 request"};
  }
  static constexpr FramingRefusal kNotChunkedLast{
      400, "malformed request: Transfer-Encoding must end in chunked and name it once"};
  std::vector<std::string_view> codings;
  for (auto field = first; field != last; ++field) {
    std::string_view rest = field->value();
    while (true) {
      const auto comma = rest.find(',');
      const std::string_view element = trim_ows(rest.substr(0, comma));
      if (!element.empty()) codings.push_back(element);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (codings.empty() || !beast::iequals(codings.back(), "chunked")) return kNotChunkedLast;
  bool others = false;
  for (std::size_t i = 0; i + 1 < codings.size(); ++i) {
    const std::string_view coding = codings[i];
    // A coding is a token, optionally with parameters; chunked takes none and comes once.
    const auto name = trim_ows(coding.substr(0, coding.find(';')));
    if (name.empty() || !std::all_of(name.begin(), name.end(), is_token_char)) {
      return FramingRefusal{400, "malformed request: a transfer coding that is no token"};
    }
    if (beast::iequals(name, "chunked")) return kNotChunkedLast;
    others = true;
  }
  if (others) return FramingRefusal{501, kUnknownCoding};
  return std::nullopt;
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// RFC 3986's unreserved characters and sub-delimiters, but the comma: in a Host value it would
// read as a list of hosts, that is as two Host fields.
bool is_name_char(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("-._~!$&'()*+;=").find(c) != std::string_view::npos;
}

// A registered name or IPv4 address: name characters and percent-encodings (RFC 3986 3.2.2).
bool valid_reg_name(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '%') {
      if (i + 2 >= name.size() || !is_hex_digit(name[i + 1]) || !is_hex_digit(name[i + 2])) {
        return false;
      }
      i += 2;
    } else if (!is_name_char(name[i])) {
      return false;
    }
  }
  return true;
}

// What is between the brackets of an IP literal: an IPv6 address, or "v", hex digits, "." and
// name characters or colons (RFC 3986 3.2.2).
bool valid_ip_literal(std::string_view literal) {
  if (!literal.empty() && (literal.front() == 'v' || literal.front() == 'V')) {
    const auto dot = literal.find('.');
    if (dot == std::string_view::npos || dot == 1 || dot + 1 == literal.size()) return false;
    const auto version = literal.substr(1, dot - 1);
    const auto rest = literal.substr(dot + 1);
    return std::all_of(version.begin(), version.end(), is_hex_digit) &&
           std::all_of(rest.begin(), rest.end(), [](char c) { return c == ':' || is_name_char(c); });
  }
  if (literal.size() > 45) return false;
  char text[46];
  literal.copy(text, literal.size());
  text[literal.size()] = '\0';
  in6_addr address;
  return ::inet_pton(AF_INET6, text, &address) == 1;
}

// A Host value as RFC 9110 section 7.2 has it: the authority of RFC 3986 without user
// information, a host and an optional port, which is at most 65535. The empty value is one: it
// names no authority.
bool valid_host(std::string_view value) {
  std::string_view host = value;
  std::string_view port;
  bool has_port = false;
  if (value.starts_with('[')) {
    const auto close = value.find(']');
    if (close == std::string_view::npos || !valid_ip_literal(value.substr(1, close - 1))) {
      return false;
    }
    const auto after = value.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return false;
    has_port = !after.empty();
    if (has_port) port = after.substr(1);
  } else {
    const auto colon = value.find(':');
    if (colon != std::string_view::npos) {
      host = value.substr(0, colon);
      port = value.substr(colon + 1);
      has_port = true;
    }
    if (!valid_reg_name(host)) return false;
  }
  if (!has_port || port.empty()) return true;
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  const auto number = port.substr(std::min(port.find_first_not_of('0'), port.size()));
  return number.size() < 5 || (number.size() == 5 && number <= "65535");
}

// The last Host value a connection's requests named and whether it is one: the requests of a
// connection mostly name the same host, which is then judged once. A value longer than any name
// with its port is judged each time rather than kept.
struct HostVerdict {
  static constexpr std::size_t kLongestKept = 255 + 6;
  bool judged = false;
  bool valid = false;
  std::string value;

  bool names_authority(std::string_view host) {
    if (judged && host == value) return valid;
    if (host.size() > kLongestKept) return valid_host(host);
    valid = valid_host(host);
    value.assign(host);
    judged = true;
    return valid;
  }
};

// RFC 9112 section 3.2: an HTTP/1.1 request names its host, no request names it twice, and a
// Host value that is no authority is refused; the authority of a request whose host is missing
// or in doubt is not ours to guess.
std::optional<FramingRefusal> host_refusal(const http::request_header<>& head,
                                           const HeadFields& fields, HostVerdict& verdict) {
  if (fields.hosts > 1) return FramingRefusal{400, "malformed request: more than one Host header"};
  if (fields.hosts == 0 && head.version() >= 11) {
    return FramingRefusal{400, "malformed request: no Host header"};
  }
  if (fields.hosts == 1 && !verdict.names_authority(fields.host)) {
    return FramingRefusal{400, "malformed request: invalid Host header"};
  }
  return std::nullopt;
}

// What is wrong with a request's head, framing first.
std::optional<FramingRefusal> head_refusal(const http::request_header<>& head,
                                           const HeadFields& fields, HostVerdict& verdict) {
  if (auto framing = framing_refusal(head, fields)) return framing;
  return host_refusal(head, fields, verdict);
}

bool wants_continue(const http::request_header<>& head) {
  auto expect = head.find(http::field::expect);
  return head.version() >= 11 && expect != head.end() &&
         beast::iequals(expect->value(), "100-continue");
}

// Open connections of every listener in the process: descriptors are one budget for all of them.
std::atomic<std::size_t> open_connections{0};

// How far the open connections may pass the cap while connections that gave way close: each
// holds its descriptor until its lane has closed it, within the descriptors the cap leaves over.
constexpr std::size_t kGivingWay = 32;

// Whether a connection of `share` gave way by the grace and the minimum rate: of those holding a
// place without a request under way (waiting for one, reading one, a taken-over one idle), the one
// that has held it longest so.
bool own_gives_way(const ConnectionLimits& limits, std::uint64_t share) {
  return GivingWayOrder::process().give_way(
      GivingWayOrder::Clock::now(),
      by_the_grace(share, limits.slow_grace, limits.min_rate != UINT64_MAX));
}

// One of the open connections and its client's count, given back when the connection ends. The
// count is under the client's network (core::client_network: an IPv4 address, an IPv6 /64), so
// that one host taking many addresses of its network holds one share.
class ConnectionSlot {
 public:
  // A network at its share (`max_connections_per_address`) makes room among its own first and
  // is closed at once when it has none; a trusted proxy (`proxy`) is held to no share of its own.
  // At the cap, a newcomer of a network holding less than an even share of the cap takes the
  // place of a connection of the network holding the most, whatever its grace; one of a network
  // holding its even share or more takes the place of one of its own, by the grace
  // (make_room_at_the_cap). Connections that already gave way hold their descriptors until their
  // lanes close them, but not their places: a connection accepted meanwhile takes one of those.
  static std::optional<ConnectionSlot> take(const ConnectionLimits& limits, std::string address,
                                            bool proxy) {
    auto slot = ConnectionSlot::counted(limits, std::move(address), proxy);
    if (!slot) return std::nullopt;
    const std::size_t cap = limits.max_connections;
    const std::size_t open = open_connections.fetch_add(1, std::memory_order_relaxed);
    slot->open_ = true;
    const std::size_t leaving = std::min(GivingWayOrder::process().giving_way(), kGivingWay);
    if (open < cap + leaving ||
        (open < cap + kGivingWay &&
         make_room_at_the_cap(ConnectionShares::process(), GivingWayOrder::process(), slot->key_,
                              slot->share_, proxy, cap, limits.slow_grace,
                              limits.min_rate != UINT64_MAX))) {
      return slot;
    }
    return std::nullopt;
  }
  ConnectionSlot(ConnectionSlot&& other) noexcept
      : address_(std::move(other.address_)),
        key_(std::move(other.key_)),
        share_(std::exchange(other.share_, 0)),
        open_(std::exchange(other.open_, false)) {}
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;
  ~ConnectionSlot() {
    if (open_) open_connections.fetch_sub(1, std::memory_order_relaxed);
    if (share_ != 0) ConnectionShares::process().uncount(key_);
  }

  // The client's address, as runs and logs show it; `key` its network, which the share counts.
  const std::string& address() const { return address_; }
  const std::string& key() const { return key_; }
  std::uint64_t share() const { return share_; }
  // Counts the connection under `address` from now on: a trusted proxy's connection under the
  // client its request names, and under the proxy again between requests.
  void move_to(std::string_view address) {
    if (address == address_) return;
    address_ = std::string(address);
    std::string key = core::client_network(address_);
    if (key == key_) return;
    std::string from = std::exchange(key_, std::move(key));
    auto& shares = ConnectionShares::process();
    share_ = shares.count(key_).share;
    shares.uncount(from);
  }

 private:
  ConnectionSlot(std::string address, std::string key, std::uint64_t share)
      : address_(std::move(address)), key_(std::move(key)), share_(share) {}

  // The connection counted under its network, within the network's share.
  static std::optional<ConnectionSlot> counted(const ConnectionLimits& limits, std::string address,
                                               bool proxy) {
    auto& shares = ConnectionShares::process();
    std::string key = core::client_network(address);
    if (proxy) {
      const std::uint64_t share = shares.count(key).share;
      return ConnectionSlot(std::move(address), std::move(key), share);
    }
    if (auto held = shares.count_within(key, limits.max_connections_per_address)) {
      return ConnectionSlot(std::move(address), std::move(key), held->share);
    }
    // Its own connection gives way; the new one counts at once, the leaving one until it closes.
    const std::uint64_t own = shares.held_by(key).share;
    if (own == 0 || !own_gives_way(limits, own)) return std::nullopt;
    const std::uint64_t share = shares.count(key).share;
    return ConnectionSlot(std::move(address), std::move(key), share);
  }

  std::string address_;
  std::string key_;
  std::uint64_t share_ = 0;  // 0: counted under no network (moved from)
  bool open_ = false;        // counted in open_connections
};

// The shut-down's view of the process's listeners: whether they drain, and how many requests are
// being answered (from a request's head read to its answer written).
struct DrainState {
  std::mutex mutex;
  std::condition_variable settled;
  std::atomic<bool> draining{false};
  std::atomic<std::size_t> in_flight{0};
};

DrainState& drain_state() {
  static auto* state = new DrainState();  // never destroyed: connections may end during exit
  return *state;
}

bool draining() { return drain_state().draining.load(); }

// One request being answered, counted from its head read to its answer written.
class InFlight {
 public:
  // Counted before the claim, so a drain that finds the connection busy also finds it counted.
  static std::optional<InFlight> claim(ConnectionDeadlines::Watch& watch) {
    drain_state().in_flight.fetch_add(1);
    InFlight counted;
    if (!watch.claim_busy()) return std::nullopt;
    return counted;
  }
  InFlight(InFlight&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  InFlight& operator=(InFlight&&) = delete;
  ~InFlight() {
    if (!held_) return;
    auto& state = drain_state();
    if (state.in_flight.fetch_sub(1) == 1 && state.draining.load()) {
      std::lock_guard lock(state.mutex);
      state.settled.notify_all();
    }
  }

 private:
  InFlight() = default;
  bool held_ = true;
};

// The bound on the bytes the bodies of requests being read hold, every listener of the process
// counted, with each client address's share of it: the bodies of many slow clients together stay
// within the bound, and no one address can fill it. A body that cannot grow lets go of what it
// held in the same step, so that of bodies outgrowing the room together one at a time is refused
// and the last of them always has room. Listeners started with the same limits share one bound
// (the program's all do).
struct BodyBound {
  BodyBound(std::uint64_t total, std::uint64_t share) : shares(total, share) {}

  // Takes `more` for the client beside the `held` it has; or, when there is no room, gives back
  // `held`.
  bool grow_or_let_go(const Owner& client, std::uint64_t held, std::uint64_t more) {
    std::lock_guard lock(growth);
    if (shares.try_take(client, more)) return true;
    shares.give_back(client, held);
    return false;
  }

  std::mutex growth;
  core::OwnerBound shares;
};

BodyBound& body_bound(const ConnectionLimits& limits) {
  static std::mutex mutex;
  static auto* bounds = new std::map<std::pair<std::uint64_t, std::uint64_t>,
                                     std::unique_ptr<BodyBound>>();  // never destroyed
  const std::uint64_t total = limits.max_body_bytes_in_flight;
  const std::uint64_t share = body_bytes_per_client(limits);
  std::lock_guard lock(mutex);
  auto& bound = (*bounds)[{total, share}];
  if (!bound) bound = std::make_unique<BodyBound>(total, share);
  return *bound;
}

// What one body being read holds of that bound: what has arrived of it, grown ahead of each read.
class BodyReservation {
 public:
  BodyReservation(BodyBound& bound, const Owner& client) : bound_(bound), client_(client) {}
  BodyReservation(const BodyReservation&) = delete;
  BodyReservation& operator=(const BodyReservation&) = delete;
  ~BodyReservation() {
    if (held_ > 0) bound_.shares.give_back(client_, held_);
  }

  // Holds `bytes` in all (never less than already held); false, holding nothing any more, when
  // the client's share or the bound has no room for them.
  bool hold(std::uint64_t bytes) {
    if (bytes <= held_) return true;
    if (!bound_.grow_or_let_go(client_, held_, bytes - held_)) {
      held_ = 0;
      return false;
    }
    held_ = bytes;
    return true;
  }

 private:
  BodyBound& bound_;
  const Owner& client_;
  std::uint64_t held_ = 0;
};

// Grows a body's text ahead of a read that may add up to `buffered` and one read's worth of
// bytes, doubling as it would by itself but never past `most` (the declared length, or the body
// limit), and holds the grown text in `reservation` first, so that what the body holds of the
// node's bound covers its memory. False, the text left as it is, when the reservation has no room.
bool grow_for_read(std::string& body, std::uint64_t most, std::size_t buffered,
                   BodyReservation& reservation) {
  constexpr std::size_t kOneRead = 65'536;  // what one read of the parser asks for at most
  const std::uint64_t needed = std::uint64_t{body.size()} + buffered + kOneRead;
  if (needed <= body.capacity()) return reservation.hold(body.capacity());
  const std::uint64_t wanted = std::min(most, std::max(needed, 2 * std::uint64_t{body.capacity()}));
  if (wanted <= body.capacity()) return reservation.hold(body.capacity());  // grown to `most`
  if (!reservation.hold(wanted)) return false;
  // A string asked for less than twice its capacity takes twice anyway: a fresh one takes what
  // it is asked for.
  std::string grown;
  grown.reserve(static_cast<std::size_t>(wanted));
  grown.append(body);
  body.swap(grown);
  return true;
}

struct Settings {
  RequestHandler handler;
  ConnectionLimits limits;  // max_connections resolved
  std::shared_ptr<ConnectionDeadlines> deadlines;
  StopHandler on_stopped;
  TrustedPeers trusted_peers;
};

// How often a listener looks for connections past their deadline: a tenth of the shortest
// time-out, so that none is overrun by more than that.
std::chrono::milliseconds sweep_tick(const ConnectionLimits& limits) {
  auto shortest = std::min(
      {limits.header_timeout, limits.body_timeout, limits.idle_timeout, limits.linger_pause});
  return std::clamp<std::chrono::milliseconds>(shortest / 10, std::chrono::milliseconds(10),
                                               std::chrono::seconds(1));
}

// One accepted connection: its socket, watched for its deadline while it is open.
// Its place under the cap goes before its socket is closed: a client that sees the connection end
// and opens the next one finds it no longer counted under its address.
struct Connection {
  Connection(tcp::socket s, ConnectionDeadlines& deadlines, ConnectionSlot taken)
      : socket(std::move(s)), deadline(deadlines, socket.native_handle()), slot(std::move(taken)) {
    deadline.counts_in(slot->share());
  }
  ~Connection() {
    deadline.release();
    slot.reset();
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  tcp::socket socket;
  ConnectionDeadlines::Watch deadline;
  std::optional<ConnectionSlot> slot;  // none once a taker has it
  // The signal of the slot the connection's coroutine was spawned with: a run's client that
  // leaves cancels the run through it (caller_watch.hpp).
  asio::cancellation_signal* cancel = nullptr;
};

// The answer to a body whose reading filled the read buffer.
HttpResponse overflow_answer(const beast::flat_buffer& buffer) {
  const auto refusal = overflow_refusal(
      {static_cast<const char*>(buffer.data().data()), buffer.size()});
  return plain_text(refusal.status, refusal.text);
}

// Waits for the next request of a connection and reads its header block. Between requests the
// connection may idle for idle_timeout; the header clock starts with the first byte (for the first
// request it was started at the accept). Until that byte the connection may give way to a new one
// at the connection cap, from then on it keeps its place.
asio::awaitable<boost::system::error_code> read_head(Connection& connection,
                                                     beast::flat_buffer& buffer, Parser& parser,
                                                     const ConnectionLimits& limits, bool first) {
  boost::system::error_code ec;
  if (buffer.size() == 0) {
    if (!first) connection.deadline.expires_after(limits.idle_timeout);
    // The first bytes are waited for, not read: until the connection has taken them up
    // (`reading`), they stay in the socket, where the cap sees that they have come.
    co_await connection.socket.async_wait(tcp::socket::wait_read,
                                          asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return ec;
  }
  // Ended by a drain, or given way, just before the bytes came.
  if (!connection.deadline.reading()) co_return asio::error::connection_aborted;
  if (!first) connection.deadline.expires_after(limits.header_timeout);
  if (buffer.size() == 0) {
    // What has come is taken at once, without another trip through the I/O loop; when nothing
    // has after all, the read below waits for it.
    const auto space = buffer.prepare(std::min(kFirstRead, buffer.max_size()));
    const auto n = ::recv(connection.socket.native_handle(), space.data(), space.size(),
                          MSG_DONTWAIT);
    if (n == 0) co_return asio::error::eof;
    if (n > 0) buffer.commit(static_cast<std::size_t>(n));
  }
  if (buffer.size() > 0) {
    // A header block already in the buffer is parsed here; only a partial one needs more reading.
    buffer.consume(parser.put(buffer.data(), ec));
    if (ec != http::error::need_more) co_return ec;
    ec = {};
  }
  // The head did not come whole: from here on it is being read as it arrives.
  connection.deadline.head_pending(true);
  co_await http::async_read_header(connection.socket, buffer, parser,
                                   asio::redirect_error(asio::use_awaitable, ec));
  connection.deadline.head_pending(false);
  co_return ec;
}

// Reads and drops what the client still sends after an answer that ended its connection, while it
// sends: closing a socket with unread data resets the connection, and a client busy sending its
// request would lose the answer with it. The drain ends when the client ends its side or has sent
// nothing for linger_pause, at the latest body_timeout from now, or when a newer drain past the
// node's bound ends it (DrainingConnections). Each read moves the connection's deadline, which the
// sweep keeps.
asio::awaitable<void> drain_after_answer(tcp::socket& socket, ConnectionDeadlines::Watch& deadline,
                                         std::string network, const ConnectionLimits& limits,
                                         bool holds_spare) {
  using Clock = std::chrono::steady_clock;
  DrainingConnections::Drain drain(DrainingConnections::process(), socket.native_handle(),
                                   std::move(network), limits.max_draining, holds_spare);
  const auto until = Clock::now() + limits.body_timeout;
  std::array<char, 16384> sink;
  boost::system::error_code ec;
  while (!drain.ended()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) break;
    deadline.expires_after(std::min(limits.linger_pause, left));
    co_await socket.async_read_some(asio::buffer(sink),
                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    drain.client_sent();
  }
}

// Sends an answer that leaves the rest of the request unread, shuts the server's side and drains
// what the client still sends. The request counts as answered (`answered` let go) once the answer
// is written: the shut-down does not wait for the drain.
asio::awaitable<void> refuse_request(Connection& connection, HttpResponse response,
                                     unsigned version, const ConnectionLimits& limits,
                                     std::optional<InFlight> answered = std::nullopt) {
  auto message = to_message(std::move(response), false, version);
  message.keep_alive(false);
  boost::system::error_code ec;
  connection.deadline.expires_after(limits.body_timeout);
  co_await http::async_write(connection.socket, message,
                             asio::redirect_error(asio::use_awaitable, ec));
  answered.reset();
  if (ec) co_return;
  connection.socket.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  auto draining = drain_after_answer(connection.socket, connection.deadline,
                                     connection.slot->key(), limits, false);
  co_await std::move(draining);
}

// The requests of one connection, read and answered in turn while the client keeps it. Every wait
// on the client runs against the connection's deadline, set from the limits for each step (when
// it passes, the sweep shuts the socket down and the wait fails); the handler's own time is not
// limited. A route that takes the connection over (an upgrade or an
// event stream) sets deadlines of its own. An upgrade comes back to the caller, which runs it
// once this coroutine's state (parser, buffers, answer) is gone.
struct TakeOver {
  std::shared_ptr<const ConnectionUpgrade> upgrade;
  UpgradedConnection connection;
};

// Writes an answer through Beast's serializer: the ones plain_answer_head leaves to it.
asio::awaitable<boost::system::error_code> write_with_beast(tcp::socket& socket,
                                                            HttpResponse response,
                                                            bool head_request, unsigned version,
                                                            bool keep) {
  boost::system::error_code ec;
  auto message = to_message(std::move(response), head_request, version);
  message.keep_alive(keep);
  co_await http::async_write(socket, message, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

// The answer a request gets when reading it failed with `ec`: 431 past the header limit (or the
// read buffer's bound, which is the same), 413 past the body limit, 400 for what the parser cannot
// read; none when the client went away or ran out of time (the connection just ends).
std::optional<HttpResponse> read_refusal(const boost::system::error_code& ec) {
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
    return plain_text(431, kHeaderLimit);
  }
  if (ec == http::error::body_limit) return plain_text(413, kLengthLimit);
  if (malformed(ec)) return plain_text(400, kMalformed);
  return std::nullopt;
}

// The answer a request's head alone decides: a framing in doubt or a declared body past the
// limit; none for a head that may go on.
std::optional<HttpResponse> head_decides(const http::request_header<>& head,
                                         const HeadFields& fields, const Parser& parser,
                                         const ConnectionLimits& limits, HostVerdict& verdict) {
  if (const auto framing = head_refusal(head, fields, verdict)) {
    return plain_text(framing->status, framing->text);
  }
  if (declared_length_over(fields, parser, limits.max_body)) return plain_text(413, kLengthLimit);
  return std::nullopt;
}

// How reading the rest of a body ended.
struct BodyRead {
  boost::system::error_code ec;
  bool room = true;  // false: the body found no room to grow in its client's share or the bound
};

// Reads what of a body did not come with its head, held as it arrives: grown ahead of each read
// within the client's share of the node's bound and the bound itself. A body that finds no room
// lets go of its text and its room before its refusal is sent, so of many bodies that outgrow the
// room together one is refused at a time while the others go on.
asio::awaitable<BodyRead> read_rest_of_body(Connection& connection, beast::flat_buffer& buffer,
                                            Parser& parser, BodyBound& bound, const Owner& client,
                                            const ConnectionLimits& limits) {
  BodyRead read;
  BodyReservation reservation(bound, client);
  // A chunked body grows to the body limit at most, or to the client's share when smaller.
  const std::uint64_t most =
      parser.content_length().value_or(std::min(limits.max_body, bound.shares.share()));
  const auto grown = [&] {
    return grow_for_read(parser.get().body(), most, buffer.size(), reservation);
  };
  read.room = grown();
  connection.deadline.expires_after(limits.body_timeout);
  const auto& head = parser.get();
  if (read.room && wants_continue(head)) {
    // Clients that wait for a go-ahead before sending the body get it now.
    http::response<http::empty_body> go_ahead{http::status::continue_, head.version()};
    co_await http::async_write(connection.socket, go_ahead,
                               asio::redirect_error(asio::use_awaitable, read.ec));
    if (read.ec) co_return read;
  }
  // Its rate is measured while it arrives: at the connection cap a body slower than the minimum
  // gives way (GivingWayOrder).
  connection.deadline.body_progress(parser.get().body().size());
  while (read.room && !read.ec && !parser.is_done()) {
    co_await http::async_read_some(connection.socket, buffer, parser,
                                   asio::redirect_error(asio::use_awaitable, read.ec));
    connection.deadline.body_progress(parser.get().body().size());
    if (!read.ec && !parser.is_done()) read.room = grown();
  }
  connection.deadline.body_ended();
  if (!read.room) std::string().swap(parser.get().body());
  co_return read;
}

// An answer with a header no head can carry becomes a 500, and the log says why.
void keep_within_a_head(HttpResponse& response) {
  const HttpHeader* header = oversized_header(response);
  if (!header || response.upgrade) return;
  CORVANE_ERROR(target, "answer header too long to send; answered 500",
                {"header", std::string_view(header->name).substr(0, 128)},
                {"bytes", static_cast<std::uint64_t>(
                              std::max(header->name.size(), header->value.size()))});
  response = plain_text(500, "internal error");
}

// The socket, what was read past the request and the request itself, for the route that takes
// the connection over.
std::unique_ptr<TakeOver> take_over(Connection& connection, beast::flat_buffer& buffer,
                                    Parser::value_type& received,
                                    std::shared_ptr<const ConnectionUpgrade> upgrade) {
  // The taker owns the socket from here, with its own deadlines.
  connection.deadline.release();
  return std::make_unique<TakeOver>(
      TakeOver{std::move(upgrade),
               UpgradedConnection{std::move(connection.socket), std::move(buffer),
                                  http::request<http::string_body>(std::move(received.base()),
                                                                   std::move(received.body()))}});
}

// The head of a trusted proxy's request names its client (decide_client, from its X-Forwarded-For
// lines, else its X-Real-IP): the connection counts under that client while the request is read
// and answered, and under the proxy while it waits for the next.
void count_under_client(Connection& connection, ConnectionSlot& slot,
                        const http::request_header<>& head, const SocketPeer& peer,
                        const TrustedProxies& proxy) {
  std::vector<std::string> chain;
  for (auto [field, end] = head.equal_range("x-forwarded-for"); field != end; ++field) {
    append_forwarded_entries(field->value(), chain);
  }
  std::optional<std::string_view> real_ip;
  if (const auto field = head.find("x-real-ip");
      field != head.end() && is_visible_ascii(field->value())) {
    real_ip = field->value();
  }
  slot.move_to(decide_client(peer.ip, chain, real_ip, proxy));
  connection.deadline.counts_in(slot.share());
}

asio::awaitable<std::unique_ptr<TakeOver>> serve_requests(Connection& connection,
                                                        const Settings& settings,
                                                        ConnectionSlot& slot,
                                                        const TrustedProxies* proxy) {
  const ConnectionLimits& limits = settings.limits;
  const SocketPeer peer = peer_of(connection.socket);
  BodyBound& bound = body_bound(limits);
  beast::flat_buffer buffer(read_buffer_bound(limits.max_header));
  // Kept across the connection's requests: the handler's own state, the head of each answer.
  RouteSlot handler_state;
  std::string answer_head;
  HostVerdict host_verdict;
  // A run answering a request ends when its client leaves (caller_watch.hpp).
  SocketCallerWatch caller(connection.socket, connection.cancel);
  for (bool first = true;; first = false) {
    // Between requests a drain may end the connection, and the cap may give its place to a new
    // one while nothing of the next request has come; one that began draining ends it here.
    if (buffer.size() == 0) {
      if (proxy) {
        slot.move_to(core::client_address_text(peer.ip));
        connection.deadline.counts_in(slot.share());
      }
      connection.deadline.idle();
    }
    if (draining()) co_return nullptr;
    Parser parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.max_header));
    parser.body_limit(boost::none);
    auto reading = read_head(connection, buffer, parser, limits, first);
    boost::system::error_code ec = co_await std::move(reading);
    if (ec) {
      // A head that could not be read is answered as HTTP/1.1, if at all.
      if (auto refusal = read_refusal(ec)) {
        auto refusing = refuse_request(connection, std::move(*refusal), 11, limits);
        co_await std::move(refusing);
      }
      co_return nullptr;
    }
    auto in_flight = InFlight::claim(connection.deadline);
    if (!in_flight) co_return nullptr;
    if (proxy) count_under_client(connection, slot, parser.get(), peer, *proxy);

    const unsigned version = parser.get().version();
    const HeadFields fields = head_fields(parser.get());
    std::optional<HttpResponse> refusal =
        head_decides(parser.get(), fields, parser, limits, host_verdict);
    const bool keep_alive = keeps_alive(parser.get(), fields);
    const bool head_request = parser.get().method() == http::verb::head;
    if (!refusal && !parser.is_done()) {
      // The parser keeps no more than the limit: a chunked body fails as soon as it passes it.
      parser.body_limit(limits.max_body);
      // What came in with the head is taken first: a body that arrived whole with it goes through
      // whatever the bodies being read hold, since its bytes are here already.
      ec = take_buffered_body(parser, buffer);
      if (!ec && !parser.is_done()) {
        // The body holds its room in the share of the client its connection counts under.
        const Owner client = Owner::anonymous(slot.key());
        auto rest = read_rest_of_body(connection, buffer, parser, bound, client, limits);
        const BodyRead read = co_await std::move(rest);
        ec = read.ec;
        if (!read.room) refusal = busy_answer();
      }
      if (ec && !refusal) {
        refusal = ec == http::error::buffer_overflow ? overflow_answer(buffer) : read_refusal(ec);
        if (!refusal) co_return nullptr;
      }
    }
    if (refusal) {
      auto refusing =
          refuse_request(connection, std::move(*refusal), version, limits, std::move(in_flight));
      co_await std::move(refusing);
      co_return nullptr;
    }

    connection.deadline.expires_never();
    auto received = parser.release();
    HttpResponse response;
    bool handled = false;
    try {
      HttpRequest request = to_request(received, peer, slot.address(), handler_state);
      request.caller = &caller;
      auto handling = settings.handler(std::move(request));
      response = co_await std::move(handling);
      handled = true;
    } catch (const std::exception& e) {
      if (!caller.left()) CORVANE_ERROR(target, "request handler failed", {"error", e.what()});
    }
    // Nobody is left to answer.
    if (caller.left()) co_return nullptr;
    if (!handled) response = plain_text(500, "internal error");
    keep_within_a_head(response);
    // Long-lived from here on: what the shut-down waits for has been answered.
    if (response.upgrade || response.stream) in_flight.reset();
    if (response.upgrade) {
      co_return take_over(connection, buffer, received, std::move(response.upgrade));
    }
    if (response.stream) {
      // A streamed answer keeps the connection until it ends and paces itself: no deadline.
      auto streaming = write_streamed(connection.socket, std::move(response), head_request, version);
      co_await std::move(streaming);
      co_return nullptr;
    }
    // An answer given while the server drains tells the client the connection ends with it.
    const bool keep = keep_alive && !draining();
    connection.deadline.expires_after(limits.body_timeout);
    if (plain_answer_head(response, version, keep, answer_head)) {
      // Most answers: their head and body in one gather write, no message built.
      const std::array<asio::const_buffer, 2> buffers{
          asio::buffer(answer_head),
          head_request ? asio::const_buffer() : asio::buffer(response.body)};
      co_await asio::async_write(connection.socket, buffers,
                                 asio::redirect_error(asio::use_awaitable, ec));
    } else {
      auto writing =
          write_with_beast(connection.socket, std::move(response), head_request, version, keep);
      ec = co_await std::move(writing);
    }
    if (ec || !keep) co_return nullptr;
  }
}

// One accepted connection, from its first byte to its close. `slot` counts it as open; a taken-over
// connection's count goes with it to the taker. With `proxy` (the peer is one of these trusted
// proxies), each request counts under the client it names. A taker runs as a task of its own, so
// nothing of the HTTP serving stays with the connection.
asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const Settings> settings,
                                       ConnectionSlot slot,
                                       std::shared_ptr<const TrustedProxies> proxy,
                                       asio::cancellation_signal* cancel) {
  Connection connection(std::move(socket), *settings->deadlines, std::move(slot));
  connection.cancel = cancel;
  connection.deadline.expires_after(settings->limits.header_timeout);
  auto requests = serve_requests(connection, *settings, *connection.slot, proxy.get());
  auto taken = co_await std::move(requests);
  if (!taken) co_return;
  taken->connection.address = connection.slot->address();
  taken->connection.share = connection.slot->share();
  taken->connection.another_place = [settings, address = connection.slot->address()] {
    auto place = ConnectionSlot::take(settings->limits, address, false);
    return place ? std::make_shared<ConnectionSlot>(std::move(*place)) : nullptr;
  };
  taken->connection.count = std::make_shared<ConnectionSlot>(std::move(*connection.slot));
  connection.slot.reset();
  auto taking = taken->upgrade->take(std::move(taken->connection));
  taken.reset();
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, std::move(taking), asio::detached);
}

}  // namespace

namespace {
struct AcceptorCore {
  explicit AcceptorCore(tcp::acceptor a) : acceptor(std::move(a)) {}
  tcp::acceptor acceptor;  // on its own strand
};
}  // namespace

struct Listener::Impl : AcceptorCore {
  using AcceptorCore::AcceptorCore;
  std::shared_ptr<ConnectionDeadlines> deadlines;  // set by start(), under the registry's lock
};

namespace {
// The started listeners of the process, for drain_listeners.
std::vector<std::weak_ptr<Listener::Impl>>& started_listeners() {
  static auto* listeners = new std::vector<std::weak_ptr<Listener::Impl>>();
  return *listeners;
}

void close_acceptor(const std::shared_ptr<Listener::Impl>& impl) {
  // Closing on the acceptor's executor keeps it from racing the pending accept.
  asio::post(impl->acceptor.get_executor(), [impl] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
  });
}

// An accept error that says the socket is no listening socket (any more): closed, not a socket, or
// shut down. Every other one (out of descriptors or memory, a connection aborted while queued,
// a network error passed on) may pass.
bool accept_cannot_recover(const boost::system::error_code& ec) {
  return ec == asio::error::bad_descriptor || ec == asio::error::not_socket ||
         ec == asio::error::invalid_argument || ec == asio::error::operation_not_supported ||
         ec == asio::error::fault;
}

// A connection answered at the descriptor limit, drained as every ended connection is, with the
// spare it was taken with: the socket's number becomes the spare again once it ends, or sooner
// when a lend finds every spare lent and the client has fallen silent
// (DrainingConnections::end_oldest_holding_spare).
asio::awaitable<void> drain_at_the_descriptor_limit(
    tcp::socket socket, core::DescriptorReserve::Lease spare,
    std::shared_ptr<const Settings> settings) {
  ConnectionDeadlines::Watch deadline(*settings->deadlines, socket.native_handle());
  // It has no request for the cap to weigh: out of the cap's reach, as one answering a request.
  deadline.reading();
  deadline.claim_busy();
  const std::string network = core::client_network(core::client_address_text(peer_of(socket).ip));
  auto draining = drain_after_answer(socket, deadline, network, settings->limits, true);
  co_await std::move(draining);
  deadline.release();
  boost::system::error_code ec;
  const int fd = socket.release(ec);
  if (ec) {
    socket.close(ec);
  } else {
    spare.close_socket(fd);
  }
}

// Out of descriptors, the connection first in the queue is taken with a spare of the process's
// reserve and answered 503 at once, so that its client is not left waiting there; its drain then
// runs on `lane`. False when no spare is left or none waits.
bool answer_at_the_descriptor_limit(tcp::acceptor& acceptor,
                                    const std::shared_ptr<const Settings>& settings,
                                    const asio::any_io_executor& lane) {
  static const std::string answer = [] {
    const std::string body(kOutOfDescriptors);
    return "HTTP/1.1 503 Service Unavailable\r\ncontent-type: text/plain; charset=utf-8\r\n"
           "retry-after: 1\r\nconnection: close\r\ncontent-length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  }();
  auto taken = core::DescriptorReserve::process().accept(acceptor.native_handle());
  if (!taken) return false;
  // A fresh socket's buffer takes the whole answer.
  (void)::send(taken->socket, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(taken->socket, SHUT_WR);
  boost::system::error_code ec;
  const auto protocol = acceptor.local_endpoint(ec).protocol();
  tcp::socket socket(lane);
  if (!ec) socket.assign(protocol, taken->socket, ec);
  if (ec) {
    taken->lease.close_socket(taken->socket);
    return true;
  }
  auto draining =
      drain_at_the_descriptor_limit(std::move(socket), std::move(taken->lease), settings);
  asio::co_spawn(lane, std::move(draining), asio::detached);
  return true;
}

// Accepts until the acceptor closes. A connection over the cap takes the place of one waiting for
// a request, or is closed at once when every open one has a request under way. An accept that
// fails for want of a descriptor takes the waiting connection with a spare of the reserve and
// answers it 503, then goes on with the next (each turn answers a client); any other failed
// accept, and one with no spare left (the oldest drain holding one whose client has fallen silent
// is ended meanwhile), pauses the loop for a moment rather than retrying at once, which would spin
// on a queue it cannot take from; one that cannot recover ends the loop when the listener's owner
// wants to know.
asio::awaitable<void> accept_loop(std::shared_ptr<AcceptorCore> impl,
                                  std::shared_ptr<const Settings> settings) {
  auto& acceptor = impl->acceptor;
  // Connections spread over the runtime's lanes, each then kept on its own: not on the
  // acceptor's strand, and never handed between threads while it serves.
  auto& context = asio::query(acceptor.get_executor(), asio::execution::context);
  const std::size_t cap = settings->limits.max_connections;
  asio::steady_timer pause(acceptor.get_executor());
  core::WarnThrottle refused, failed;
  for (;;) {
    asio::any_io_executor io = core::next_lane(context).get_executor();
    auto [ec, socket] = co_await acceptor.async_accept(io, asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) {
      if (settings->on_stopped && accept_cannot_recover(ec)) {
        boost::system::error_code ignored;
        acceptor.close(ignored);
        settings->on_stopped(ec.message());
        co_return;
      }
      if (auto count = failed.note()) {
        CORVANE_WARN(target, "cannot accept connections; trying again shortly",
                     {"error", ec.message()}, {"occurrences", *count});
      }
      if (core::out_of_descriptors(ec) && answer_at_the_descriptor_limit(acceptor, settings, io)) {
        continue;
      }
      pause.expires_after(settings->limits.accept_backoff);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    // An IPv4 client of a listener bound to "::" counts as the IPv4 address it is.
    std::string address = core::client_address_text(peer_of(socket).ip);
    // A trusted proxy's connections count under the clients their requests name.
    auto proxies = settings->trusted_peers ? settings->trusted_peers() : nullptr;
    if (proxies && !proxies->contains(address)) proxies.reset();
    auto slot = ConnectionSlot::take(settings->limits, std::move(address), proxies != nullptr);
    if (!slot) {
      if (auto count = refused.note()) {
        CORVANE_WARN(target,
                     "connection limit reached: new connections are closed until some end "
                     "(CORVANE__HTTP_MAX_CONNECTIONS, descriptor limit)",
                     {"limit", cap}, {"refused", *count});
      }
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    // The slot through which a run's client that leaves cancels the run; the signal lives until
    // the connection's coroutine has ended.
    auto cancel = std::make_shared<asio::cancellation_signal>();
    auto connection = serve_connection(std::move(socket), settings, std::move(*slot),
                                       std::move(proxies), cancel.get());
    asio::co_spawn(io, std::move(connection),
                   asio::bind_cancellation_slot(cancel->slot(), [cancel](std::exception_ptr) {}));
  }
}

// Ends the connections past their deadline, every `tick`, while the listener accepts or any of
// its connections is still open.
asio::awaitable<void> sweep_deadlines(std::shared_ptr<AcceptorCore> impl,
                                      std::shared_ptr<ConnectionDeadlines> deadlines,
                                      std::chrono::milliseconds tick) {
  asio::steady_timer timer(impl->acceptor.get_executor());
  while (impl->acceptor.is_open() || !deadlines->empty()) {
    timer.expires_after(tick);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    deadlines->sweep(ConnectionDeadlines::Clock::now());
  }
}
}  // namespace

std::string bind_error_message(std::string_view address, const BindError& error) {
  if (error.address_in_use) {
    return "cannot start: " + std::string(address) +
           " is already in use. Something else is listening there -- stop it, or start with a "
           "different " + error.setting + ".";
  }
  return "cannot start: could not " + error.action + " on " + std::string(address) + ": " +
         error.text;
}

void exit_on_bind_error(std::string_view address, const BindError& error) {
  CORVANE_ERROR(target, bind_error_message(address, error));
  std::fflush(nullptr);
  std::_Exit(1);
}

Listener::Listener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Listener::~Listener() { stop(); }

std::expected<std::unique_ptr<Listener>, BindError> Listener::bind(asio::io_context& io,
                                                                  std::string_view address) {
  if (auto endpoint = literal_endpoint(address)) {
    auto acceptor = bind_endpoint(io, *endpoint, false);
    if (!acceptor) return std::unexpected(acceptor.error());
    return std::unique_ptr<Listener>(new Listener(std::make_shared<Impl>(std::move(*acceptor))));
  }
  auto colon = address.rfind(':');
  std::string host(colon == std::string_view::npos ? address : address.substr(0, colon));
  std::string port(colon == std::string_view::npos ? std::string_view() : address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  tcp::resolver resolver(io);
  boost::system::error_code ec;
  auto results = resolver.resolve(host, port, ec);
  if (ec) return std::unexpected(make_error("bind", ec));
  std::optional<BindError> last;
  for (const auto& entry : results) {
    auto acceptor = bind_endpoint(io, entry.endpoint(), true);
    if (acceptor) {
      return std::unique_ptr<Listener>(new Listener(std::make_shared<Impl>(std::move(*acceptor))));
    }
    last = acceptor.error();
  }
  if (!last) return std::unexpected(BindError{"bind", false, "could not resolve to any address"});
  return std::unexpected(*last);
}

std::uint16_t Listener::port() const {
  boost::system::error_code ec;
  auto endpoint = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

void Listener::start(RequestHandler handler, ConnectionLimits limits, StopHandler on_stopped,
                     TrustedPeers trusted_peers) {
  if (limits.max_connections == 0) limits.max_connections = connection_cap(0);
  if (limits.max_connections_per_address == 0) {
    limits.max_connections_per_address = std::max<std::size_t>(limits.max_connections / 2, 1);
  }
  // The process's listeners measure bodies by one minimum rate (they all take the settings').
  GivingWayOrder::process().set_min_rate(limits.min_rate);
  if (limits.max_draining == 0) {
    limits.max_draining = std::max<std::size_t>(limits.max_connections / 4, 1);
  }
  core::DescriptorReserve::process().fill();
  // A lend that finds every spare lent ends the oldest drain holding one whose client has fallen
  // silent, which gives it back.
  core::DescriptorReserve::process().on_all_lent(
      [] { DrainingConnections::process().end_oldest_holding_spare(); });
  auto deadlines = std::make_shared<ConnectionDeadlines>();
  auto settings = std::make_shared<const Settings>(
      Settings{std::move(handler), limits, deadlines, std::move(on_stopped),
               std::move(trusted_peers)});
  auto executor = impl_->acceptor.get_executor();
  {
    auto& state = drain_state();
    std::lock_guard lock(state.mutex);
    impl_->deadlines = deadlines;
    auto& listeners = started_listeners();
    std::erase_if(listeners, [](const auto& listener) { return listener.expired(); });
    listeners.push_back(impl_);
  }
  asio::co_spawn(executor, sweep_deadlines(impl_, std::move(deadlines), sweep_tick(limits)),
                 asio::detached);
  asio::co_spawn(executor, accept_loop(impl_, std::move(settings)), asio::detached);
}

void Listener::stop() { close_acceptor(impl_); }

bool drain_listeners(std::chrono::milliseconds bound) {
  auto& state = drain_state();
  std::vector<std::shared_ptr<Listener::Impl>> live;
  {
    std::lock_guard lock(state.mutex);
    state.draining.store(true);
    for (const auto& listener : started_listeners()) {
      if (auto impl = listener.lock()) live.push_back(std::move(impl));
    }
  }
  for (const auto& impl : live) {
    close_acceptor(impl);
    impl->deadlines->close_idle();
  }
  std::unique_lock lock(state.mutex);
  if (state.settled.wait_for(lock, bound, [&] { return state.in_flight.load() == 0; })) {
    return true;
  }
  CORVANE_WARN(target, "requests still being answered at shut-down",
               {"requests", static_cast<std::uint64_t>(state.in_flight.load())});
  return false;
}

}  // namespace corvane::http_server
