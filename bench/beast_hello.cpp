// A bare HTTP/1.1 server on Boost.Beast that answers every request with a small JSON text: the
// reference that scripts/load/fast_path.sh measures corvane against, on the same machine, in the
// same run, with the same number of worker threads.
//   beast_hello <port> [threads]

#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Serves one connection until the client closes, an operation fails or keep-alive ends. The buffer
// lives outside the loop because a read may take in bytes of the next pipelined request, which the
// following turn must find there.
asio::awaitable<void> session(tcp::socket socket) {
  beast::flat_buffer buffer;
  beast::error_code ec;
  for (;;) {
    // A fresh message for each turn, so no header or body carries over.
    http::request<http::string_body> request;
    co_await http::async_read(socket, buffer, request,
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    http::response<http::string_body> response{http::status::ok, request.version()};
    response.set(http::field::content_type, "application/json");
    response.keep_alive(request.keep_alive());
    response.body() = R"({"hello":"world"})";
    // Sets Content-Length from the body, so it must come after the body is assigned.
    response.prepare_payload();
    co_await http::async_write(socket, response, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !response.keep_alive()) break;
  }
  // Ends the sending side so the client sees the end of the stream; an error here changes nothing.
  socket.shutdown(tcp::socket::shutdown_send, ec);
}

asio::awaitable<void> listen(tcp::acceptor acceptor) {
  for (;;) {
    tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
    socket.set_option(tcp::no_delay(true));
    // Taken before the socket is moved into session(), as the order of call arguments is
    // unspecified.
    auto executor = socket.get_executor();
    asio::co_spawn(executor, session(std::move(socket)), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: beast_hello <port> [threads]\n";
    return 2;
  }
  const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
  const int threads = argc > 2 ? std::max(1, std::atoi(argv[2]))
                               : static_cast<int>(std::thread::hardware_concurrency());
  // All threads run this one context, so a connection may resume on a different thread after each
  // co_await. It needs no strand, because each session has a single operation outstanding at a
  // time.
  asio::io_context context(threads);
  tcp::acceptor acceptor(context, {asio::ip::make_address("127.0.0.1"), port});
  asio::co_spawn(context, listen(std::move(acceptor)), asio::detached);
  std::vector<std::thread> workers;
  // With 4 threads this starts 3, and main's own run() is the fourth.
  for (int i = 1; i < threads; ++i) workers.emplace_back([&context] { context.run(); });
  context.run();
  for (auto& w : workers) w.join();
}
