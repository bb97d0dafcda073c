// Publish-to-delivery latency of the realtime hub on one node: `realtime_publish` at a steady
// rate to channels of one organization, each channel subscribed by its share of the links, every
// link drained by a coroutine on one of the consumer threads (as the WebSocket connections'
// forwarders drain theirs). History is on, the mesh off. A second phase publishes to one channel
// that every link subscribed, the fan-out of one message to all links.
//
//   realtime_bench [--links N] [--channels N] [--rate PER_SEC] [--seconds S] [--consumers N]

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "core/block_on.hpp"
#include "core/runtime.hpp"
#include "realtime/hub.hpp"
#include "realtime/router.hpp"

namespace {

namespace asio = boost::asio;
using namespace corvane;
using Clock = std::chrono::steady_clock;

// The defaults put 100 links on each channel and publish 10,000 messages in 10 s, which makes
// 1,000,000 expected deliveries in the first phase.
struct Options {
  std::size_t links = 10'000;
  std::size_t channels = 100;
  std::size_t rate = 1'000;
  std::size_t seconds = 10;
  std::size_t consumers = 4;
};

// Arguments are read in pairs. An unknown name is skipped together with its value, a last name
// without a value is ignored, and a value that is not a number reads as 0.
Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    const std::size_t value = std::strtoull(argv[i + 1], nullptr, 10);
    if (name == "--links") o.links = value;
    if (name == "--channels") o.channels = value;
    if (name == "--rate") o.rate = value;
    if (name == "--seconds") o.seconds = value;
    if (name == "--consumers") o.consumers = value;
  }
  return o;
}

// Steady-clock time, which is comparable here because publisher and consumers live in one process.
std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// One consumer thread: its own io_context and the latencies its links saw.
struct Consumer {
  // The hint of 1 promises that a single thread runs this context.
  asio::io_context context{1};
  // Needs no lock: the drains append on the consumer's thread, and report() takes the figures by
  // posting to that same thread.
  std::vector<std::int64_t> latencies;
  std::thread thread;
};

// The publish instant is the payload {"t":<ns>}.
std::int64_t sent_at(const std::string& payload) {
  std::int64_t t = 0;
  // In {"t":123} the colon is at index 4, so the digits start at 5; from_chars stops by itself at
  // the closing brace.
  const auto start = payload.find(':') + 1;
  std::from_chars(payload.data() + start, payload.data() + payload.size(), t);
  return t;
}

// Holds its link by shared pointer, so the link lives as long as the coroutine does. The consumer
// is only a reference and must outlive it. The loop ends when receive() yields no delivery.
asio::awaitable<void> drain(std::shared_ptr<realtime::Link> link, Consumer& consumer) {
  for (;;) {
    auto next = link->receive();
    auto delivery = co_await std::move(next);
    if (!delivery) co_return;
    // Taken once the coroutine has resumed, so the figure includes the time spent in the link's
    // queue and the wake-up of the consumer thread.
    consumer.latencies.push_back(now_ns() - sent_at(*delivery->message->payload));
  }
}

// Sends one message at a time on a fixed timetable, going round the channels: with 100 channels,
// message 205 goes to channel 5. The channel count must not be zero.
asio::awaitable<void> publish_steadily(std::string channel_prefix, std::size_t channels,
                                       std::size_t rate, std::size_t total) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  // A rate of 0 is raised to 1 to avoid dividing by zero; 1000 per second gives 1,000,000 ns.
  const auto period = std::chrono::nanoseconds(1'000'000'000 / std::max<std::size_t>(rate, 1));
  auto due = Clock::now();
  for (std::size_t i = 0; i < total; ++i) {
    // The deadline advances from the previous deadline and not from the present time, so delays do
    // not add up. After a slow publish the next waits complete at once until the timetable is met
    // again.
    due += period;
    boost::json::object data;
    // Stamped just before the publish, so the latency covers the whole publish path.
    data["t"] = now_ns();
    std::vector<std::string> targets{channel_prefix + std::to_string(i % channels)};
    auto publish = realtime::realtime_publish("bench-org", std::move(targets), std::move(data),
                                              false);
    co_await std::move(publish);
    timer.expires_at(due);
    auto wait = timer.async_wait(asio::use_awaitable);
    co_await std::move(wait);
  }
}

// Takes the latencies away from the consumers, so each phase reports only its own. The consumer
// threads must be running, or the wait on the future would never end.
void report(const char* phase, std::vector<Consumer>& consumers, std::size_t expected) {
  // Each consumer hands its figures over on its own thread.
  std::vector<std::int64_t> all;
  for (auto& c : consumers) {
    std::promise<std::vector<std::int64_t>> taken;
    auto future = taken.get_future();
    // Capturing the promise by reference holds because this iteration waits for its value before
    // leaving the scope. The exchange leaves an empty vector for the next phase.
    asio::post(c.context, [&c, &taken] { taken.set_value(std::exchange(c.latencies, {})); });
    auto part = future.get();
    all.insert(all.end(), part.begin(), part.end());
  }
  std::sort(all.begin(), all.end());
  // Picks from the sorted list by position: of 1000 samples, 0.99 gives index 990. The min keeps
  // the index in range, and the division turns nanoseconds into milliseconds.
  auto at = [&](double q) {
    if (all.empty()) return 0.0;
    const auto i = std::min(all.size() - 1, static_cast<std::size_t>(q * all.size()));
    return static_cast<double>(all[i]) / 1e6;
  };
  std::printf("%-10s deliveries %zu of %zu  p50 %.3f ms  p99 %.3f ms  p99.9 %.3f ms  max %.3f ms\n",
              phase, all.size(), expected, at(0.50), at(0.99), at(0.999),
              all.empty() ? 0.0 : static_cast<double>(all.back()) / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  auto runtime = core::Runtime::create();
  if (!runtime) {
    std::fprintf(stderr, "runtime: %s\n", runtime.error().c_str());
    return 1;
  }
  auto router = realtime::Router::create();
  auto publisher = router->open_link(std::string(realtime::kServerPublisherId));
  realtime::set_pubsub_router(router);
  realtime::set_ws_publisher(*publisher);

  // Sized once and never grown: an io_context cannot be moved, and the coroutines and threads keep
  // references to the elements.
  std::vector<Consumer> consumers(std::max<std::size_t>(o.consumers, 1));
  std::vector<std::shared_ptr<realtime::Link>> links;
  links.reserve(o.links);
  for (std::size_t i = 0; i < o.links; ++i) {
    auto link = router->open_link("bench-" + std::to_string(i));
    if (!link) {
      std::fprintf(stderr, "link: %s\n", link.error().c_str());
      return 1;
    }
    (*link)->subscribe("bench-org/ch" + std::to_string(i % o.channels));
    (*link)->subscribe("bench-org/all0");
    // Links go round the consumers as they go round the channels: with the defaults, link 250 is
    // on ch50 and consumer 2.
    auto& consumer = consumers[i % consumers.size()];
    // No thread runs the context yet, so the coroutine is only queued and begins when the threads
    // start below.
    asio::co_spawn(consumer.context, drain(*link, consumer), asio::detached);
    links.push_back(std::move(*link));
  }
  for (auto& c : consumers) {
    c.thread = std::thread([&c] {
      // Without the guard, run() would return whenever the context had no work left, and the
      // figures posted by report() would never be handed over.
      auto guard = asio::make_work_guard(c.context);
      c.context.run();
    });
  }

  const std::size_t total = o.rate * o.seconds;
  // Whole division, so the expected count is exact when the channels divide the links evenly.
  const std::size_t per_channel = o.links / o.channels;
  std::printf("realtime hub: %zu links, %zu channels (%zu links each), %zu publishes/s for %zu s, "
              "%zu consumer threads, %zu runtime workers\n",
              o.links, o.channels, per_channel, o.rate, o.seconds, consumers.size(),
              runtime.value()->worker_count());
  core::block_on(**runtime, publish_steadily("ch", o.channels, o.rate, total));
  // Gives deliveries still queued half a second to be drained before the figures are taken.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  report("channels", consumers, total * per_channel);

  // One message to every link, 20 times, 100 ms apart.
  core::block_on(**runtime, publish_steadily("all", 1, 10, 20));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // The prefix "all" with one channel gives "all0", which each link subscribed to above, hence 20
  // times the links.
  report("fan-out", consumers, 20 * o.links);

  // Sums over both phases, as the links are the same ones throughout.
  std::uint64_t dropped = 0;
  for (auto& link : links) dropped += link->stats().dropped;
  std::printf("dropped by full queues: %llu\n", static_cast<unsigned long long>(dropped));
  for (auto& link : links) link->disconnect();
  // stop() makes run() return in spite of the guard. The join must follow before the vector goes,
  // since destroying a joinable thread terminates the program.
  for (auto& c : consumers) {
    c.context.stop();
    c.thread.join();
  }
  return 0;
}
