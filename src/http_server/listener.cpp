#include "http_server/listener.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

#include "core/env_settings.hpp"
#include "core/log.hpp"
#include "http_server/streamed_write.hpp"

namespace corvane::http_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view target = "corvane_http_server";
constexpr std::string_view kLengthLimit = "length limit exceeded";

BindError make_error(std::string action, const boost::system::error_code& ec) {
  return {std::move(action), ec == asio::error::address_in_use, ec.message()};
}

std::expected<tcp::acceptor, BindError> bind_endpoint(asio::io_context& io,
                                                      const tcp::endpoint& endpoint,
                                                      bool standard) {
  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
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

HttpRequest to_request(http::request<http::string_body>&& message, const SocketPeer& peer) {
  HttpRequest request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  for (const auto& field : message) {
    request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  }
  request.body = std::move(message.body());
  request.peer = peer;
  return request;
}

http::response<http::string_body> to_message(HttpResponse&& response, bool head_request,
                                              unsigned version) {
  http::response<http::string_body> message;
  message.version(version);
  message.result(response.status);
  for (auto& header : response.headers) message.insert(header.name, header.value);
  if (head_request) {
    // A HEAD answer carries the length of the body it leaves out.
    message.content_length(response.body.size());
  } else {
    message.body() = std::move(response.body);
    message.prepare_payload();
  }
  return message;
}

SocketPeer peer_of(const tcp::socket& socket) {
  boost::system::error_code ec;
  auto endpoint = socket.remote_endpoint(ec);
  if (ec) return {};
  return {endpoint.address().to_string(), endpoint.port()};
}

struct Settings {
  RequestHandler handler;
  std::uint64_t max_body;
};

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const Settings> settings) {
  SocketPeer peer = peer_of(socket);
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(64 * 1024);
    parser.body_limit(boost::none);
    boost::system::error_code ec;
    co_await http::async_read_header(socket, buffer, parser,
                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;

    const auto& head = parser.get();
    bool keep_alive = head.keep_alive();
    unsigned version = head.version();
    bool head_request = head.method() == http::verb::head;
    HttpResponse response;
    bool answered = false;
    if (auto length = head.find(http::field::content_length); length != head.end()) {
      std::string_view text = length->value();
      auto declared = env::parse_plain_u64(text);
      if (declared && !text.starts_with('+') && *declared > settings->max_body) {
        response = {413, {{"content-type", "text/plain; charset=utf-8"}}, std::string(kLengthLimit)};
        answered = true;
        keep_alive = false;  // the body is never read
      }
    }
    std::optional<std::string> body_error;
    if (!answered && version >= 11) {
      // Clients that wait for a go-ahead before sending the body get it now.
      if (auto expect = head.find(http::field::expect);
          expect != head.end() && beast::iequals(expect->value(), "100-continue")) {
        http::response<http::empty_body> go_ahead{http::status::continue_, version};
        co_await http::async_write(socket, go_ahead, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
      }
    }
    if (!answered) {
      if (settings->max_body != std::numeric_limits<std::uint64_t>::max()) {
        parser.body_limit(settings->max_body);
      }
      co_await http::async_read(socket, buffer, parser,
                                asio::redirect_error(asio::use_awaitable, ec));
      if (ec == http::error::body_limit) {
        body_error = std::string(kLengthLimit);
        keep_alive = false;
      } else if (ec) {
        break;
      }
      HttpRequest request = to_request(parser.release(), peer);
      request.body_error = std::move(body_error);
      try {
        auto op = settings->handler(std::move(request));
        response = co_await std::move(op);
      } catch (const std::exception& e) {
        CORVANE_ERROR(target, "request handler failed", {"error", e.what()});
        response = {500, {{"content-type", "text/plain; charset=utf-8"}}, "internal error"};
      }
    }
    if (response.stream) {
      auto op = write_streamed(socket, std::move(response), head_request, version);
      co_await std::move(op);
      break;
    }
    auto message = to_message(std::move(response), head_request, version);
    message.keep_alive(keep_alive);
    co_await http::async_write(socket, message, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !keep_alive) break;
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

}  // namespace

namespace {
struct AcceptorCore {
  explicit AcceptorCore(tcp::acceptor a) : acceptor(std::move(a)) {}
  tcp::acceptor acceptor;
};
}  // namespace

struct Listener::Impl : AcceptorCore {
  using AcceptorCore::AcceptorCore;
};

namespace {
asio::awaitable<void> accept_loop(std::shared_ptr<AcceptorCore> impl,
                                  std::shared_ptr<const Settings> settings) {
  for (;;) {
    auto [ec, socket] = co_await impl->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted || !impl->acceptor.is_open()) co_return;
      continue;  // a connection that failed before it was accepted
    }
    asio::co_spawn(impl->acceptor.get_executor(), serve_connection(std::move(socket), settings),
                   asio::detached);
  }
}
}  // namespace

std::string bind_error_message(std::string_view address, const BindError& error) {
  if (error.address_in_use) {
    return "cannot start: " + std::string(address) +
           " is already in use. Something else is listening there -- stop it, or start with a "
           "different --address/--port.";
  }
  return "cannot start: could not " + error.action + " on " + std::string(address) + ": " +
         error.text;
}

void exit_on_bind_error(std::string_view address, const BindError& error) {
  CORVANE_ERROR(target, bind_error_message(address, error));
  std::fflush(nullptr);
  std::_Exit(1);
}

std::uint64_t max_body_size_bytes() {
  const char* value = std::getenv("CORVANE__MAX_BODY_SIZE_BYTES");
  if (value == nullptr) return std::numeric_limits<std::uint64_t>::max();
  return env::parse_plain_u64(value).value_or(std::numeric_limits<std::uint64_t>::max());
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

void Listener::start(RequestHandler handler, std::uint64_t max_body) {
  auto settings = std::make_shared<const Settings>(Settings{std::move(handler), max_body});
  asio::co_spawn(impl_->acceptor.get_executor(), accept_loop(impl_, std::move(settings)),
                 asio::detached);
}

void Listener::stop() {
  // Closing on the acceptor's executor keeps it from racing the pending accept.
  asio::post(impl_->acceptor.get_executor(), [impl = impl_] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
  });
}

}  // namespace corvane::http_server
