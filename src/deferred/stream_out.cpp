#include "deferred/stream_out.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "core/join_all.hpp"
#include "core/json_write.hpp"
#include "core/log.hpp"
#include "core/timeout.hpp"
#include "deferred/runtime_executor.hpp"

// GCC 12 pairs the coroutine frames' sized delete with Asio's recycling allocator and warns
// wrongly about a mismatch; the frames are allocated and freed by the same awaitable hooks.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace corvane::deferred {

namespace asio = boost::asio;

// The hand-off between the producer and the task: the pieces behind a short lock, and a wake-up
// signal the task waits on beside its timer.
struct StreamQueue {
  explicit StreamQueue(const asio::any_io_executor& executor) : wake(executor, 1) {}

  std::mutex mutex;
  std::deque<StreamPiece> pieces;
  bool closed = false;  // the producer let go, or the task ended
  std::atomic<std::uint64_t> dropped{0};
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;

  void signal() { (void)wake.try_send(boost::system::error_code()); }
  void close() {
    {
      std::lock_guard lock(mutex);
      closed = true;
    }
    signal();
  }
};

namespace {

constexpr std::string_view kTarget = "corvane_actions::stream_out";

struct Forwarder {
  std::shared_ptr<StreamQueue> queue;
  StreamTarget target;
  StreamSettings settings;
  StreamPublisher publish;
  std::uint64_t seq = 0;
  std::string buffer;
  boost::json::array events;
  std::size_t event_bytes = 0;  // the events' compact JSON

  bool empty() const { return buffer.empty() && events.empty(); }
  // Buffers one piece; true when the batch reached the flush size.
  bool add(StreamPiece& piece) {
    if (auto* text = std::get_if<std::string>(&piece)) {
      buffer += *text;
    } else {
      auto& event = std::get<boost::json::value>(piece);
      event_bytes += json::to_text(event).size();
      events.push_back(std::move(event));
    }
    return buffer.size() + event_bytes >= settings.flush_bytes;
  }
};

// One message out: the buffered text as `delta` and the buffered events, then the sequence number
// moves on and the buffers empty. The publish's outcome is not looked at.
asio::awaitable<void> publish_batch(Forwarder& f, bool done) {
  boost::json::object message{{"seq", f.seq}, {"delta", f.buffer}};
  if (!f.events.empty()) message["events"] = std::move(f.events);
  message["done"] = done;
  if (done) {
    const std::uint64_t dropped = f.queue->dropped.load();
    if (dropped > 0) message["dropped"] = dropped;
  }
  if (f.publish) {
    try {
      auto op = f.publish(f.target.organization, f.target.channels, std::move(message));
      co_await std::move(op);
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;
    } catch (const std::exception&) {
    }
  }
  ++f.seq;
  f.buffer.clear();
  f.events.clear();
  f.event_bytes = 0;
}

// Whether the timer ran out (rather than being cancelled).
asio::awaitable<bool> ticked(asio::steady_timer& timer) {
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

asio::awaitable<bool> woken(
    asio::experimental::concurrent_channel<void(boost::system::error_code)>& wake) {
  boost::system::error_code ec;
  co_await wake.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

asio::awaitable<void> forward(std::shared_ptr<Forwarder> f) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  auto next_tick = std::chrono::steady_clock::now();  // the first tick fires at once
  for (;;) {
    std::deque<StreamPiece> arrived;
    bool closed = false;
    {
      std::lock_guard lock(f->queue->mutex);
      arrived.swap(f->queue->pieces);
      closed = f->queue->closed;
    }
    for (auto& piece : arrived) {
      if (f->add(piece)) {
        auto op = publish_batch(*f, false);
        co_await std::move(op);
      }
    }
    if (closed) {
      if (!f->empty()) {
        auto op = publish_batch(*f, false);
        co_await std::move(op);
      }
      auto op = publish_batch(*f, true);
      co_await std::move(op);
      co_return;
    }
    timer.expires_at(next_tick);
    // The forwarder runs on a strand (its time limit's): the tick and the wake-up race there.
    std::vector<asio::awaitable<bool>> waits;
    waits.push_back(ticked(timer));
    waits.push_back(woken(f->queue->wake));
    auto race = core::join_all(executor, std::move(waits), core::JoinPolicy::first);
    auto raced = co_await std::move(race);
    if (raced.order[0] == 0 && raced.results[0]) {
      // A late tick is not caught up: the next comes a full period after this one.
      next_tick = std::chrono::steady_clock::now() + f->settings.flush_period;
      if (!f->empty()) {
        auto op = publish_batch(*f, false);
        co_await std::move(op);
      }
    }
  }
}

asio::awaitable<void> run_stream_forwarder(std::shared_ptr<Forwarder> f,
                                           std::chrono::steady_clock::duration lifetime) {
  auto queue = f->queue;
  auto loop = forward(std::move(f));
  auto timed = core::with_timeout(std::move(loop), lifetime);
  auto out = co_await std::move(timed);
  if (!out) CORVANE_WARN(kTarget, "stream forwarder hit its lifetime cap and was stopped");
  queue->close();  // later sends by the producer go nowhere
  std::lock_guard lock(queue->mutex);
  queue->pieces.clear();
}

}  // namespace

StreamSettings stream_settings(const config::StreamOut& stream) {
  StreamSettings settings;
  if (stream.flush_ms) {
    settings.flush_period =
        std::chrono::milliseconds(std::clamp<std::uint64_t>(*stream.flush_ms, 10, 5000));
  }
  if (stream.flush_chars) {
    settings.flush_bytes =
        static_cast<std::size_t>(std::clamp<std::uint64_t>(stream.flush_chars->value, 1, 64000));
  }
  return settings;
}

StreamForwarderHandle::StreamForwarderHandle(std::shared_ptr<StreamQueue> queue)
    : queue_(std::move(queue)) {}

StreamForwarderHandle::~StreamForwarderHandle() { queue_->close(); }

void StreamForwarderHandle::send(std::string_view piece) { push(std::string(piece)); }

void StreamForwarderHandle::send_event(const boost::json::value& event) { push(event); }

void StreamForwarderHandle::push(StreamPiece piece) {
  {
    std::lock_guard lock(queue_->mutex);
    if (queue_->closed) return;
    if (queue_->pieces.size() >= kStreamQueueCapacity) {
      queue_->dropped.fetch_add(1);
      return;
    }
    queue_->pieces.push_back(std::move(piece));
  }
  queue_->signal();
}

std::uint64_t StreamForwarderHandle::dropped() const { return queue_->dropped.load(); }

std::shared_ptr<StreamForwarderHandle> spawn_stream_forwarder(
    const asio::any_io_executor& executor, StreamTarget target, StreamSettings settings,
    StreamPublisher publish, std::chrono::steady_clock::duration lifetime) {
  auto queue = std::make_shared<StreamQueue>(executor);
  auto forwarder = std::make_shared<Forwarder>(
      Forwarder{queue, std::move(target), settings, std::move(publish), 0, {}});
  auto task = run_stream_forwarder(std::move(forwarder), lifetime);
  asio::co_spawn(executor, std::move(task), asio::detached);
  return std::make_shared<StreamForwarderHandle>(std::move(queue));
}

asio::awaitable<std::shared_ptr<runners::StreamSink>> start_stream_out(
    const config::StreamOut& stream, std::optional<std::vector<std::string>> channels,
    std::string organization, std::string action, const runners::RunServices& services) {
  if (!channels) {
    CORVANE_WARN(kTarget,
                 "stream.to is `channel` but no `channel:` was given; nothing will be forwarded",
                 {"action", action});
    co_return nullptr;
  }
  if (channels->empty()) {
    CORVANE_WARN(kTarget, "stream.channel resolved to nothing; nothing will be forwarded",
                 {"action", action});
    co_return nullptr;
  }
  auto executor = runtime_executor(co_await asio::this_coro::executor);
  co_return spawn_stream_forwarder(
      executor, StreamTarget{std::move(organization), std::move(*channels)},
      stream_settings(stream), services.publish_mesh);
}

}  // namespace corvane::deferred
