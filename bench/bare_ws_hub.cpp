// The ceiling of the WebSocket load figures: a minimal Beast WebSocket fan-out server speaking the
// frames bench/ws_load.cpp sends ({"cx_subscribe": [channels]}, {"cx_publish": {"channels": ..,
// "data": ..}}) and answering with the same frames as the realtime route ({"cx_subscribed": ..},
// {"cx_published": .., "delivered": ..} and the live {"cx_channel": .., "data": ..}).
// scripts/load/websocket.sh drives it beside corvane in the same run and prints corvane's figures
// as ratios to it. One io_context per thread, connections spread over them; a publish encodes each
// channel's frame once and posts it to every subscriber's context, where the session writes its
// queue one frame after the other.
//   bare_ws_hub <port> [threads]

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
namespace json = boost::json;
using tcp = asio::ip::tcp;

namespace {

using Frame = std::shared_ptr<const std::string>;

// Declared ahead because Registry stores weak pointers to sessions, while Session's own methods
// call the registry.
class Session;

// Channel name to its subscribers, behind one lock.
class Registry {
 public:
  // Stored as a weak pointer, so a listing never keeps a closed session alive. Duplicates are not
  // filtered: a session that subscribes twice to one channel is listed twice and is sent each of
  // its frames twice.
  void subscribe(const std::string& channel, const std::shared_ptr<Session>& session) {
    std::lock_guard lock(mutex_);
    channels_[channel].push_back(session);
  }
  void unsubscribe(const std::string& channel, const Session* session) {
    std::lock_guard lock(mutex_);
    auto it = channels_.find(channel);
    if (it == channels_.end()) return;
    // Removes every entry of this session at once, so a later call for a repeated channel name
    // finds nothing left to do. Entries whose session has already gone are swept out on the way.
    std::erase_if(it->second, [session](const std::weak_ptr<Session>& s) {
      auto held = s.lock();
      return !held || held.get() == session;
    });
    // Without this the map would keep a key for each channel name ever used.
    if (it->second.empty()) channels_.erase(it);
  }
  // Returns a copy, so the lock is released before the caller walks the list and posts to other
  // threads. A session that ends in the meantime shows up as a weak pointer that no longer locks.
  std::vector<std::weak_ptr<Session>> subscribers(const std::string& channel) {
    std::lock_guard lock(mutex_);
    auto it = channels_.find(channel);
    return it == channels_.end() ? std::vector<std::weak_ptr<Session>>{} : it->second;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::vector<std::weak_ptr<Session>>> channels_;
};

// The one object that sessions on different threads share directly, hence its mutex.
Registry registry;

// Accepts a single name or an array of names and skips whatever is not a string: "a" gives [a],
// ["a", 1, "b"] gives [a, b], and a number or object gives an empty list.
std::vector<std::string> channel_list(const json::value& value) {
  std::vector<std::string> out;
  if (value.is_string()) out.emplace_back(value.as_string());
  if (value.is_array()) {
    for (const auto& item : value.as_array()) {
      if (item.is_string()) out.emplace_back(item.as_string());
    }
  }
  return out;
}

// One connection, bound to the context its socket was made on. A single thread runs that context,
// so queue_ and channels_ need no lock as long as other threads reach the session only by posting
// to its executor. The coroutine, a pending write and posted sends each hold a shared pointer to
// it.
class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(tcp::socket socket) : stream_(std::move(socket)) {}

  // On the session's own context.
  void send(Frame frame) {
    // The front of the queue is the frame being written and stays there until its write completes,
    // so a size of 1 after the push means that the stream was idle. With A in flight, sending B
    // makes the size 2 and B waits for A's handler. Two overlapping writes on one WebSocket stream
    // are not allowed.
    queue_.push_back(std::move(frame));
    if (queue_.size() == 1) write_next();
  }

  asio::awaitable<void> run() {
    boost::system::error_code ec;
    beast::get_lowest_layer(stream_).set_option(tcp::no_delay(true), ec);
    stream_.set_option(ws::stream_base::timeout::suggested(beast::role_type::server));
    co_await stream_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    stream_.text(true);
    beast::flat_buffer buffer;
    for (;;) {
      // async_read appends to the buffer, so without the clear each message would arrive with the
      // earlier ones in front of it.
      buffer.clear();
      co_await stream_.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
      // Leaves the loop rather than the coroutine, on a close as on a failure, so that the
      // unsubscription below still runs.
      if (ec) break;
      handle(beast::buffers_to_string(buffer.data()));
    }
    for (const auto& channel : channels_) registry.unsubscribe(channel, this);
  }

 private:
  void write_next() {
    // The buffer only points at the string, which the frame in the queue keeps alive. A push_back
    // during the write may move the shared pointers but not the string they own.
    stream_.async_write(asio::buffer(*queue_.front()),
                        [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                          self->queue_.erase(self->queue_.begin());
                          if (ec) {
                            // After a failed write the waiting frames are dropped and the chain of
                            // writes ends.
                            self->queue_.clear();
                            return;
                          }
                          if (!self->queue_.empty()) self->write_next();
                        });
  }

  void reply(const json::object& frame) {
    send(std::make_shared<const std::string>(json::serialize(frame)));
  }

  void handle(const std::string& text) {
    boost::system::error_code ec;
    json::value value = json::parse(text, ec);
    // Text that does not parse, or is not an object, is ignored without a reply; the connection
    // stays open.
    if (ec || !value.is_object()) return;
    const auto& object = value.as_object();
    // Checked first and left by a return: a message carrying both keys is only a subscription.
    if (const auto* wanted = object.if_contains("cx_subscribe")) {
      json::array accepted;
      for (auto& channel : channel_list(*wanted)) {
        // Registered before the reply is queued, so a client that has read cx_subscribed is
        // already receiving the channel. The name is copied into the reply before it is moved into
        // channels_.
        registry.subscribe(channel, shared_from_this());
        accepted.emplace_back(channel);
        channels_.push_back(std::move(channel));
      }
      reply({{"cx_subscribed", std::move(accepted)}});
      return;
    }
    if (const auto* publish = object.if_contains("cx_publish"); publish && publish->is_object()) {
      const auto& request = publish->as_object();
      const auto* channels = request.if_contains("channels");
      const auto* data = request.if_contains("data");
      if (!channels || !data) return;
      // Serialized once and spliced as text into each channel's frame, whatever the number of
      // channels.
      const std::string data_text = json::serialize(*data);
      json::array published;
      for (const auto& channel : channel_list(*channels)) {
        // The name goes through the serializer so that quotes in it are escaped: channel a"b with
        // data 1 gives {"cx_channel":"a\"b","data":1}. Subscribers share this one string.
        auto frame = std::make_shared<const std::string>(
            "{\"cx_channel\":" + json::serialize(json::string(channel)) + ",\"data\":" + data_text +
            "}");
        for (const auto& weak : registry.subscribers(channel)) {
          auto subscriber = weak.lock();
          if (!subscriber) continue;
          // Fetched before the post because the lambda moves subscriber away, and the order in
          // which call arguments are evaluated is not fixed.
          auto executor = subscriber->stream_.get_executor();
          // Posted even when the subscriber is the publisher itself, since post never runs the
          // handler inline. A publisher subscribed to its own channel therefore has its
          // cx_published queued ahead of the live frame.
          asio::post(executor, [subscriber = std::move(subscriber), frame] {
            subscriber->send(frame);
          });
        }
        published.emplace_back(channel);
      }
      // Counts channels, not subscribers: publishing to two channels with ten subscribers each
      // answers 2. Read before published is moved into the reply.
      const std::size_t count = published.size();
      reply({{"cx_published", std::move(published)}, {"delivered", count}});
    }
  }

  ws::stream<tcp::socket> stream_;
  std::vector<Frame> queue_;
  std::vector<std::string> channels_;
};

asio::awaitable<void> accept(tcp::acceptor& acceptor,
                             std::vector<std::unique_ptr<asio::io_context>>& contexts) {
  // The acceptor lives on the first context, but each socket is created on the next one in turn:
  // with three contexts, successive accepts go to 0, 1, 2, 0. A failed accept uses up its turn
  // too.
  for (std::size_t next = 0;; ++next) {
    auto& context = *contexts[next % contexts.size()];
    boost::system::error_code ec;
    tcp::socket socket =
        co_await acceptor.async_accept(context, asio::redirect_error(asio::use_awaitable, ec));
    // An aborted accept means that the acceptor is closing; other errors concern one attempt, and
    // the loop goes on.
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    auto session = std::make_shared<Session>(std::move(socket));
    asio::co_spawn(context, [session]() -> asio::awaitable<void> { co_await session->run(); },
                   asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bare_ws_hub <port> [threads]\n");
    return 2;
  }
  const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
  // hardware_concurrency may return 0 when the count is unknown, so the default is held to at
  // least one, as the argument is.
  const int threads =
      argc > 2 ? std::max(1, std::atoi(argv[2])) : std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  for (int i = 0; i < threads; ++i) contexts.push_back(std::make_unique<asio::io_context>(1));
  tcp::acceptor acceptor(*contexts[0], {asio::ip::make_address("127.0.0.1"), port});
  asio::co_spawn(*contexts[0], accept(acceptor, contexts), asio::detached);
  asio::signal_set signals(*contexts[0], SIGINT, SIGTERM);
  signals.async_wait([&](auto, int) {
    for (auto& context : contexts) context->stop();
  });
  // A context without work returns from run() at once. The guards keep the others running until
  // their first connection arrives; only stop() ends them.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& context : contexts) guards.emplace_back(context->get_executor());
  std::vector<std::thread> pool;
  // Starts at 1 because the main thread runs context 0 itself. The index is captured by value,
  // since the loop goes on changing it.
  for (int i = 1; i < threads; ++i) pool.emplace_back([&, i] { contexts[i]->run(); });
  contexts[0]->run();
  for (auto& t : pool) t.join();
}
