// Message framing against the listener over a socket: every request below is followed on the same
// connection by a second one, which a server that misread the first one's length would run from
// the body's bytes. Lengths the server cannot be sure of are refused with 400 and the connection
// closed, so nothing of them is ever read as a request.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <string>

#include "test_server.hpp"
#include "support/loopback_connect.hpp"

namespace corvane::http_server::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kYaml = R"(name: shop
interfaces:
  upload:
    method: POST
    actions: []
  orders:
    actions: []
)";

// What the server sent on one connection, and whether it closed it.
struct Exchange {
  std::string received;
  bool closed = false;
};

// Writes `bytes` on a fresh connection and reads until the server closes it or stays silent for
// `quiet`.
Exchange exchange(std::uint16_t port, std::string_view bytes,
                  std::chrono::milliseconds quiet = 1500ms) {
  Exchange out;
  const int fd = corvane::testing::connect_loopback(port);
  if (fd < 0) return out;
  std::string_view left = bytes;
  while (!left.empty()) {
    const auto n = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  char buffer[8192];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
    const auto n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      out.closed = true;
      break;
    }
    out.received.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Status lines ("HTTP/1.x NNN ") in what the server sent.
std::size_t answers_in(const std::string& text) {
  std::size_t n = 0;
  for (auto at = text.find("HTTP/1."); at != std::string::npos; at = text.find("HTTP/1.", at + 1)) {
    const std::string_view line = std::string_view(text).substr(at);
    if (line.size() > 13 && std::isdigit(static_cast<unsigned char>(line[9])) &&
        std::isdigit(static_cast<unsigned char>(line[10])) &&
        std::isdigit(static_cast<unsigned char>(line[11])) && line[12] == ' ') {
      ++n;
    }
  }
  return n;
}

class RequestFraming : public ServerFixture {
 protected:
  void SetUp() override { start({config_from_yaml(kYaml)}); }

  // The head of a POST to /upload with the given field lines, each ended by CRLF.
  static std::string post(std::string_view fields, std::string_view version = "HTTP/1.1") {
    return "POST /upload " + std::string(version) + "\r\nHost: 127.0.0.1\r\n" +
           "Content-Type: application/json\r\n" + std::string(fields) + "\r\n";
  }
};

// The request that follows each case on the same connection.
constexpr std::string_view kNext = "GET /orders HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
constexpr std::string_view kLast =
    "GET /orders HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

// Each case is one request (head and body bytes as sent) and what the server must make of it.
struct Case {
  const char* why;
  std::string request;
  unsigned status;
  std::string body;  // the body the interface sees, for requests that are served
};

TEST_F(RequestFraming, SoundLengthsAreServedAndTheConnectionGoesOn) {
  const Case cases[] = {
      {"declared length", post("Content-Length: 5\r\n") + "[1,2]", 200, "[1,2]"},
      {"chunked", post("Transfer-Encoding: chunked\r\n") + "5\r\n[1,2]\r\n0\r\n\r\n", 200, "[1,2]"},
      {"coding names are case-insensitive",
       post("Transfer-Encoding: CHUNKED\r\n") + "5\r\n[1,2]\r\n0\r\n\r\n", 200, "[1,2]"},
      {"empty list elements are ignored",
       post("Transfer-Encoding: , chunked ,\r\n") + "5\r\n[1,2]\r\n0\r\n\r\n", 200, "[1,2]"},
      {"a folded field line is read as one line",
       post("Transfer-Encoding:\r\n chunked\r\n") + "5\r\n[1,2]\r\n0\r\n\r\n", 200, "[1,2]"},
      {"chunk extensions and trailer fields",
       post("Transfer-Encoding: chunked\r\n") + "2;ext=1\r\n[1\r\n3\r\n,2]\r\n0\r\nX-T: 1\r\n\r\n",
       200, "[1,2]"},
      {"upper-case hex chunk sizes", post("Transfer-Encoding: chunked\r\n") +
                                        "A\r\n[10,2,3,4]\r\n0\r\n\r\n",
       200, "[10,2,3,4]"},
      {"a repeated identical length is one length",
       post("Content-Length: 5\r\nContent-Length: 5\r\n") + "[1,2]", 200, "[1,2]"},
      {"a list of one repeated length", post("Content-Length: 5, 5\r\n") + "[1,2]", 200, "[1,2]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto size_before = stand_in_->requests().size();
    // The second request asks the server to close after it.
    auto got = exchange(port(), c.request + std::string(kLast));
    ASSERT_TRUE(got.received.starts_with("HTTP/1.1 200 ")) << got.received;
    EXPECT_EQ(answers_in(got.received), 2u) << got.received;
    EXPECT_TRUE(got.closed);
    auto runs = stand_in_->requests();
    ASSERT_EQ(runs.size(), size_before + 2);
    EXPECT_EQ(runs[size_before].interface_name, "upload");
    ASSERT_TRUE(runs[size_before].input.body);
    EXPECT_EQ(boost::json::serialize(*runs[size_before].input.body), c.body);
    EXPECT_EQ(runs[size_before + 1].interface_name, "orders");
  }
}

TEST_F(RequestFraming, DoubtfulLengthsAre400AndCloseTheConnection) {
  // The smuggled request inside the body: a server that read the body by another length than the
  // client's would answer it.
  const std::string smuggled = "GET /orders HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string chunked_body = "5\r\nhello\r\n0\r\n\r\n";
  const Case cases[] = {
      // Transfer-Encoding whose list does not end in chunked: the length cannot be known.
      {"chunked not last", post("Transfer-Encoding: chunked, identity\r\n") + chunked_body, 400},
      {"chunked not last, over two lines",
       post("Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n") + chunked_body, 400},
      {"no chunked at all", post("Transfer-Encoding: gzip\r\n") + smuggled, 400},
      {"an empty coding list", post("Transfer-Encoding:\r\n") + smuggled, 400},
      {"chunked with parameters", post("Transfer-Encoding: chunked;q=1\r\n") + chunked_body, 400},
      {"a coding that is no token", post("Transfer-Encoding: g@zip, chunked\r\n") + chunked_body,
       400},
      // Chunked applied twice.
      {"chunked twice in a list", post("Transfer-Encoding: chunked, chunked\r\n") + chunked_body,
       400},
      {"chunked twice over two lines",
       post("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n") + chunked_body, 400},
      // Transfer-Encoding beside Content-Length, in either order and whatever the coding.
      {"coding then length", post("Transfer-Encoding: gzip\r\nContent-Length: 5\r\n") + "hello",
       400},
      {"chunked then length",
       post("Transfer-Encoding: chunked\r\nContent-Length: 3\r\n") + chunked_body, 400},
      {"length then chunked",
       post("Content-Length: 3\r\nTransfer-Encoding: chunked\r\n") + chunked_body, 400},
      // HTTP/1.0 has no transfer codings: a peer of that version framed the body otherwise.
      {"chunked in HTTP/1.0",
       post("Transfer-Encoding: chunked\r\n", "HTTP/1.0") + chunked_body, 400},
      // Content-Length that is no single decimal length.
      {"two different lengths", post("Content-Length: 5\r\nContent-Length: 6\r\n") + "hello!",
       400},
      {"a list of different lengths", post("Content-Length: 5, 6\r\n") + "hello!", 400},
      {"a signed length", post("Content-Length: +5\r\n") + "hello", 400},
      {"a hexadecimal length", post("Content-Length: 0x5\r\n") + "hello", 400},
      {"a length that is no number", post("Content-Length: five\r\n") + "hello", 400},
      {"a length past 64 bits", post("Content-Length: 99999999999999999999\r\n") + "hello", 400},
      // Chunk sizes that are no hexadecimal number.
      {"a chunk size that is no number", post("Transfer-Encoding: chunked\r\n") + "zz\r\n" + smuggled,
       400},
      {"a negative chunk size", post("Transfer-Encoding: chunked\r\n") + "-5\r\nhello\r\n0\r\n\r\n",
       400},
      {"a chunk size with 0x", post("Transfer-Encoding: chunked\r\n") + "0x5\r\nhello\r\n0\r\n\r\n",
       400},
      {"a chunk size past 64 bits",
       post("Transfer-Encoding: chunked\r\n") + "10000000000000005\r\nhello\r\n0\r\n\r\n", 400},
      {"a chunk shorter than its size",
       post("Transfer-Encoding: chunked\r\n") + "3\r\nhello\r\n0\r\n\r\n", 400},
      {"a chunk line ended by a bare LF",
       post("Transfer-Encoding: chunked\r\n") + "5\nhello\r\n0\r\n\r\n", 400},
      // Field lines no recipient may read in two ways.
      {"a blank between the field name and the colon",
       post("Transfer-Encoding : chunked\r\n") + chunked_body, 400},
      {"chunked twice over a folded line (read as one line)",
       post("Transfer-Encoding: chunked,\r\n chunked\r\n") + chunked_body, 400},
      {"a header line ended by a bare CR", post("X-A: 1\rContent-Length: 5\r\n") + "hello", 400},
      {"a header line ended by a bare LF", post("X-A: 1\nContent-Length: 5\r\n") + "hello", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto size_before = stand_in_->requests().size();
    auto got = exchange(port(), c.request + std::string(kNext));
    // "HTTP/1.x 400 ": a request of HTTP/1.0 is answered in its version.
    EXPECT_EQ(got.received.substr(8, 5), " " + std::to_string(c.status) + " ") << got.received;
    if (got.received.starts_with("HTTP/1.1")) {
      EXPECT_NE(got.received.find("Connection: close"), std::string::npos) << got.received;
    }
    EXPECT_EQ(answers_in(got.received), 1u) << got.received;
    EXPECT_TRUE(got.closed);
    EXPECT_EQ(stand_in_->requests().size(), size_before) << "a request ran";
  }
}

// Codings before chunked frame the body soundly, but the server cannot undo them: 501, and the
// connection closes since the body stays unread.
TEST_F(RequestFraming, CodingsBeforeChunkedAre501) {
  auto got = exchange(port(), post("Transfer-Encoding: gzip, chunked\r\n") +
                                  "5\r\nhello\r\n0\r\n\r\n" + std::string(kNext));
  EXPECT_TRUE(got.received.starts_with("HTTP/1.1 501 ")) << got.received;
  EXPECT_TRUE(got.received.ends_with("transfer coding not implemented")) << got.received;
  EXPECT_EQ(answers_in(got.received), 1u);
  EXPECT_TRUE(got.closed);
  EXPECT_TRUE(stand_in_->requests().empty());
}

}  // namespace
}  // namespace corvane::http_server::testing
