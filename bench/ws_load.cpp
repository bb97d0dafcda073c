// Load driver of the realtime WebSocket route: many subscribed connections, a few publishers
// sending cx_publish at a fixed total rate, and the time from a publish's send to each
// subscriber's receipt (client and server on one machine share the steady clock). Then the
// fan-out of one channel to every connection.
//
//   ws_load HOST PORT ORG CONNECTIONS CHANNELS RATE SECONDS [THREADS] [PUBLISHERS] [SOURCES]
//
// SOURCES spreads the connections over that many loopback source addresses (127.0.0.1,
// 127.0.0.2, ...): one address has room for about 28,000 connections to one port. With SECONDS 0
// the steady phase is skipped and the connections are only held, then reached by the fan-out.
//
// Prints one line per figure: "publish_to_deliver p50_ms=.. p99_ms=.. max_ms=.. deliveries=..",
// then "fanout_all receivers=.. p50_ms=.. p99_ms=.. last_ms=..".

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;
using Stream = ws::stream<tcp::socket>;

namespace {

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct Settings {
  std::string host;
  unsigned short port = 0;
  std::string org;
  std::size_t connections = 0;
  std::size_t channels = 0;
  std::size_t rate = 0;
  std::size_t seconds = 0;
  std::size_t threads = 4;
  std::size_t publishers = 10;
  std::size_t sources = 1;
};

// Latencies of one phase, in nanoseconds, collected per thread and merged at the end.
struct Samples {
  std::mutex mutex;
  std::vector<std::int64_t> values;
  void add(std::vector<std::int64_t>& local) {
    std::lock_guard lock(mutex);
    values.insert(values.end(), local.begin(), local.end());
    local.clear();
  }
};

std::atomic<std::size_t> subscribed{0};
// Connections the server refused or closed before they subscribed, and the first one's reason.
std::atomic<std::size_t> refused{0};
std::mutex refusal_mutex;
std::string first_refusal;

void note_refusal(const std::string& why) {
  if (refused.fetch_add(1) == 0) {
    std::lock_guard lock(refusal_mutex);
    first_refusal = why;
  }
}
std::atomic<bool> fanout_phase{false};
Samples steady_samples;
Samples fanout_samples;

// The "t" member of a live frame: {"cx_channel":"..","data":{"t":N,...}}.
std::int64_t sent_at(std::string_view frame) {
  auto at = frame.find("\"t\":");
  if (at == std::string_view::npos) return -1;
  return std::strtoll(frame.data() + at + 4, nullptr, 10);
}

asio::awaitable<std::unique_ptr<Stream>> open(asio::io_context& io, const Settings& s,
                                              std::size_t index = 0) {
  auto stream = std::make_unique<Stream>(io);
  tcp::resolver resolver(io);
  auto endpoints = co_await resolver.async_resolve(s.host, std::to_string(s.port), asio::use_awaitable);
  if (s.sources > 1) {
    // The port is chosen at the connect, for the whole address pair.
    auto& socket = stream->next_layer();
    socket.open(tcp::v4());
    const int on = 1;
    ::setsockopt(socket.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
    const auto source = asio::ip::address_v4(0x7f000001u + static_cast<std::uint32_t>(index % s.sources));
    socket.bind({source, 0});
    co_await socket.async_connect(*endpoints.begin(), asio::use_awaitable);
  } else {
    co_await asio::async_connect(stream->next_layer(), endpoints, asio::use_awaitable);
  }
  stream->next_layer().set_option(tcp::no_delay(true));
  stream->set_option(ws::stream_base::timeout::suggested(beast::role_type::client));
  co_await stream->async_handshake(s.host, "/ws/" + s.org + "/production/load", asio::use_awaitable);
  stream->text(true);
  co_return stream;
}

asio::awaitable<void> subscriber(asio::io_context& io, const Settings& s, std::size_t index,
                                 std::vector<std::int64_t>& steady, std::vector<std::int64_t>& fan) {
  std::unique_ptr<Stream> stream;
  bool is_subscribed = false;
  try {
    stream = co_await open(io, s, index);
    const std::string request = "{\"cx_subscribe\":[\"c" + std::to_string(index % s.channels) +
                                "\",\"all\"]}";
    co_await stream->async_write(asio::buffer(request), asio::use_awaitable);
  } catch (const std::exception& e) {
    note_refusal(e.what());
    co_return;
  }
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    boost::system::error_code ec;
    co_await stream->async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // Closed before its subscription was confirmed: the server gave its place to another.
      if (!is_subscribed) note_refusal(ec.message());
      co_return;
    }
    const std::int64_t received = now_ns();
    std::string_view frame(static_cast<const char*>(buffer.data().data()), buffer.size());
    if (frame.starts_with("{\"cx_subscribed\"")) {
      is_subscribed = true;
      subscribed.fetch_add(1);
      continue;
    }
    const std::int64_t sent = sent_at(frame);
    if (sent < 0) continue;
    (frame.find("\"cx_channel\":\"all\"") != std::string_view::npos ? fan : steady)
        .push_back(received - sent);
  }
}

// Sends `total` publishes over the streams at one every `interval`, without waiting for their
// answers (each stream's answers are read and dropped by its own reader).
asio::awaitable<void> publisher_loop(const Settings& s, std::vector<std::shared_ptr<Stream>>& streams,
                                     std::size_t total, std::string channel_prefix,
                                     bool fixed_channel, std::chrono::nanoseconds interval) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  auto next = std::chrono::steady_clock::now();
  for (std::size_t n = 0; n < total; ++n) {
    auto& stream = *streams[n % streams.size()];
    const std::string channel = fixed_channel ? channel_prefix
                                              : channel_prefix + std::to_string(n % s.channels);
    std::string frame = "{\"cx_publish\":{\"channels\":\"" + channel + "\",\"data\":{\"t\":" +
                        std::to_string(now_ns()) + ",\"n\":" + std::to_string(n) + "}}}";
    co_await stream.async_write(asio::buffer(frame), asio::use_awaitable);
    next += interval;
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<void> drain(std::shared_ptr<Stream> stream) {
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    boost::system::error_code ec;
    co_await stream->async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

void report(const char* name, std::vector<std::int64_t>& values, const char* count_name) {
  if (values.empty()) {
    std::printf("%s %s=0\n", name, count_name);
    return;
  }
  std::sort(values.begin(), values.end());
  auto at = [&](double q) {
    return static_cast<double>(values[std::min(values.size() - 1,
                                               static_cast<std::size_t>(q * values.size()))]) / 1e6;
  };
  std::printf("%s %s=%zu p50_ms=%.3f p99_ms=%.3f max_ms=%.3f\n", name, count_name, values.size(),
              at(0.50), at(0.99), static_cast<double>(values.back()) / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 8) {
    std::fprintf(stderr, "usage: ws_load HOST PORT ORG CONNECTIONS CHANNELS RATE SECONDS [THREADS] [PUBLISHERS]\n");
    return 2;
  }
  Settings s;
  s.host = argv[1];
  s.port = static_cast<unsigned short>(std::atoi(argv[2]));
  s.org = argv[3];
  s.connections = std::strtoull(argv[4], nullptr, 10);
  s.channels = std::max<std::size_t>(1, std::strtoull(argv[5], nullptr, 10));
  s.rate = std::max<std::size_t>(1, std::strtoull(argv[6], nullptr, 10));
  s.seconds = std::strtoull(argv[7], nullptr, 10);
  if (argc > 8) s.threads = std::max<std::size_t>(1, std::strtoull(argv[8], nullptr, 10));
  if (argc > 9) s.publishers = std::max<std::size_t>(1, std::strtoull(argv[9], nullptr, 10));
  if (argc > 10) s.sources = std::max<std::size_t>(1, std::strtoull(argv[10], nullptr, 10));

  // Subscribers: the connections spread over the threads, each thread with its own context.
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<std::vector<std::int64_t>> steady(s.threads), fan(s.threads);
  for (std::size_t t = 0; t < s.threads; ++t) contexts.push_back(std::make_unique<asio::io_context>(1));
  for (std::size_t i = 0; i < s.connections; ++i) {
    const std::size_t t = i % s.threads;
    asio::co_spawn(*contexts[t], subscriber(*contexts[t], s, i, steady[t], fan[t]), asio::detached);
  }
  std::vector<std::thread> threads;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (std::size_t t = 0; t < s.threads; ++t) {
    guards.emplace_back(contexts[t]->get_executor());
    threads.emplace_back([&, t] { contexts[t]->run(); });
  }
  // Ends the subscribers' threads before main returns, on every road out.
  auto stop_subscribers = [&] {
    for (auto& guard : guards) guard.reset();
    for (auto& context : contexts) context->stop();
    for (auto& thread : threads) thread.join();
    threads.clear();
  };
  const auto start = std::chrono::steady_clock::now();
  while (subscribed.load() < s.connections) {
    const bool all_settled = subscribed.load() + refused.load() >= s.connections;
    if (all_settled || std::chrono::steady_clock::now() - start > std::chrono::seconds(120)) {
      stop_subscribers();
      std::lock_guard lock(refusal_mutex);
      std::fprintf(stderr,
                   "only %zu of %zu connections subscribed: %zu refused or closed by the server "
                   "(the first: %s); a server driven from one address needs the share of "
                   "CORVANE__HTTP_MAX_CONNECTIONS_PER_ADDRESS raised to the connections\n",
                   subscribed.load(), s.connections, refused.load(),
                   first_refusal.empty() ? "none" : first_refusal.c_str());
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::fprintf(stderr, "%zu connections subscribed in %.1f s\n", s.connections,
               std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());

  // Publishers on their own context (one thread): a pacing writer and a reader per stream.
  asio::io_context publishing(1);
  std::vector<std::shared_ptr<Stream>> publishers;
  bool publishers_refused = false;
  auto phases = [&]() -> asio::awaitable<void> {
    for (std::size_t p = 0; p < s.publishers; ++p) {
      std::shared_ptr<Stream> stream;
      try {
        stream = co_await open(publishing, s);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "a publisher's connection was refused: %s\n", e.what());
        publishers_refused = true;
        for (auto& open_stream : publishers) beast::get_lowest_layer(*open_stream).close();
        co_return;
      }
      publishers.push_back(stream);
      asio::co_spawn(publishing, drain(stream), asio::detached);
    }
    // Steady phase: RATE publishes per second over the channels for SECONDS.
    co_await publisher_loop(s, publishers, s.rate * s.seconds, "c", false,
                            std::chrono::nanoseconds(1'000'000'000 / s.rate));
    asio::steady_timer pause(publishing);
    pause.expires_after(std::chrono::seconds(2));
    co_await pause.async_wait(asio::use_awaitable);
    std::printf("held connections=%zu\n", subscribed.load());
    std::fflush(stdout);
    // Fan-out phase: one message at a time to the channel every connection holds.
    co_await publisher_loop(s, publishers, 20, "all", true, std::chrono::milliseconds(500));
    pause.expires_after(std::chrono::seconds(2));
    co_await pause.async_wait(asio::use_awaitable);
    for (auto& stream : publishers) beast::get_lowest_layer(*stream).close();
  };
  // A publisher's stream closed by the server mid-run ends the run with its reason, not a crash.
  asio::co_spawn(publishing, phases(), [&](std::exception_ptr failure) {
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "publishing failed: %s\n", e.what());
    }
    publishers_refused = true;
  });
  publishing.run();

  stop_subscribers();
  if (publishers_refused) return 1;
  std::vector<std::int64_t> all_steady, all_fan;
  for (std::size_t t = 0; t < s.threads; ++t) {
    all_steady.insert(all_steady.end(), steady[t].begin(), steady[t].end());
    all_fan.insert(all_fan.end(), fan[t].begin(), fan[t].end());
  }
  const std::size_t expected = s.rate * s.seconds * (s.connections / s.channels);
  std::printf("expected_deliveries=%zu\n", expected);
  report("publish_to_deliver", all_steady, "deliveries");
  report("fanout_all", all_fan, "deliveries");
  return 0;
}
