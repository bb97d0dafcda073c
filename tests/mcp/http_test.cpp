// The MCP endpoint on the self-hosted server: the router's seam (methods, the server segment, body
// checks, the client address), the JSON-RPC replies over HTTP and the idle event stream of GET with
// its bound and its release when the client goes.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "http_server/test_server.hpp"
#include "mcp/http.hpp"
#include "mcp_support.hpp"

namespace corvane::mcp {
namespace {

using http_server::testing::send;
using http_server::testing::ServerFixture;

// Drives a running test server over loopback, with an MCP handler plugged into its options. The
// fixture keeps a shared pointer to the stream registry it hands to the handler, so a test can
// compare what a client sees with the number of places taken. One-shot requests go through the
// fixture library's send, while a stream that never ends by itself needs the raw socket client.
// Stream counts change on the server's side of the connection, so tests poll for them after
// opening or closing a client.
constexpr const char* kConfig = R"(name: tools
mcp_servers:
  main: {default: true, title: Main}
interfaces:
  echo:
    mcp: {enabled: true}
    actions: []
)";

// A raw connection that reads what arrives within a time limit.
class RawClient {
 public:
  // Connects at once. A failed connect is recorded with EXPECT because ASSERT returns from the
  // function and cannot be used in a constructor.
  explicit RawClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // 100,000 microseconds, so a recv on a quiet stream gives up after 100 ms. Without it recv
    // would block and read_until could not look at its deadline.
    timeval limit{0, 100'000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~RawClient() { close(); }
  void close() {
    // Resetting the descriptor makes a second call harmless: a test may close early and the
    // destructor then does nothing, instead of closing a number the process may have reused.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // MSG_NOSIGNAL turns a write to a closed peer into an error return; the default SIGPIPE would
  // end the whole test process.
  void write(const std::string& text) { ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL); }
  // Everything received until `needle` shows up or the time is over.
  std::string read_until(std::string_view needle, std::chrono::milliseconds within) {
    auto until = std::chrono::steady_clock::now() + within;
    // The buffer is kept between calls, so a needle that arrived earlier returns without reading.
    // The deadline is checked between receives, so a call can run over by about one receive
    // timeout.
    while (received_.find(needle) == std::string::npos &&
           std::chrono::steady_clock::now() < until) {
      char buffer[1024];
      auto n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n > 0) received_.append(buffer, static_cast<std::size_t>(n));
      // Zero means the peer closed its side. A negative result, such as the timeout, goes round
      // the loop again.
      if (n == 0) break;
    }
    return received_;
  }

 private:
  int fd_ = -1;
  std::string received_;
};

class McpEndpoint : public ServerFixture {
 protected:
  void SetUp() override {
    // Two places: the stream test fills both and expects the third GET to be refused.
    streams_ = std::make_shared<EventStreams>(2, std::chrono::milliseconds(50));
    start({http_server::testing::config_from_yaml(kConfig)}, [this](http_server::ServerOptions& o) {
      McpNode node{o.configs, o.runner};
      o.mcp = make_mcp_handler(std::move(node), streams_);
      // Small enough that the 300-byte bodies below exceed it, while the other requests fit.
      o.limits->max_body = 256;
    });
  }
  bool wait_for_open(std::size_t count) {
    // Up to 200 sleeps of 10 ms, about two seconds, then one last reading decides the result.
    for (int i = 0; i < 200 && streams_->open() != count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return streams_->open() == count;
  }
  std::shared_ptr<EventStreams> streams_;
};

TEST_F(McpEndpoint, PostsAreAnsweredWithJsonRpcOrAccepted) {
  auto empty = send(port(), "POST", "/mcp");
  // A JSON-RPC error is still HTTP 200; the failure shows only in the body, with a null id since
  // none could be read.
  EXPECT_EQ(empty.status, 200u);
  EXPECT_EQ(empty.header("content-type"), "application/json");
  EXPECT_EQ(empty.body, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,)"
                        R"("message":"EOF while parsing a value at line 1 column 0"}})");
  // Having no id makes this a notification, which gets 202 without body or content type.
  auto note =
      send(port(), "POST", "/mcp", {}, R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(note.status, 202u);
  EXPECT_EQ(note.body, "");
  EXPECT_EQ(note.header("content-type"), "<absent>");
  // The server segment is percent-decoded before it is looked up.
  EXPECT_EQ(
      send(port(), "POST", "/mcp/n%6Fsuch", {}, R"({"id":1,"method":"ping"})").body,
      R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"unknown MCP server 'nosuch'"}})");
  EXPECT_EQ(send(port(), "POST", "/mcp/main", {}, R"({"id":1,"method":"ping"})").body,
            R"({"jsonrpc":"2.0","id":1,"result":{}})");

  // The bearer token reaches the run as corvane-jwt, without its scheme, and is the only header in
  // the run's input.
  auto call = send(port(), "POST", "/mcp", {{"Authorization", "Bearer t0k"}},
                   R"({"id":2,"method":"tools/call","params":{"name":"echo"}})");
  EXPECT_EQ(call.status, 200u);
  auto run = stand_in_->last();
  // ASSERT, because the lines below dereference the recorded run.
  ASSERT_TRUE(run);
  EXPECT_EQ(run->input.headers, testing::parse(R"({"corvane-jwt":"t0k"})"));
  ASSERT_TRUE(run->input.ip);
  EXPECT_EQ(run->input.ip->socket, "127.0.0.1");
  EXPECT_EQ(run->input.ip->client, "127.0.0.1");
}

TEST_F(McpEndpoint, RefusalsOfTheFramework) {
  struct Case {
    const char* method;
    const char* target;
    std::string body;
    bool chunked;
    unsigned status;
  };
  // The byte 0xFF is never valid UTF-8, so it is refused with 400 both in the body and,
  // percent-encoded, in the server segment. The oversized body is sent with and without chunking,
  // since a chunked request announces no total length.
  const Case cases[] = {
      {"PUT", "/mcp", "{}", false, 405},
      {"DELETE", "/mcp/main", "", false, 405},
      {"POST", "/mcp", "{\"id\":1,\"method\":\"\xff\"}", false, 400},
      {"POST", "/mcp/%FF", "{}", false, 400},
      {"POST", "/mcp", std::string(300, ' '), false, 413},
      {"POST", "/mcp", std::string(300, ' '), true, 413},
  };
  for (const auto& c : cases) {
    auto reply = send(port(), c.method, c.target, {}, c.body, c.chunked);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
  }
}

TEST_F(McpEndpoint, GetWithoutEventStreamAcceptIs405) {
  // The mixed-case value is refused too: the media type is matched case-sensitively.
  for (const http_server::HeaderList& headers :
       {http_server::HeaderList{}, http_server::HeaderList{{"accept", "application/json"}},
        http_server::HeaderList{{"accept", "Text/Event-Stream"}}}) {
    auto reply = send(port(), "GET", "/mcp", headers);
    EXPECT_EQ(reply.status, 405u);
    EXPECT_EQ(reply.body, "");
  }
  // A refused GET must not keep a place.
  EXPECT_EQ(streams_->open(), 0u);
}

TEST_F(McpEndpoint, IdleStreamSendsKeepAlivesUntilTheClientGoes) {
  RawClient client(port());
  client.write(
      "GET /mcp/main HTTP/1.1\r\nHost: x\r\nAccept: application/json, text/event-stream\r\n\r\n");
  // Headers, then the comment as one chunk ("e", 14 bytes), again and again.
  auto seen =
      client.read_until(": keep-alive\n\n\r\ne\r\n: keep-alive\n\n", std::chrono::seconds(5));
  EXPECT_TRUE(seen.starts_with("HTTP/1.1 200 OK\r\n")) << seen;
  EXPECT_NE(seen.find("content-type: text/event-stream\r\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("cache-control: no-cache\r\n"), std::string::npos);
  EXPECT_NE(seen.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  // The blank line directly before the first chunk shows that nothing precedes the first
  // keep-alive.
  EXPECT_NE(seen.find("\r\n\r\ne\r\n: keep-alive\n\n\r\ne\r\n: keep-alive\n\n"), std::string::npos)
      << seen;
  EXPECT_EQ(streams_->open(), 1u);

  // Beyond the bound: 503. A HEAD answer takes a place only while it is being written.
  RawClient second(port());
  second.write("GET /mcp HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\n\r\n");
  second.read_until("\r\n\r\n", std::chrono::seconds(5));
  // Both places must be taken before the next GET, or it would be given a stream that does not
  // end.
  ASSERT_TRUE(wait_for_open(2));
  auto refused = send(port(), "GET", "/mcp", {{"accept", "text/event-stream"}});
  EXPECT_EQ(refused.status, 503u);
  EXPECT_EQ(refused.body, "too many open MCP event streams");

  // The client going releases its place (and its timer) without waiting for a write to fail.
  client.close();
  second.close();
  EXPECT_TRUE(wait_for_open(0));
  auto head = send(port(), "HEAD", "/mcp", {{"accept", "text/event-stream"}});
  EXPECT_EQ(head.status, 200u);
  EXPECT_TRUE(wait_for_open(0));
}

}  // namespace
}  // namespace corvane::mcp
