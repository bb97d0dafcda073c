// A WebSocket client's Close that arrives in the same write as its last messages, on the real
// executable: the answers to those messages go out before the server's Close, whatever kind of
// message they answer.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "example_server.hpp"
#include "process_support.hpp"
#include "raw_client.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

// One message of a client, masked with a zero key (so it reads as it is): a text, or a Close
// with the status 1000.
std::string client_frame(std::uint8_t opcode, std::string_view payload) {
  std::string frame(1, static_cast<char>(0x80 | opcode));
  frame += static_cast<char>(0x80 | payload.size());
  frame.append(4, '\0');
  frame += payload;
  return frame;
}
std::string text_frame(std::string_view text) { return client_frame(0x1, text); }
const std::string kClose = client_frame(0x8, std::string_view("\x03\xe8", 2));

// The frames the server sent after its upgrade answer: "text:PAYLOAD" or "close", in order.
std::vector<std::string> server_frames(const std::string& received) {
  std::vector<std::string> frames;
  std::size_t at = received.find("\r\n\r\n");
  if (at == std::string::npos) return frames;
  at += 4;
  while (at + 2 <= received.size()) {
    const auto opcode = static_cast<std::uint8_t>(received[at]) & 0x0f;
    std::uint64_t length = static_cast<std::uint8_t>(received[at + 1]) & 0x7f;
    std::size_t head = 2;
    if (length >= 126) {
      const std::size_t bytes = length == 126 ? 2 : 8;
      if (at + 2 + bytes > received.size()) break;
      length = 0;
      for (std::size_t i = 0; i < bytes; ++i) {
        length = length << 8 | static_cast<std::uint8_t>(received[at + 2 + i]);
      }
      head += bytes;
    }
    if (at + head + length > received.size()) break;
    const std::string payload = received.substr(at + head, length);
    frames.push_back(opcode == 0x8 ? std::string("close") : "text:" + payload);
    at += head + length;
  }
  return frames;
}

TEST(WebSocketClose, AnswersQueuedBeforeTheClientsCloseGoOutBeforeTheServersClose) {
  struct Case {
    const char* label;
    std::vector<std::string> messages;
    std::vector<std::string> answers;  // a piece of each answer, in order
  };
  const Case cases[] = {
      {"an interface frame", {"hello"}, {R"("hello")"}},
      {"three interface frames", {"one", "two", "three"}, {R"("one")", R"("two")", R"("three")"}},
      {"a session message", {R"({"cx_subscribe": ["news"]})"}, {R"({"cx_subscribed":["news"])"}},
  };
  TempDir dir;
  const auto configs = dir.path() / "configs";
  std::filesystem::create_directory(configs);
  dir.write("configs/live.yaml", std::string(kLive));
  ExampleServer server(configs);
  ASSERT_TRUE(server.live()) << server.log();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Client client(server.port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send_text(kLiveUpgrade));
    ASSERT_TRUE(upgraded(client)) << client.received();
    // The messages and the Close in one write: the server reads them all at once.
    std::string write;
    for (const auto& message : c.messages) write += text_frame(message);
    write += kClose;
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.send_text(write));
    EXPECT_TRUE(client.wait_closed(30s)) << client.received();
    std::cout << c.label << ": closed after "
              << (std::chrono::steady_clock::now() - started) / 1ms << " ms\n";
    const auto frames = server_frames(client.received());
    ASSERT_EQ(frames.size(), c.answers.size() + 1) << client.received();
    for (std::size_t i = 0; i < c.answers.size(); ++i) {
      EXPECT_TRUE(frames[i].starts_with("text:")) << frames[i];
      EXPECT_NE(frames[i].find(c.answers[i]), std::string::npos) << frames[i];
    }
    EXPECT_EQ(frames.back(), "close");
  }
}

}  // namespace
}  // namespace corvane::testing
