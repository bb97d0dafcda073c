// The stream forwarder: effective settings, batching by size and by time, the last message with
// `done` and `dropped`, the lifetime cap, the warnings, and a streamed HTTP action end to end.

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include "core/json_write.hpp"
#include "deferred/stream_out.hpp"
#include "support.hpp"
#include "support/loopback_server.hpp"

namespace corvane::deferred {
namespace {

using testing::LogLines;
using namespace std::chrono_literals;

// Keeps every published message; while `held`, each publish waits.
struct Recorder {
  // Guards `messages`, which the publisher fills on the runtime while the test thread reads it.
  std::mutex mutex;
  std::vector<std::string> messages;  // "org|channels|message"
  std::atomic<bool> held{false};
  // Counts publishes that have begun, including those still held, so a test can tell that the
  // forwarder is inside the publisher before any message is recorded.
  std::atomic<int> entered{0};

  // The callback keeps a pointer to this recorder, so the recorder must outlive the forwarder's
  // task. Its arguments are taken by value and so live in the coroutine frame across the waits.
  StreamPublisher publisher() {
    return [this](std::string org, std::vector<std::string> channels,
                  boost::json::value message) -> boost::asio::awaitable<void> {
      ++entered;
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
      // Polls with a timer instead of blocking, so a held publish suspends only its own coroutine
      // and leaves the runtime thread free.
      while (held) {
        timer.expires_after(5ms);
        auto wait = timer.async_wait(boost::asio::use_awaitable);
        co_await std::move(wait);
      }
      std::string joined;
      for (const auto& c : channels) joined += (joined.empty() ? "" : ",") + c;
      // Locked only after the last `co_await`, so the mutex is never held across a suspension.
      std::lock_guard lock(mutex);
      messages.push_back(org + "|" + joined + "|" + json::to_text(message));
    };
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return messages;
  }
  // Waits (a few seconds at most) until `n` messages are in.
  std::vector<std::string> await(std::size_t n) {
    // At most 500 rounds of 10 ms, about five seconds. On timeout it returns what has arrived,
    // possibly fewer than `n`, so callers check the size before indexing.
    for (int i = 0; i < 500 && snapshot().size() < n; ++i) std::this_thread::sleep_for(10ms);
    return snapshot();
  }
};

// Starts a forwarder for one fixed organisation and channel, hence the `org-1|room|` in front of
// the expected messages. Releasing the returned handle ends the stream, which flushes what is
// buffered and sends the last message.
std::shared_ptr<StreamForwarderHandle> forwarder(Recorder& recorder, StreamSettings settings,
                                                 std::chrono::steady_clock::duration lifetime =
                                                     kStreamLifetime) {
  return spawn_stream_forwarder(testing::runtime().io_context().get_executor(),
                                StreamTarget{"org-1", {"room"}}, settings, recorder.publisher(),
                                lifetime);
}

// With five seconds between ticks, a publish in these short tests comes from reaching 200 bytes or
// from the end of the stream, not from the timer.
constexpr StreamSettings kSlowTicks{5000ms, 200};

TEST(StreamSettings, ClampsAndDefaults) {
  // Renders the settings as period in milliseconds, a slash and bytes. Missing values give 50/200;
  // the period is kept within 10 to 5000 and the size within 1 to 64000, so 60000 and 100000 come
  // out as 5000/64000.
  auto settings = [](std::string_view json) {
    auto s = stream_settings(runners::testing::read_json<config::StreamOut>(json));
    return std::to_string(s.flush_period.count()) + "/" + std::to_string(s.flush_bytes);
  };
  EXPECT_EQ(settings(R"({"from":"a"})"), "50/200");
  EXPECT_EQ(settings(R"({"from":"a","flush_ms":1,"flush_chars":0})"), "10/1");
  EXPECT_EQ(settings(R"({"from":"a","flush_ms":60000,"flush_chars":100000})"), "5000/64000");
  EXPECT_EQ(settings(R"({"from":"a","flush_ms":700,"flush_chars":20})"), "700/20");
}

TEST(StreamForwarder, AStreamWithoutPiecesSendsOnlyTheLastMessage) {
  Recorder recorder;
  // The handle is released at once, without any `send`; receivers still get a message with `done`
  // so that they know the stream is over.
  forwarder(recorder, kSlowTicks).reset();
  EXPECT_EQ(recorder.await(1),
            (std::vector<std::string>{R"(org-1|room|{"seq":0,"delta":"","done":true})"}));
}

TEST(StreamForwarder, SizeFlushesAtOnceAndTheRestGoesOutAtTheEnd) {
  Recorder recorder;
  auto handle = forwarder(recorder, kSlowTicks);
  // 100 three-byte characters: 300 bytes reach the 200-byte flush size.
  std::string euros;
  for (int i = 0; i < 100; ++i) euros += "\xE2\x82\xAC";
  // Only 100 characters but 300 bytes: the flush shows that size is counted in bytes, and that one
  // piece is not cut at the limit.
  handle->send(euros);
  ASSERT_EQ(recorder.await(1).size(), 1u);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(recorder.snapshot().size(), 1u);  // nothing buffered: no tick publishes
  // 30 bytes stay below the flush size, so they wait in the buffer until the handle goes. They
  // then leave as an ordinary message with `done` false, followed by a separate empty last one.
  handle->send(std::string(30, 'a'));
  handle.reset();
  auto messages = recorder.await(3);
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0], R"(org-1|room|{"seq":0,"delta":")" + euros + R"(","done":false})");
  EXPECT_EQ(messages[1], R"(org-1|room|{"seq":1,"delta":")" + std::string(30, 'a') +
                             R"(","done":false})");
  EXPECT_EQ(messages[2], R"(org-1|room|{"seq":2,"delta":"","done":true})");
}

// Events go out beside the text of their batch, counted by their JSON toward the flush size; the
// last message never carries any.
TEST(StreamForwarder, EventsGoOutInTheirBatchBesideTheText) {
  Recorder recorder;
  auto handle = forwarder(recorder, kSlowTicks);
  // Serialized this is 211 bytes, 200 letters plus 11 for the key and punctuation, so the event
  // alone triggers a flush with an empty `delta`.
  const boost::json::value big = {{"text", std::string(200, 'b')}};
  handle->send_event(big);
  ASSERT_EQ(recorder.await(1).size(), 1u);
  // Two bytes, a seven-byte event and one more byte stay far below 200, so all three share one
  // batch. The text is joined to `abc` across the event, so a batch does not tell where among the
  // pieces an event came.
  handle->send("ab");
  handle->send_event(boost::json::value{{"n", 1}});
  handle->send("c");
  handle.reset();
  auto messages = recorder.await(3);
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0], R"(org-1|room|{"seq":0,"delta":"","events":[)" + json::to_text(big) +
                             R"(],"done":false})");
  EXPECT_EQ(messages[1], R"(org-1|room|{"seq":1,"delta":"abc","events":[{"n":1}],"done":false})");
  EXPECT_EQ(messages[2], R"(org-1|room|{"seq":2,"delta":"","done":true})");
}

TEST(StreamForwarder, TicksFlushWhatIsBuffered) {
  Recorder recorder;
  // With a flush size of 200 the three bytes can go out only by the 10 ms tick while the handle is
  // still held.
  auto handle = forwarder(recorder, StreamSettings{10ms, 200});
  handle->send("ab");
  handle->send("c");
  auto messages = recorder.await(1);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], R"(org-1|room|{"seq":0,"delta":"abc","done":false})");
  // The tick has emptied the buffer, so ending the stream adds just the last message.
  handle.reset();
  EXPECT_EQ(recorder.await(2).back(), R"(org-1|room|{"seq":1,"delta":"","done":true})");
}

TEST(StreamForwarder, AFullQueueDropsAndTheLastMessageCountsIt) {
  Recorder recorder;
  recorder.held = true;
  // A flush size of 1 makes each piece a message of its own, so messages can be counted against
  // pieces.
  auto handle = forwarder(recorder, StreamSettings{5000ms, 1});
  handle->send("x");  // published at once; the held publisher keeps the task there
  // Waits until `x` has left the queue and sits in the publisher. Only then is the whole capacity
  // free, and exactly 10 of the following pieces find no room.
  for (int i = 0; i < 500 && recorder.entered == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(recorder.entered, 1);
  for (std::size_t i = 0; i < kStreamQueueCapacity + 10; ++i) handle->send("y");
  EXPECT_EQ(handle->dropped(), 10u);
  // Released while the publisher is still held: the pieces already queued must be delivered even
  // though the handle is gone.
  handle.reset();
  recorder.held = false;
  // One `x`, the queued `y` pieces and the last message. With a capacity of 8192 that is 8194
  // messages, numbered 0 to 8193; dropped pieces use up no `seq`.
  const std::size_t total = kStreamQueueCapacity + 2;
  auto messages = recorder.await(total);
  ASSERT_EQ(messages.size(), total);
  EXPECT_EQ(messages[1], R"(org-1|room|{"seq":1,"delta":"y","done":false})");
  EXPECT_EQ(messages.back(), R"(org-1|room|{"seq":8193,"delta":"","done":true,"dropped":10})");
}

TEST(StreamForwarder, LifetimeCapStopsWithoutTheLastMessage) {
  LogLines::get().clear();
  Recorder recorder;
  auto handle = forwarder(recorder, kSlowTicks, 150ms);
  std::this_thread::sleep_for(30ms);  // past the first tick, which fires at once
  // 13 bytes do not reach the flush size and the next tick is five seconds off, so the text is
  // still buffered when the cap of 150 ms strikes. It is discarded and no `done` message follows.
  handle->send("never flushed");
  for (int i = 0; i < 500 && LogLines::get().count("stream forwarder hit its lifetime cap") == 0;
       ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(LogLines::get().count("stream forwarder hit its lifetime cap and was stopped"), 1u);
  // Sending on a stopped forwarder must be harmless and publish nothing; the short sleep below
  // gives a stray message time to show up.
  handle->send("too late");
  handle.reset();
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(recorder.snapshot().empty());
}

TEST(StreamOut, AStreamedHttpActionReachesItsChannels) {
  corvane::testing::FakeServer server([&](const corvane::testing::SeenRequest&,
                                          corvane::testing::Connection& c) {
    // There is no Content-Length, so closing the connection marks the end of the body;
    // `close_after` below takes care of that.
    c.send("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n");
    for (const char* piece : {"Hel", "lo ", "world"}) {
      c.send(std::string("data: {\"choices\":[{\"delta\":{\"content\":\"") + piece +
             "\"}}]}\n\n");
    }
    c.send("data: [DONE]\n\n");
    c.close_after = true;
  });
  Recorder recorder;
  auto services = deferred_run_services(RunMode::Cli);
  // Publishing goes to the recorder in place of the service's own publisher.
  services->publish_mesh = recorder.publisher();
  // The high flush limits let the three pieces gather into a single `Hello world`. The first
  // channel resolves to `room-7` from the body's `id`, and the empty second one is left out; had
  // it been kept, the recorded channels would end in a comma.
  auto config = testing::config_from(R"({"name":"cfg","interfaces":{"main":{
      "stream":{"from":"chat","to":"channel","channel":["room-a|body::id|",""],"flush_chars":1000,"flush_ms":5000},
      "actions":[{"name":"chat","http":{"url":")" + server.url("/chat") + R"(","stream":true}}]}}})");
  templates::InputData input;
  input.body = boost::json::parse(R"({"id":7})");
  auto result = runners::testing::run(config, "main", services, input);
  EXPECT_FALSE(result.http_code) << json::to_text(result.data);
  auto messages = recorder.await(2);
  ASSERT_EQ(messages.size(), 2u);
  // No organisation: the nil one, as for every run without one.
  EXPECT_EQ(messages[0], R"(00000000-0000-0000-0000-000000000000|room-7|)"
                         R"({"seq":0,"delta":"Hello world","done":false})");
  EXPECT_EQ(messages[1], R"(00000000-0000-0000-0000-000000000000|room-7|)"
                         R"({"seq":1,"delta":"","done":true})");
}

TEST(StreamOut, WithoutChannelsNothingIsForwarded) {
  LogLines::get().clear();
  runners::RunServices services;
  config::StreamOut stream;
  // Matches the action name passed below, so the missing channels are the only reason for not
  // forwarding.
  stream.from = "chat";
  // An absent channel list and an empty one both give no handle, but each logs its own warning:
  // the first means `channel` was not configured, the second that it resolved to nothing.
  auto none = core::block_on(testing::runtime(),
                             start_stream_out(stream, std::nullopt, "o", "chat", services));
  auto empty = core::block_on(testing::runtime(),
                              start_stream_out(stream, std::vector<std::string>{}, "o", "chat",
                                               services));
  EXPECT_FALSE(none);
  EXPECT_FALSE(empty);
  EXPECT_EQ(LogLines::get().count(
                "stream.to is `channel` but no `channel:` was given; nothing will be forwarded"),
            1u);
  EXPECT_EQ(LogLines::get().count("stream.channel resolved to nothing; nothing will be forwarded"),
            1u);
}

}  // namespace
}  // namespace corvane::deferred
