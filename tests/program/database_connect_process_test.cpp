// `corvane cli` against database servers that accept a connection and then say nothing: one that
// never greets, and one that takes the client's request for TLS and never answers its handshake.
// Every driver gives up within the time-out of the action that uses the entry, at start-up and
// again when the action connects, and the run ends.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "process_support.hpp"
#include "support/loopback_listener.hpp"

namespace corvane::testing {
namespace {

using Greet = std::function<void(int)>;

// Holds the connection, reading whatever comes, until the client or the test closes it.
void hold(int fd) {
  char buffer[4096];
  while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
  }
}

void send_all(int fd, const std::string& bytes) {
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

void never_greets(int) {}

// MySQL: a greeting that offers TLS; the client's SSLRequest and ClientHello go unanswered.
void mysql_offers_tls(int fd) {
  constexpr std::uint32_t capabilities = 0x000BAA0F;  // protocol 41, TLS, plugin auth
  std::string greeting = "\x0a" + std::string("5.5.5-10.11.0-stalled") + '\0';
  greeting += std::string("\x01\x00\x00\x00", 4) + "abcdefgh" + '\0';
  greeting += {static_cast<char>(capabilities & 0xff), static_cast<char>(capabilities >> 8)};
  greeting += '\x2d';
  greeting += std::string("\x02\x00", 2);
  greeting += {static_cast<char>(capabilities >> 16), static_cast<char>(capabilities >> 24)};
  greeting += '\x15' + std::string(10, '\0') + "ijklmnopqrst" + '\0';
  greeting += std::string("mysql_native_password") + '\0';
  const auto n = greeting.size();
  send_all(fd, std::string{static_cast<char>(n), static_cast<char>(n >> 8),
                           static_cast<char>(n >> 16), '\0'} +
                   greeting);
}

// PostgreSQL: "N" to a GSSENCRequest, "S" to the SSLRequest; the handshake goes unanswered.
void postgres_takes_tls(int fd) {
  for (;;) {
    char request[8];
    if (!read_exactly(fd, request, sizeof request)) return;
    const bool gss = static_cast<unsigned char>(request[7]) == 0x30;  // 80877104
    send_all(fd, gss ? "N" : "S");
    if (!gss) return;
  }
}

// SQL Server: PRELOGIN answered with encryption on; the handshake in PRELOGIN packets goes
// unanswered.
void mssql_takes_tls(int fd) {
  char header[8];
  if (!read_exactly(fd, header, sizeof header)) return;
  std::string body(((static_cast<unsigned char>(header[2]) << 8) |
                    static_cast<unsigned char>(header[3])) - 8, '\0');
  if (!read_exactly(fd, body.data(), body.size())) return;
  const std::string options = {0x00, 0x00, 0x10, 0x00, 0x06, 0x01, 0x00, 0x16, 0x00, 0x01,
                               0x04, 0x00, 0x18, 0x00, 0x01, static_cast<char>(0xFF)};
  const std::string data = {0x0F, 0x00, 0x07, static_cast<char>(0xD0), 0x00, 0x00, 0x01, 0x00,
                            0x00};
  const std::string answer = options + data;
  send_all(fd, std::string{0x04, 0x01, 0x00, static_cast<char>(answer.size() + 8), 0x00, 0x00,
                           0x01, 0x00} +
                   answer);
}

struct Case {
  const char* why;
  const char* driver;
  const char* url;  // {port} stands for the peer's port
  Greet greet;
  const char* failed;  // how the start-up pass's ERROR names the driver's failure
};

// One run of an action with a 2 s time-out against the case's peer: its status, answer, log and
// how long the whole run took.
struct Outcome {
  int status = -1;
  std::string out, err;
  std::chrono::milliseconds took{};
};

Outcome run_against(const Case& c) {
  ThreadedListener peer([&c](int fd) {
    c.greet(fd);
    hold(fd);
  });
  std::string url = c.url;
  url.replace(url.find("{port}"), 6, std::to_string(peer.port()));
  TempDir dir;
  const auto config = dir.write(
      "stalled.yaml", std::string("name: stalled\nglobal:\n  databases:\n    main: {driver: ") +
                          c.driver + ", conn_string: \"" + url + "\"}\n" + R"(interfaces:
  run:
    actions:
      - name: Q
        hide_metrics: true
        database: main
        timeout: 2s
        query: SELECT 1
        document_operation: {database: d, collection: c, operation: find, filter: {}}
)");
  const auto started = std::chrono::steady_clock::now();
  Process run({"cli", "--config", config.string(), "--interface", "run", "--udp-port", "0"},
              dir.path());
  Outcome outcome;
  outcome.status = run.wait(std::chrono::seconds(60));
  outcome.took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  outcome.out = run.out();
  outcome.err = run.err();
  peer.stop();
  return outcome;
}

TEST(CliDatabaseConnects, AServerThatSaysNothingFailsTheActionWithinItsTimeOut) {
  const std::vector<Case> cases = {
      {"MySQL, never greets", "mysql", "mysql://u:p@127.0.0.1:{port}/db", never_greets,
       "mysql connect failed: "},
      {"MySQL, TLS never answered", "mysql",
       "mysql://u:p@127.0.0.1:{port}/db?require_ssl=true&verify_ca=false", mysql_offers_tls,
       "mysql connect failed: "},
      {"PostgreSQL, never greets", "postgres",
       "postgres://u:p@127.0.0.1:{port}/db?sslmode=disable", never_greets,
       "postgres connect failed: "},
      {"PostgreSQL, TLS never answered", "postgres",
       "postgres://u:p@127.0.0.1:{port}/db?sslmode=require", postgres_takes_tls,
       "postgres connect failed: "},
      {"SQL Server, never greets", "mssql", "mssql://u:p@127.0.0.1:{port}/db", never_greets,
       "mssql connect failed: "},
      {"SQL Server, TLS never answered", "mssql",
       "mssql://u:p@127.0.0.1:{port}/db?encrypt=yes&trust_cert=true", mssql_takes_tls,
       "mssql connect failed: "},
      {"MongoDB, never greets", "mongodb", "mongodb://u:p@127.0.0.1:{port}/db", never_greets,
       "MongoDB connection failed: "},
      {"MongoDB, TLS never answered", "mongodb",
       "mongodb://u:p@127.0.0.1:{port}/db?tls=true&tlsAllowInvalidCertificates=true", never_greets,
       "MongoDB connection failed: "},
  };
  // The cases wait side by side: each is mostly a wait.
  std::vector<std::future<Outcome>> runs;
  for (const auto& c : cases) runs.push_back(std::async(std::launch::async, run_against, c));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const Outcome o = runs[i].get();
    std::cout << c.why << ": the run took " << o.took.count() << " ms\n";
    EXPECT_EQ(o.status, 1) << c.why << "\n" << o.out << o.err;
    // The action fails at its time-out, or once its own connect has failed within it.
    const bool timed_out =
        o.out.find(R"("error":"action timeout after 2s  deadline has elapsed")") !=
        std::string::npos;
    const bool not_connected =
        o.out.find(R"("errors":["unable to establish DB connection for: main"])") !=
        std::string::npos;
    EXPECT_TRUE(timed_out || not_connected) << c.why << "\n" << o.out;
    EXPECT_NE(o.err.find(std::string(R"("message":"DB connection failed at startup")")),
              std::string::npos)
        << c.why << "\n" << o.err;
    EXPECT_NE(o.err.find(std::string(R"("error":")") + c.failed), std::string::npos)
        << c.why << "\n" << o.err;
    // The start-up pass and the action's own connect each wait the 2 s: a generous margin above.
    EXPECT_LT(o.took, std::chrono::seconds(10)) << c.why;
  }
}

}  // namespace
}  // namespace corvane::testing
