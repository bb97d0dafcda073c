// The ceiling of the HTTP load figures: a bare Beast coroutine server that answers every request
// with one fixed JSON body, laid out as the fast Beast servers are: one io_context per thread,
// each with its own SO_REUSEPORT acceptor on the same port, so the kernel spreads the connections
// over the threads and nothing is handed between them. scripts/load/http_server.sh drives it
// beside corvane in the same run and prints corvane's figures as ratios to it; the outbound relay
// target (and nginx's relay beside it) also calls it as its upstream.
//   bare_http_server <port> [threads]

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr const char* kBody = R"({"message":"hello","id":42,"ok":true})";

asio::awaitable<void> serve(tcp::socket socket) {
  boost::beast::flat_buffer buffer;
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  for (;;) {
    http::request<http::string_body> request;
    co_await http::async_read(socket, buffer, request, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    http::response<http::string_body> response{http::status::ok, request.version()};
    response.set(http::field::content_type, "application/json");
    response.keep_alive(request.keep_alive());
    response.body() = kBody;
    response.prepare_payload();
    co_await http::async_write(socket, response, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !request.keep_alive()) co_return;
  }
}

asio::awaitable<void> accept(tcp::acceptor& acceptor) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), serve(std::move(socket)), asio::detached);
  }
}

// One thread's share: its own context (one thread runs it, so no locking inside) and its own
// listening socket on the shared port.
struct Worker {
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
};

bool open_acceptor(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return false;
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  int on = 1;
  if (::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
    return false;
  }
  acceptor.bind(endpoint, ec);
  if (ec) return false;
  acceptor.listen(1024, ec);
  return !ec;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bare_http_server <port> [threads]\n");
    return 2;
  }
  const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
  const int threads = argc > 2 ? std::max(1, std::atoi(argv[2])) : 8;
  const tcp::endpoint endpoint{asio::ip::make_address("127.0.0.1"), port};
  std::vector<std::unique_ptr<Worker>> workers;
  for (int i = 0; i < threads; ++i) {
    auto worker = std::make_unique<Worker>();
    if (!open_acceptor(worker->acceptor, endpoint)) {
      std::fprintf(stderr, "bare_http_server: cannot listen on 127.0.0.1:%u\n", port);
      return 1;
    }
    asio::co_spawn(worker->io, accept(worker->acceptor), asio::detached);
    workers.push_back(std::move(worker));
  }
  asio::signal_set signals(workers.front()->io, SIGINT, SIGTERM);
  signals.async_wait([&](auto, int) {
    for (auto& worker : workers) worker->io.stop();
  });
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&, i] { workers[i]->io.run(); });
  workers.front()->io.run();
  for (auto& t : pool) t.join();
}
