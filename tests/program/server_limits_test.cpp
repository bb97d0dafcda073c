// The server's connection limits against hostile and careless clients, on the real executable:
// oversized bodies answered without being kept, slow and idle connections closed by the
// time-outs, the connection cap and a process out of descriptors, and a restart on the same port.
// Limits and time-outs are made small through the settings so that the tests stay short.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/descriptors.hpp"
#include "descriptor_limits.hpp"
#include "log_events.hpp"
#include "owner_shares.hpp"
#include "process_support.hpp"
#include "raw_client.hpp"
#include "support/client_cases.hpp"
#include "support/own_network.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

// Each worker thread holds three descriptors (its reactor): the tests that count descriptors run
// four workers, so that their budget does not depend on the machine's processor count.
const std::pair<std::string, std::string> kFourWorkers{"CORVANE_WORKER_THREADS", "4"};

// A server of its own for a probe, which runs outside the tests' fixture: the API on a free port,
// and the metrics on another with `with_metrics`.
struct ProbeServer {
  explicit ProbeServer(const std::vector<std::pair<std::string, std::string>>& env,
                       bool with_metrics = false) {
    const auto configs = dir.path() / "configs";
    std::filesystem::create_directory(configs);
    std::ofstream(configs / "served.yaml") << kServed;
    if (with_metrics) metrics = free_server_port();
    server = std::make_unique<Process>(
        std::vector<std::string>{"server", "--config-dir", configs.string(), "--address",
                                 "127.0.0.1", "--port", std::to_string(port), "--metrics-address",
                                 with_metrics ? "127.0.0.1:" + std::to_string(metrics) : "off"},
        dir.path(), env);
  }

  TempDir dir;
  const int port = free_server_port();
  int metrics = 0;
  std::unique_ptr<Process> server;
};

class ServerLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    configs_ = dir_.path() / "configs";
    std::filesystem::create_directory(configs_);
    std::ofstream(configs_ / "served.yaml") << kServed;
    PortHolder free_port;
    port_ = free_port.port();
  }

  // On `address`: "::" takes IPv6 clients, of a network namespace of the test's own, and IPv4 ones.
  std::unique_ptr<Process> start(std::vector<std::pair<std::string, std::string>> env,
                                 std::function<void()> in_child = {},
                                 const std::string& address = "127.0.0.1") {
    mqtt_port_ = use_free_mqtt_ports(env);
    auto server = std::make_unique<Process>(
        std::vector<std::string>{"server", "--config-dir", configs_.string(), "--address",
                                 address, "--port", std::to_string(port_),
                                 "--metrics-address", "off"},
        dir_.path(), env, in_child);
    EXPECT_TRUE(wait_until_live(*server, port_)) << server->err();
    return server;
  }

  // Where the out-of-descriptors tests take every descriptor from: a server of `env` started
  // once at a limit of `soft` says what it holds once it is up, and the descriptors from that
  // many and the least the node serves with (and two to spare) on are taken, so that the server
  // starts with its least and its listeners, their spare and its first clients take the rest.
  int free_below(std::vector<std::pair<std::string, std::string>> env, rlim_t soft) {
    auto probe = start(std::move(env), child_descriptor_limit(soft));
    const long held = logged_budget(probe->err(), "held");
    EXPECT_GT(held, 0) << probe->err();
    return static_cast<int>(held) + static_cast<int>(core::least_usable_descriptors()) + 2;
  }

  TempDir dir_;
  std::filesystem::path configs_;
  int port_ = 0;
  int mqtt_port_ = 0;  // the MQTT 3.1.1 listener's
};

// With the default limit of 16 MiB, a 128 MiB body is answered 413 whether its length is declared
// or it comes chunked, and the server's peak memory grows by far less than the body (a chunked
// body is kept up to the limit, in a text that grows by doubling).
TEST_F(ServerLimits, BodiesPastTheLimitAre413WithoutBeingKept) {
  auto server = start({});
  ASSERT_EQ(http_request(port_, "GET", "/greet").status, 200);
  const long peak_before = status_kb(server->pid(), "VmHWM");

  const std::string mib(1 << 20, 'x');
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "sized");
    Client client(port_);
    ASSERT_TRUE(client.connected());
    std::string head = "POST /greet HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n";
    head += chunked ? "Transfer-Encoding: chunked\r\n\r\n" : "Content-Length: 134217728\r\n\r\n";
    client.send_text(head);
    for (int i = 0; i < 128; ++i) {
      if (!client.send_text(chunked ? "100000\r\n" + mib + "\r\n" : mib)) break;
    }
    if (chunked) client.send_text("0\r\n\r\n");
    ASSERT_TRUE(client.wait_closed(30s));
    EXPECT_TRUE(client.received().starts_with("HTTP/1.1 413 ")) << client.received().substr(0, 200);
    EXPECT_TRUE(client.received().ends_with("\r\n\r\nlength limit exceeded"));
  }
  const long growth_kb = status_kb(server->pid(), "VmHWM") - peak_before;
  EXPECT_LT(growth_kb, 64 * 1024) << "peak memory grew by " << growth_kb << " kB";
}

// Two requests whose bodies a front proxy and this server could frame differently: each carries a
// second request in its body. Both are refused with 400 and the connection closed, so the
// smuggled request never runs.
TEST_F(ServerLimits, SmugglingRequestsAre400AndClosed) {
  auto server = start({});
  const std::string smuggled = "GET /greet HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string requests[] = {
      // No length at all once chunked is not last: the body would be empty.
      "POST /greet HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked, identity\r\n\r\n" +
          smuggled,
      // A coding beside a length: a peer that reads the coding sees another body.
      "POST /greet HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip\r\n"
      "Content-Length: " + std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled,
  };
  for (const auto& request : requests) {
    Client client(port_);
    ASSERT_TRUE(client.send_text(request));
    ASSERT_TRUE(client.wait_closed(10s));
    EXPECT_TRUE(client.received().starts_with("HTTP/1.1 400 ")) << client.received();
    EXPECT_EQ(count_of(client.received(), "HTTP/1.1 "), 1u) << client.received();
  }
  EXPECT_EQ(http_request(port_, "GET", "/greet").status, 200);
}

// RFC 9112 section 3.2: an HTTP/1.1 request without Host, and any request with two, is answered 400
// and its connection closed, so the request pipelined after it never runs; an HTTP/1.0 request
// may leave the host out, and an empty Host names no authority but is one.
TEST_F(ServerLimits, RequestsWithoutOneHostAre400AndClosed) {
  auto server = start({});
  const std::string next = "GET /greet HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  struct Case {
    std::string head;
    bool refused;
  };
  const Case cases[] = {
      {"GET /greet HTTP/1.1\r\n\r\n", true},
      {"GET /greet HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: 127.0.0.1\r\n\r\n", true},
      {"GET /greet HTTP/1.1\r\nHost: 127.0.0.1\r\nhost: elsewhere\r\n\r\n", true},
      {"GET /greet HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", true},
      {"GET /greet HTTP/1.0\r\n\r\n", false},
      {"GET /greet HTTP/1.1\r\nHost:\r\nConnection: close\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    Client client(port_);
    ASSERT_TRUE(client.send_text(c.head + (c.refused ? next : "")));
    ASSERT_TRUE(client.wait_closed(10s));
    if (c.refused) {
      EXPECT_EQ(client.received().substr(8, 5), " 400 ") << client.received();
      EXPECT_NE(client.received().find("Host header"), std::string::npos) << client.received();
      EXPECT_EQ(count_of(client.received(), "HTTP/1."), 1u) << client.received();
    } else {
      EXPECT_NE(client.received().find(" 200 OK\r\n"), std::string::npos) << client.received();
    }
  }
}

// A Host value that is no authority (RFC 9110 section 7.2: a host and an optional port, no user
// information) is answered 400 and the connection closed, as a missing one is; literal, named and
// numbered hosts of every form RFC 3986 allows are served.
TEST_F(ServerLimits, InvalidHostValuesAre400AndClosed) {
  auto server = start({});
  const std::string next = "GET /greet HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string refused[] = {
      "a, b", "a,b", "user@a", "a/b", "a b", "caf\xc3\xa9.example", "a:xyz", "a:99999", "a:65536",
      "[::1", "[::1]x", "[::1]:x", "[zz::1]", "[v1]", "a:1:2", "a%2", "a%zz", "a?b", "a#b",
      // A folded value reads as its lines joined by a blank.
      "a\r\n b",
  };
  for (const auto& host : refused) {
    SCOPED_TRACE(host);
    Client client(port_);
    ASSERT_TRUE(client.send_text("GET /greet HTTP/1.1\r\nHost: " + host + "\r\n\r\n" + next));
    ASSERT_TRUE(client.wait_closed(10s));
    EXPECT_TRUE(client.received().starts_with("HTTP/1.1 400 ")) << client.received();
    // The folded value may be refused by the parser itself, before the Host is read.
    if (host.find('\n') == std::string::npos) {
      EXPECT_TRUE(client.received().ends_with("malformed request: invalid Host header"))
          << client.received();
    }
    EXPECT_EQ(count_of(client.received(), "HTTP/1.1 "), 1u) << client.received();
  }
  const std::string served[] = {
      "example.com", "example.com:8080", "127.0.0.1:4111", "a:", "a:065535", "[::1]",
      "[::1]:4111",  "[::1]:", "[v7.x:y]",         "ex%41mple.com",  "a-b_c~d!$&'()*+;=",
  };
  for (const auto& host : served) {
    SCOPED_TRACE(host);
    Client client(port_);
    ASSERT_TRUE(client.send_text("GET /greet HTTP/1.1\r\nHost: " + host +
                                 "\r\nConnection: close\r\n\r\n"));
    ASSERT_TRUE(client.wait_closed(10s));
    EXPECT_TRUE(client.received().starts_with("HTTP/1.1 200 ")) << client.received();
  }
}

// Each request of a kept-alive connection is judged by its own Host: one naming the host the one
// before it named, another valid host (a long one too), or that first host again is served, and a
// Host that is no authority after them is still answered 400 and closes the connection.
TEST_F(ServerLimits, EachRequestOfAConnectionIsJudgedByItsOwnHost) {
  auto server = start({});
  const std::string long_name(300, 'a');
  struct Case {
    std::vector<std::string> hosts;  // served, but the last
  };
  const Case cases[] = {
      {{"127.0.0.1", "127.0.0.1", "example.com:8080", "127.0.0.1", "a:99999"}},
      {{long_name, long_name, "127.0.0.1", long_name + ":x"}},
      {{"127.0.0.1", long_name, "127.0.0.1:x"}},
  };
  for (const auto& c : cases) {
    std::string requests;
    for (const auto& host : c.hosts) {
      requests += "GET /greet HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
    }
    SCOPED_TRACE(requests.substr(0, 400));
    Client client(port_);
    ASSERT_TRUE(client.send_text(requests + std::string(kGreet)));
    ASSERT_TRUE(client.wait_closed(10s));
    EXPECT_EQ(count_of(client.received(), "HTTP/1.1 200 "), c.hosts.size() - 1)
        << client.received();
    EXPECT_EQ(count_of(client.received(), "HTTP/1.1 "), c.hosts.size()) << client.received();
    EXPECT_TRUE(client.received().ends_with("malformed request: invalid Host header"))
        << client.received();
  }
}

// Whether a connection stays after its answer, as the request's version and Connection field say:
// an HTTP/1.1 request keeps it unless it names "close", an HTTP/1.0 one only when it names
// "keep-alive", in any case and among other tokens.
TEST_F(ServerLimits, TheConnectionFieldDecidesWhetherTheConnectionStays) {
  auto server = start({});
  struct Case {
    std::string head;
    bool stays;
  };
  const Case cases[] = {
      {"GET /greet HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", true},
      {"GET /greet HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n", true},
      {"GET /greet HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", false},
      {"GET /greet HTTP/1.1\r\nConnection: te, CLOSE\r\nHost: 127.0.0.1\r\n\r\n", false},
      {"GET /greet HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", false},
      {"GET /greet HTTP/1.0\r\n\r\n", false},
      {"GET /greet HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", true},
      {"GET /greet HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    Client client(port_);
    ASSERT_TRUE(client.send_text(c.head + std::string(kGreetAndClose)));
    ASSERT_TRUE(client.wait_closed(10s));
    EXPECT_EQ(count_of(client.received(), " 200 OK\r\n"), c.stays ? 2u : 1u) << client.received();
  }
}

// An answer header too long for any head (a value over 65,533 bytes, which HTTP/1.1 and 1.0
// answers alike cannot carry) gives the client a 500 and the log an error naming the header; the
// same answer with a long header that fits is sent whole.
TEST_F(ServerLimits, AnAnswerHeaderTooLongIsA500ThatIsLogged) {
  std::ofstream(configs_ / "headers.yaml")
      << "name: headers\ninterfaces:\n"
         "  fits:\n    method: GET\n    route: /fits\n    actions:\n"
         "      - name: Hello\n        hide_metrics: true\n        json_output: 1\n"
         "        response_on_success:\n          headers: {x-long: " << std::string(65'000, 'y')
      << "}\n"
         "  over:\n    method: GET\n    route: /over\n    actions:\n"
         "      - name: Hello\n        hide_metrics: true\n        json_output: 1\n"
         "        response_on_success:\n          headers: {x-long: " << std::string(70'000, 'y')
      << "}\n";
  auto server = start({});
  for (const std::string version : {"1.1", "1.0"}) {
    SCOPED_TRACE(version);
    Client fits(port_);
    ASSERT_TRUE(fits.send_text("GET /fits HTTP/" + version +
                               "\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    ASSERT_TRUE(fits.wait_closed(10s));
    EXPECT_TRUE(fits.received().starts_with("HTTP/" + version + " 200 "))
        << fits.received().substr(0, 200);
    EXPECT_NE(fits.received().find("x-long: " + std::string(65'000, 'y') + "\r\n"),
              std::string::npos);

    Client over(port_);
    ASSERT_TRUE(over.send_text("GET /over HTTP/" + version +
                               "\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    ASSERT_TRUE(over.wait_closed(10s));
    EXPECT_TRUE(over.received().starts_with("HTTP/" + version + " 500 ")) << over.received();
    EXPECT_TRUE(over.received().ends_with("\r\n\r\ninternal error")) << over.received();
  }
  EXPECT_EQ(count_of(server->err(), "answer header too long to send; answered 500"), 2u)
      << server->err();
  EXPECT_NE(server->err().find(R"("header":"x-long")"), std::string::npos) << server->err();
  EXPECT_EQ(http_request(port_, "GET", "/greet").status, 200);
}

// A chunked request whose framing never ends: a chunk-size line with an endless extension, or an
// endless trailer section after the last chunk (one endless field, or fields without an end). The
// parser takes such a line only once it is whole, so the server holds no more of it than the
// header bound: four connections sending one each for 10 s side by side are answered 400 or 431
// and closed, another client's GETs are answered meanwhile, and the server's peak memory grows by
// less than 100 MB (it grew by a gigabyte in 5 s when the read buffer kept all of it).
TEST_F(ServerLimits, EndlessChunkLinesAndTrailersAreRefusedAndClosed) {
  auto server = start(freed_memory_returned_at_once());
  ASSERT_EQ(http_request(port_, "GET", "/greet").status, 200);
  const long peak_before = status_kb(server->pid(), "VmHWM");
  struct Case {
    const char* name;
    std::string start;
    std::string endless;
    std::string status;
    std::string text;
  };
  std::string fields;
  while (fields.size() < 65'536) fields += "X-Trailer: v\r\n";
  const std::string line(65'536, 'v');
  const Case cases[] = {
      {"a chunk's extension", "5;name=", line, "400", "malformed request: chunk line too long"},
      {"the last chunk's extension", "5\r\nhello\r\n0;name=", line, "400",
       "malformed request: chunk line too long"},
      {"a trailer field", "5\r\nhello\r\n0\r\nX-Trailer: ", line, "431",
       "request header fields too large"},
      {"trailer fields", "5\r\nhello\r\n0\r\n", fields, "431", "request header fields too large"},
  };
  const std::string head = "POST /take HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n"
                           "Transfer-Encoding: chunked\r\n\r\n";
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<std::thread> senders;
  std::atomic<std::size_t> sending{std::size(cases)};
  for (const auto& c : cases) {
    clients.push_back(std::make_unique<Client>(port_));
    EXPECT_TRUE(clients.back()->send_text(head + c.start));
    senders.emplace_back([&client = *clients.back(), &c, &sending] {
      client.keep_sending(c.endless, 10s);
      --sending;
    });
  }
  std::size_t greeted = 0;
  for (; sending > 0; std::this_thread::sleep_for(100ms)) {
    EXPECT_EQ(http_request(port_, "GET", "/greet").status, 200);
    ++greeted;
  }
  for (auto& t : senders) t.join();
  EXPECT_GT(greeted, 0u);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    Client& client = *clients[i];
    ASSERT_TRUE(client.wait_closed(10s));
    EXPECT_TRUE(client.received().starts_with("HTTP/1.1 " + cases[i].status + " "))
        << client.received().substr(0, 200);
    EXPECT_TRUE(client.received().ends_with("\r\n\r\n" + cases[i].text)) << client.received();
  }
  const long growth_kb = status_kb(server->pid(), "VmHWM") - peak_before;
  EXPECT_LT(growth_kb, 100 * 1024) << "peak memory grew by " << growth_kb << " kB";
}

// The refusals that end a connection with its request unread, each with the start of a request
// that draws it; what the client sends after it is read and dropped.
struct EndingRefusal {
  const char* name;
  std::string start;
  std::string status;
  std::string text;
};

const EndingRefusal kEndingRefusals[] = {
    {"a header block past its bound", "GET /greet HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Long: ", "431",
     "request header fields too large"},
    {"a malformed head", "GET /greet HTTP/1.1\r\nHost: 127.0.0.1\r\nno colon\r\n\r\n", "400",
     "malformed request"},
    {"an endless chunk line",
     "POST /take HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n"
     "Transfer-Encoding: chunked\r\n\r\n5;name=",
     "400", "malformed request: chunk line too long"},
    {"a declared length past the body limit",
     "POST /take HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n"
     "Content-Length: 1000000000000\r\n\r\n",
     "413", "length limit exceeded"},
};

// Threads that are told to stop and joined on every way out of a test.
struct StoppedThreads {
  ~StoppedThreads() {
    stop.store(true);
    for (auto& thread : threads) thread.join();
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
};

// After an answer that ends the connection with its request unread, the server reads and drops
// what the client still sends while it sends. With a body time-out of 8 s (the bound of a drain),
// clients that have drawn each refusal with a mebibyte and go on sending, without a pause or a byte
// every 200 ms, reading nothing, are still read at 5.5 s, and are closed at the bound; one that
// pauses for 3 s is closed in the pause, so its next bytes are refused. Each finds the whole
// answer when it reads.
TEST_F(ServerLimits, AnEndedConnectionIsReadUntilItsClientPausesOrTheBound) {
  auto server = start({{"CORVANE__HTTP_BODY_TIMEOUT_MS", "8000"}});
  enum class Sending { without_a_pause, a_byte_at_a_time, pausing };
  struct Run {
    const EndingRefusal* refusal;
    Sending sending;
    std::unique_ptr<Client> client;
    std::atomic<bool> refused{false};
  };
  std::vector<std::unique_ptr<Run>> runs;
  for (const auto& refusal : kEndingRefusals) {
    for (auto sending : {Sending::without_a_pause, Sending::a_byte_at_a_time, Sending::pausing}) {
      runs.push_back(std::make_unique<Run>(&refusal, sending, std::make_unique<Client>(port_)));
      ASSERT_TRUE(runs.back()->client->connected());
    }
  }
  const std::string mib(1 << 20, 'v');
  const auto started = std::chrono::steady_clock::now();
  {
    StoppedThreads senders;
    for (auto& run : runs) {
      senders.threads.emplace_back([&mib, &stop = senders.stop, &run = *run] {
        Client& client = *run.client;
        if (!client.send_text(run.refusal->start) || !client.send_text(mib)) {
          run.refused = true;
          return;
        }
        // Sixty seconds only end the sending: the server is to close long before.
        if (run.sending == Sending::without_a_pause) {
          client.send_until_refused(mib, 60s);
          run.refused = true;
          return;
        }
        if (run.sending == Sending::pausing) std::this_thread::sleep_for(3s);
        run.refused = client.trickle_until_refused(200ms, stop);
      });
    }
    std::this_thread::sleep_until(started + 5500ms);
    for (const auto& run : runs) {
      SCOPED_TRACE(std::string(run->refusal->name) + ", sending " +
                   std::to_string(static_cast<int>(run->sending)));
      EXPECT_EQ(run->refused.load(), run->sending == Sending::pausing);
    }
    // Forty seconds only end the wait.
    const auto all_refused = [&] {
      return std::all_of(runs.begin(), runs.end(),
                         [](const auto& run) { return run->refused.load(); });
    };
    while (std::chrono::steady_clock::now() < started + 40s && !all_refused()) {
      std::this_thread::sleep_for(50ms);
    }
  }
  for (const auto& run : runs) {
    SCOPED_TRACE(std::string(run->refusal->name) + ", sending " +
                 std::to_string(static_cast<int>(run->sending)));
    EXPECT_TRUE(run->refused.load()) << "still read after 40 s";
    ASSERT_TRUE(run->client->wait_closed(10s));
    const std::string& received = run->client->received();
    EXPECT_TRUE(received.starts_with("HTTP/1.1 " + run->refusal->status + " "))
        << received.substr(0, 200);
    EXPECT_TRUE(received.ends_with("\r\n\r\n" + run->refusal->text)) << received;
  }
  EXPECT_EQ(http_request(port_, "GET", "/greet").status, 200);
}

// A client uploading 300 MB past the body limit of 16 MiB as fast as it can, reading nothing until
// it has sent the whole body (as curl does), gets its 413 every time: the server reads on while the
// body comes, so no send is refused and no reset takes the answer with it. The runs alternate
// between a declared length, answered at the head, and a chunked body, answered once 16 MiB of it
// have come.
TEST_F(ServerLimits, AnUploadPastTheBodyLimitGetsIts413EveryTime) {
  auto server = start({});
  const std::string mib(1 << 20, 'u');
  const std::string chunk = "100000\r\n" + mib + "\r\n";
  constexpr int kRuns = 20;
  int answered = 0;
  for (int run = 0; run < kRuns; ++run) {
    const bool chunked = run % 2 == 1;
    SCOPED_TRACE("run " + std::to_string(run) + (chunked ? ", chunked" : ", declared length"));
    Client client(port_);
    ASSERT_TRUE(client.connected());
    bool sent = client.send_text(
        std::string("POST /take HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n") +
        (chunked ? "Transfer-Encoding: chunked\r\n\r\n" : "Content-Length: 314572800\r\n\r\n"));
    for (int i = 0; sent && i < 300; ++i) sent = client.send_text(chunked ? chunk : mib);
    if (sent && chunked) sent = client.send_text("0\r\n\r\n");
    EXPECT_TRUE(sent) << "the server refused the rest of the body";
    client.end_sending();
    EXPECT_TRUE(client.wait_closed(30s));
    const std::string& received = client.received();
    const bool refused = received.starts_with("HTTP/1.1 413 ") &&
                         received.ends_with("\r\n\r\nlength limit exceeded");
    EXPECT_TRUE(refused) << received.substr(0, 200);
    if (sent && refused) ++answered;
  }
  std::cout << answered << " of " << kRuns << " uploads got their 413\n";
  EXPECT_EQ(answered, kRuns);
}

// A client of `from` refused 413 by its head, its drain begun, that goes on sending a byte every
// 200 ms on a thread of `tricklers` until refused (`refused` then set) or stopped.
std::unique_ptr<Client> trickling_after_413(int port, const char* from, std::atomic<bool>& refused,
                                            StoppedThreads& tricklers) {
  auto client = std::make_unique<Client>(port, from);
  EXPECT_TRUE(client->connected() && client->send_text(kEndingRefusals[3].start));
  // Its drain has begun once the server has ended its side after the answer.
  EXPECT_TRUE(client->wait_closed(10s));
  EXPECT_TRUE(client->received().starts_with("HTTP/1.1 413 ")) << client->received();
  tricklers.threads.emplace_back([&client = *client, &refused, &stop = tricklers.stop] {
    refused = client.trickle_until_refused(200ms, stop);
  });
  return client;
}

// Waits (thirty seconds only end the wait) until every flag of `flags` is set; whether they are.
bool all_set(const std::atomic<bool>* flags, std::size_t count) {
  const auto set = [&] {
    return std::all_of(flags, flags + count, [](const auto& flag) { return flag.load(); });
  };
  for (auto until = std::chrono::steady_clock::now() + 30s;
       !set() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
  }
  return set();
}

// The connections that drain are bounded for the node by a quarter of the connection cap: at a
// cap of 16, ten clients of one address each refused 413 after the other that go on sending a byte
// every 200 ms leave four draining, the four newest; the six oldest are closed long before the
// bound of a drain (the body time-out, 60 s), and a new client is served meanwhile.
TEST_F(ServerLimits, DrainsTogetherStayWithinTheNodeBound) {
  auto server = start({{"CORVANE__HTTP_MAX_CONNECTIONS", "16"},
                       {"CORVANE__HTTP_MAX_CONNECTIONS_PER_ADDRESS", "16"}});
  constexpr std::size_t kClients = 10;
  constexpr std::size_t kDraining = 4;
  std::array<std::atomic<bool>, kClients> refused{};
  std::vector<std::unique_ptr<Client>> clients;  // outlives the threads that send on them
  StoppedThreads tricklers;
  for (std::size_t i = 0; i < kClients; ++i) {
    clients.push_back(trickling_after_413(port_, nullptr, refused[i], tricklers));
  }
  EXPECT_TRUE(all_set(refused.data(), kClients - kDraining));
  for (std::size_t i = kClients - kDraining; i < kClients; ++i) {
    EXPECT_FALSE(refused[i].load()) << "client " << i << " was closed, not one of the oldest";
  }
  EXPECT_EQ(http_request(port_, "GET", "/greet").status, 200);
}

// One client address refused again and again, each of its clients going on sending, fills the
// node's drains (four at a cap of 16) and more: its own oldest drains end, and the drain of
// another address's client, older than all of them, goes on.
CORVANE_OWNER_SHARE_PROBE(draining_connections, "Connections draining after an ending answer") {
  ProbeServer probe({{"CORVANE__HTTP_MAX_CONNECTIONS", "16"},
                     {"CORVANE__HTTP_MAX_CONNECTIONS_PER_ADDRESS", "16"}});
  const int port = probe.port;
  ASSERT_TRUE(wait_until_live(*probe.server, port)) << probe.server->err();
  constexpr std::size_t kFlood = 8;
  std::atomic<bool> other_refused{false};
  std::array<std::atomic<bool>, kFlood> refused{};
  std::unique_ptr<Client> other;  // the clients outlive the threads that send on them
  std::vector<std::unique_ptr<Client>> flood;
  StoppedThreads tricklers;
  other = trickling_after_413(port, "127.0.0.3", other_refused, tricklers);
  for (std::size_t i = 0; i < kFlood; ++i) {
    flood.push_back(trickling_after_413(port, "127.0.0.2", refused[i], tricklers));
  }
  // Of the node's four, the flood keeps three, its newest.
  EXPECT_TRUE(all_set(refused.data(), kFlood - 3));
  EXPECT_FALSE(other_refused.load());
}

// Part headers are read out of a multipart body, which is bounded before they are read: a part
// header that never ends, or part headers without the blank line that ends them, are answered
// 400 whether the body is within the multipart bound of 2 MiB or past it, and the server's peak
// memory grows by less than 100 MB.
TEST_F(ServerLimits, EndlessMultipartPartHeadersAre400) {
  auto server = start(freed_memory_returned_at_once());
  const long peak_before = status_kb(server->pid(), "VmHWM");
  std::string lines;
  while (lines.size() < (1 << 20)) lines += "X-Part: v\r\n";
  const std::pair<const char*, std::string> bodies[] = {
      {"a header line past the multipart bound",
       "--B\r\nContent-Disposition: form-data; name=\"" + std::string(3 << 20, 'n')},
      {"header lines without their end", "--B\r\n" + lines},
  };
  for (const auto& [name, body] : bodies) {
    SCOPED_TRACE(name);
    const auto answer =
        http_request(port_, "POST", "/take", body, "multipart/form-data; boundary=B");
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, R"({"msg":"failed to parse request body","success":"false"})");
  }
  EXPECT_EQ(http_request(port_, "GET", "/greet").status, 200);
  const long growth_kb = status_kb(server->pid(), "VmHWM") - peak_before;
  EXPECT_LT(growth_kb, 100 * 1024) << "peak memory grew by " << growth_kb << " kB";
}

// Sends `bytes` of a body a mebibyte at a time, stopping early once the server has answered (and
// closed); true when every byte went.
bool send_body(Client& client, long bytes) {
  const std::string mib(1 << 20, 'x');
  for (long sent = 0; sent < bytes; sent += 1 << 20) {
    if (client.closed_by_server()) return false;
    const long piece = std::min<long>(1 << 20, bytes - sent);
    if (!client.send_text(std::string_view(mib).substr(0, static_cast<std::size_t>(piece)))) {
      return false;
    }
  }
  return true;
}

bool refused_busy(Client& client) {
  return client.closed_by_server() && client.received().starts_with("HTTP/1.1 503 ") &&
         client.received().find("retry-after: 1\r\n") != std::string::npos &&
         client.received().ends_with("server busy: too many request bodies are being read");
}

const char* const kAddresses[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};

// The bodies being read share one bound across the node, each client address within a quarter of
// it: 20 clients from four addresses, each declaring a 15 MiB body and sending it a mebibyte at a
// time side by side, hold no more than the bound together, and no address more than one such
// body. Those that find no room to grow are answered 503 and read no further; once a held body is
// in, its room goes to the next client.
TEST_F(ServerLimits, SlowBodiesTogetherStayWithinTheNodeBound) {
  constexpr long kBound = 64L << 20;
  constexpr long kBody = 15L << 20;
  auto settings = freed_memory_returned_at_once();
  settings.emplace_back("CORVANE__HTTP_BODY_BYTES_IN_FLIGHT", std::to_string(kBound));
  auto server = start(settings);
  ASSERT_EQ(http_request(port_, "GET", "/greet").status, 200);
  const long peak_before = status_kb(server->pid(), "VmHWM");

  const std::string head = "POST /take HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n"
                           "Content-Length: " + std::to_string(kBody) + "\r\nConnection: close\r\n\r\n";
  struct Upload {
    std::unique_ptr<Client> client;
    const char* from;
    long sent = 0;
  };
  std::vector<Upload> uploads;
  for (int i = 0; i < 20; ++i) {
    const char* from = kAddresses[i % 4];
    uploads.push_back({std::make_unique<Client>(port_, from), from});
    ASSERT_TRUE(uploads.back().client->connected());
    ASSERT_TRUE(uploads.back().client->send_text(head));
  }
  // All but the last byte of each body, in turns, while the server reads it.
  const std::string mib(1 << 20, 'x');
  for (bool sending = true; sending;) {
    sending = false;
    for (auto& u : uploads) {
      if (u.sent >= kBody - 1 || u.client->closed_by_server()) continue;
      const long piece = std::min<long>(1 << 20, kBody - 1 - u.sent);
      if (!u.client->send_text(std::string_view(mib).substr(0, static_cast<std::size_t>(piece)))) {
        continue;
      }
      u.sent += piece;
      sending = true;
    }
  }
  // Refusals go on until the bodies left fit: at most four (five would pass the bound), from four
  // addresses (two would pass one address's share); then none of them can be refused any more.
  auto left = [&] {
    std::vector<Upload*> open;
    for (auto& u : uploads) {
      if (!u.client->closed_by_server()) open.push_back(&u);
    }
    return open;
  };
  auto settled = [&] {
    const auto open = left();
    std::set<std::string> from;
    for (auto* u : open) from.insert(u->from);
    return open.size() <= 4 && from.size() == open.size();
  };
  for (auto until = std::chrono::steady_clock::now() + 30s;
       !settled() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(settled()) << left().size() << " bodies still held";
  const auto held = left();
  ASSERT_GE(held.size(), 1u);
  for (auto& u : uploads) {
    if (u.client->closed_by_server()) EXPECT_TRUE(refused_busy(*u.client)) << u.client->received();
  }
  for (auto* u : held) EXPECT_EQ(u->sent, kBody - 1);
  // A body that grows has its old text beside the new one for a moment (at most half as long),
  // so the bodies' memory stays within one and a half bounds; holding all twenty would take 300 MiB.
  const long growth_kb = status_kb(server->pid(), "VmHWM") - peak_before;
  EXPECT_LT(growth_kb, 2 * (kBound >> 10)) << "peak memory grew by " << growth_kb << " kB";

  // A held body finishes; its room goes to the next body from its address.
  Client& first = *held.front()->client;
  ASSERT_TRUE(first.send_text("x"));
  ASSERT_TRUE(first.wait_closed(30s));
  EXPECT_TRUE(first.received().starts_with("HTTP/1.1 200 ")) << first.received().substr(0, 300);
  Client next(port_, held.front()->from);
  ASSERT_TRUE(next.send_text("POST /take HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                             std::to_string(kBody) + "\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(send_body(next, kBody));
  ASSERT_TRUE(next.wait_closed(30s));
  EXPECT_TRUE(next.received().starts_with("HTTP/1.1 200 ")) << next.received().substr(0, 300);
}

// A client is counted by its network: with a bound of 4 MiB and a body limit of 1 MiB, a client
// holds 1 MiB of the bodies being read. 16 addresses of one IPv6 /64 (in a network namespace of
// the test's own) each send 600 KiB of a body of 1 MiB and stall: one of them is read on, the
// others answered 503, and a client of another /64 has its whole body of 1 MiB read.
TEST_F(ServerLimits, OneIpv6NetworkHoldsOneShareOfTheBodiesBeingRead) {
  const auto addresses = one_ipv6_network(16);
  CORVANE_ENTER_OWN_NETWORK(network, on_loopback(addresses));
  auto server = start({{"CORVANE__MAX_BODY_SIZE_BYTES", std::to_string(1 << 20)},
                       {"CORVANE__HTTP_BODY_BYTES_IN_FLIGHT", std::to_string(4 << 20)}},
                      {}, "::");
  const std::string head = "POST /take HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n"
                           "Content-Length: 1048576\r\nConnection: close\r\n\r\n";
  std::vector<std::unique_ptr<Client>> stalled;
  for (const auto& from : addresses) {
    stalled.push_back(std::make_unique<Client>(port_, from.c_str()));
    ASSERT_TRUE(stalled.back()->send_text(head)) << from;
    stalled.back()->send_text(std::string(600 << 10, 'x'));
  }
  int open = 0;
  for (auto until = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
    open = 0;
    for (auto& upload : stalled) open += upload->closed_by_server() ? 0 : 1;
    if (open <= 1) break;
  }
  std::cout << open << " of the /64's 16 stalled bodies still being read\n";
  EXPECT_LE(open, 1);
  for (auto& upload : stalled) {
    if (upload->closed_by_server()) EXPECT_TRUE(refused_busy(*upload)) << upload->received();
  }
  Client other(port_, kOtherIpv6Network);
  ASSERT_TRUE(other.send_text(head));
  ASSERT_TRUE(send_body(other, 1 << 20));
  ASSERT_TRUE(other.wait_closed(30s));
  EXPECT_TRUE(other.received().starts_with("HTTP/1.1 200 ")) << other.received().substr(0, 300);
}

// Uploads that stall after their first byte hold what they sent, not what they may grow to: 16
// of them from one address leave the node's bound to everyone else. A body that arrives whole
// with its head, one that comes in pieces and a chunked one from another client are all read,
// and the stalled uploads are still let finish.
TEST_F(ServerLimits, StalledUploadsLeaveRoomForOtherBodies) {
  auto server = start({{"CORVANE__HTTP_BODY_BYTES_IN_FLIGHT", std::to_string(64L << 20)}});
  const std::string chunked_head = "POST /take HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n"
                                   "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  // Each waits for its go-ahead, so that all of them are let in before the others come.
  std::vector<std::unique_ptr<Client>> stalled;
  for (int i = 0; i < 16; ++i) {
    stalled.push_back(std::make_unique<Client>(port_, "127.0.0.2"));
    Client& upload = *stalled.back();
    ASSERT_TRUE(upload.send_text(chunked_head.substr(0, chunked_head.size() - 2) +
                                 "Expect: 100-continue\r\n\r\n"));
    for (auto until = std::chrono::steady_clock::now() + 30s;
         upload.received().find("\r\n\r\n") == std::string::npos &&
         std::chrono::steady_clock::now() < until;) {
      if (upload.closed_by_server()) break;
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(upload.received().starts_with("HTTP/1.1 100 Continue\r\n")) << upload.received();
    upload.send_text("1\r\nx\r\n");
  }

  const std::string mib(1 << 20, 'x');
  {
    SCOPED_TRACE("whole with its head");
    Client client(port_);
    ASSERT_TRUE(client.send_text("POST /take HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                                 "application/json\r\nContent-Length: 7\r\nConnection: close\r\n"
                                 "\r\n{\"a\":1}"));
    ASSERT_TRUE(client.wait_closed(30s));
    EXPECT_TRUE(client.received().starts_with("HTTP/1.1 200 ")) << client.received();
  }
  {
    SCOPED_TRACE("in pieces");
    Client client(port_);
    ASSERT_TRUE(client.send_text("POST /take HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                                 "text/plain\r\nContent-Length: 2097152\r\nConnection: close\r\n\r\n"));
    ASSERT_TRUE(send_body(client, 2L << 20));
    ASSERT_TRUE(client.wait_closed(30s));
    EXPECT_TRUE(client.received().starts_with("HTTP/1.1 200 ")) << client.received().substr(0, 300);
  }
  {
    SCOPED_TRACE("chunked");
    Client client(port_);
    ASSERT_TRUE(client.send_text(chunked_head));
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(client.send_text("100000\r\n" + mib + "\r\n"));
    ASSERT_TRUE(client.send_text("0\r\n\r\n"));
    ASSERT_TRUE(client.wait_closed(30s));
    EXPECT_TRUE(client.received().starts_with("HTTP/1.1 200 ")) << client.received().substr(0, 300);
  }
  for (auto& upload : stalled) {
    EXPECT_FALSE(upload->closed_by_server()) << upload->received();
    ASSERT_TRUE(upload->send_text("0\r\n\r\n"));
  }
  for (auto& upload : stalled) {
    ASSERT_TRUE(upload->wait_closed(30s));
    EXPECT_NE(upload->received().find("\r\n\r\nHTTP/1.1 200 "), std::string::npos)
        << upload->received();
  }
}

// One client address floods the body bound within what any client may do: five 15 MiB bodies,
// each sent all but its last byte. It holds one of them, its quarter of the 64 MiB bound, and the
// other four are refused; another address's 15 MiB body is read as if the first were idle.
CORVANE_OWNER_SHARE_PROBE(request_body_bytes, "Request body bytes in flight") {
  ProbeServer probe({{"CORVANE__HTTP_BODY_BYTES_IN_FLIGHT", std::to_string(64L << 20)}});
  const int port = probe.port;
  ASSERT_TRUE(wait_until_live(*probe.server, port)) << probe.server->err();
  constexpr long kBody = 15L << 20;
  const std::string head = "POST /take HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n"
                           "Content-Length: " + std::to_string(kBody) + "\r\nConnection: close\r\n\r\n";

  // Refusals go on until what is left fits the address's share: one body.
  std::vector<std::unique_ptr<Client>> flood;
  for (int i = 0; i < 5; ++i) {
    flood.push_back(std::make_unique<Client>(port, "127.0.0.2"));
    ASSERT_TRUE(flood.back()->send_text(head));
    send_body(*flood.back(), kBody - 1);
  }
  auto open = [&] {
    return std::count_if(flood.begin(), flood.end(),
                         [](const auto& c) { return !c->closed_by_server(); });
  };
  for (auto until = std::chrono::steady_clock::now() + 30s;
       open() > 1 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(open(), 1);
  Client* kept = nullptr;
  for (auto& c : flood) {
    if (!c->closed_by_server()) {
      kept = c.get();
    } else {
      EXPECT_TRUE(refused_busy(*c)) << c->received().substr(0, 300);
    }
  }

  Client other(port, "127.0.0.3");
  ASSERT_TRUE(other.send_text(head));
  ASSERT_TRUE(send_body(other, kBody));
  ASSERT_TRUE(other.wait_closed(30s));
  EXPECT_TRUE(other.received().starts_with("HTTP/1.1 200 ")) << other.received().substr(0, 300);
  EXPECT_NE(other.received().find(R"({"data":{"Took":{"data":1}}})"), std::string::npos);

  // The flooding address's held body still finishes.
  ASSERT_TRUE(kept->send_text("x"));
  ASSERT_TRUE(kept->wait_closed(30s));
  EXPECT_TRUE(kept->received().starts_with("HTTP/1.1 200 ")) << kept->received().substr(0, 300);
}

// One client spells a method of its own in each of 200 requests: the request metrics label them
// all "_OTHER", in one series, so the registry holds no more for them than for one, and another
// client's GETs are counted as before.
CORVANE_OWNER_SHARE_PROBE(request_metrics, "HTTP request metrics series") {
  ProbeServer probe({}, true);
  const int port = probe.port, metrics = probe.metrics;
  ASSERT_TRUE(wait_until_live(*probe.server, port)) << probe.server->err();

  for (int i = 0; i < 200; ++i) {
    Client client(port, "127.0.0.2");
    ASSERT_TRUE(client.send_text("M" + std::to_string(i) +
                                 " /greet HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    ASSERT_TRUE(client.wait_closed(10s));
    EXPECT_TRUE(client.received().starts_with("HTTP/1.1 404 ")) << client.received();
  }
  for (int i = 0; i < 3; ++i) {
    Client client(port, "127.0.0.3");
    ASSERT_TRUE(client.send_text(kGreetAndClose));
    ASSERT_TRUE(client.wait_closed(10s));
    EXPECT_TRUE(client.received().starts_with("HTTP/1.1 200 ")) << client.received();
  }
  const auto sample = http_request(metrics, "GET", "/metrics");
  ASSERT_EQ(sample.status, 200);
  EXPECT_EQ(sample.body.find("method=\"M"), std::string::npos);
  EXPECT_NE(sample.body.find(R"(corvane_http_requests_total{method="_OTHER",endpoint="/{*catchall}",status="404"} 200)"),
            std::string::npos)
      << sample.body;
  EXPECT_NE(sample.body.find(R"(corvane_http_requests_total{method="GET",endpoint="/{*catchall}",status="200"} 3)"),
            std::string::npos)
      << sample.body;
}

// One client address holds the connection cap (16, the API and metrics listeners together) with
// connections that send nothing, and opens each again as soon as the server closes it. Another
// address's requests, each on a new connection to either listener, are answered as if the first
// were not there: each takes the place of a silent connection.
CORVANE_OWNER_SHARE_PROBE(http_connections, "HTTP connections") {
  ProbeServer probe({{"CORVANE__HTTP_MAX_CONNECTIONS", "16"},
                     {"CORVANE__HTTP_HEADER_TIMEOUT_MS", "60000"}},
                    true);
  const int port = probe.port, metrics = probe.metrics;
  ASSERT_TRUE(wait_until_live(*probe.server, port)) << probe.server->err();
  std::vector<std::unique_ptr<Client>> flood(16);
  std::size_t closed = 0;
  const auto hold = [&] {
    for (std::size_t i = 0; i < flood.size(); ++i) {
      if (flood[i] && !flood[i]->closed_by_server()) continue;
      if (flood[i]) {
        ++closed;
        EXPECT_EQ(flood[i]->received(), "");
      }
      flood[i] = std::make_unique<Client>(i % 2 == 0 ? port : metrics, "127.0.0.2");
    }
  };
  for (int i = 0; i < 20; ++i) {
    hold();
    const bool to_metrics = i % 2 == 1;
    Client other(to_metrics ? metrics : port, "127.0.0.3");
    ASSERT_TRUE(other.send_text(std::string(to_metrics ? "GET /metrics" : "GET /greet") +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    ASSERT_TRUE(other.wait_closed(10s));
    EXPECT_TRUE(other.received().starts_with("HTTP/1.1 200 ")) << i << ": " << other.received();
    if (!to_metrics) {
      EXPECT_TRUE(other.received().ends_with(kGreeted)) << other.received();
    }
  }
  hold();
  EXPECT_GT(closed, 0u);  // the flood held the cap
}

// Three slow chunked uploads of 6 MiB side by side against a node bound of 10 MiB: when they
// outgrow the room together, one at a time is refused with a clean 503 and lets go of its room,
// so at least one finishes instead of all three running out of room half-way. Nothing stays
// counted: once they have ended, the same upload is let in again.
TEST_F(ServerLimits, AnAdmittedChunkedBodyFinishesWhileLaterOnesAre503) {
  std::ofstream(configs_ / "upload.yaml")
      << "name: upload\ninterfaces:\n  upload:\n    method: POST\n    route: /upload\n"
         "    actions:\n      - {name: Took, hide_metrics: true, json_output: 1}\n";
  auto server = start({{"CORVANE__HTTP_BODY_BYTES_IN_FLIGHT", std::to_string(10L << 20)}});
  const std::string head =
      "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n"
      "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  const std::string chunk = "10000\r\n" + std::string(1 << 16, 'x') + "\r\n";  // 64 KiB
  constexpr int kChunks = 96;                                                  // 6 MiB

  // The uploads go side by side, a chunk each in turn, until each is done or refused.
  auto upload_side_by_side = [&](std::size_t count) {
    std::vector<std::unique_ptr<Client>> clients;
    for (std::size_t i = 0; i < count; ++i) {
      clients.push_back(std::make_unique<Client>(port_));
      EXPECT_TRUE(clients.back()->connected());
      EXPECT_TRUE(clients.back()->send_text(head));
    }
    std::vector<bool> sending(count, true);
    for (int round = 0; round < kChunks; ++round) {
      for (std::size_t i = 0; i < count; ++i) {
        if (sending[i] && (clients[i]->closed_by_server() || !clients[i]->send_text(chunk))) {
          sending[i] = false;
        }
      }
      std::this_thread::sleep_for(2ms);
    }
    for (std::size_t i = 0; i < count; ++i) {
      if (sending[i]) clients[i]->send_text("0\r\n\r\n");
    }
    std::vector<std::string> answers;
    for (auto& client : clients) {
      EXPECT_TRUE(client->wait_closed(30s));
      answers.push_back(client->received());
    }
    return answers;
  };

  const auto answers = upload_side_by_side(3);
  std::size_t finished = 0, refused = 0;
  for (const auto& answer : answers) {
    if (answer.starts_with("HTTP/1.1 200 ")) {
      ++finished;
      EXPECT_NE(answer.find(R"({"data":{"Took":{"data":1}}})"), std::string::npos) << answer;
    } else {
      ++refused;
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 ")) << answer.substr(0, 300);
      EXPECT_TRUE(answer.ends_with("server busy: too many request bodies are being read"))
          << answer.substr(0, 300);
    }
  }
  EXPECT_GE(finished, 1u);
  EXPECT_EQ(finished + refused, 3u);

  const auto again = upload_side_by_side(1);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_TRUE(again[0].starts_with("HTTP/1.1 200 ")) << again[0].substr(0, 300);
}

// Header time-outs count from the accept (or the first byte) to the end of the header block, not
// per read, so a client trickling a header is closed like a silent one; the body has its own
// time-out, and a keep-alive connection its idle time. None of them gets an answer it did not ask
// for, and the server serves others afterwards.
TEST_F(ServerLimits, SlowAndIdleClientsAreClosedByTheTimeOuts) {
  auto server = start({{"CORVANE__HTTP_HEADER_TIMEOUT_MS", "300"},
                       {"CORVANE__HTTP_BODY_TIMEOUT_MS", "300"},
                       {"CORVANE__HTTP_IDLE_TIMEOUT_MS", "300"}});
  enum Kind { Silent, SlowHeader, SlowBody, Idle };
  struct Connection {
    Kind kind;
    std::unique_ptr<Client> client;
  };
  std::vector<Connection> connections;
  for (int i = 0; i < 40; ++i) {
    auto kind = static_cast<Kind>(i % 4);
    auto client = std::make_unique<Client>(port_);
    ASSERT_TRUE(client->connected());
    if (kind == SlowHeader) client->send_text("GET /greet HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    if (kind == SlowBody) {
      client->send_text("POST /greet HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n");
    }
    if (kind == Idle) client->send_text("GET /greet HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    connections.push_back({kind, std::move(client)});
  }
  // Trickle a byte or a header line every 100 ms, well inside each time-out, until all are closed.
  const auto until = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    std::size_t open = 0;
    for (auto& c : connections) {
      if (c.client->closed_by_server()) continue;
      ++open;
      if (c.kind == SlowHeader) c.client->send_text("X-Slow: 1\r\n");
      if (c.kind == SlowBody) c.client->send_text("x");
    }
    if (open == 0 || std::chrono::steady_clock::now() > until) break;
    std::this_thread::sleep_for(100ms);
  }
  for (const auto& c : connections) {
    SCOPED_TRACE(c.kind);
    EXPECT_TRUE(c.client->closed_by_server());
    if (c.kind == Idle) {
      EXPECT_EQ(count_of(c.client->received(), "HTTP/1.1 200 OK"), 1u) << c.client->received();
    } else {
      EXPECT_EQ(c.client->received(), "");
    }
  }
  EXPECT_EQ(http_request(port_, "GET", "/greet").status, 200);
}

// The descriptor limit sets the cap: at a soft limit of 128 it is the HTTP server's part of what
// the limit leaves once the server is up (about 50 connections for four workers). While every open
// connection has a request under way (its head or its body being read, or its run going on), a new
// client past the cap is closed at once (not left waiting for a time-out), one rate-limited warning
// says why, none of those under way is closed for it, and once the load drops clients are served
// again.
TEST_F(ServerLimits, PastTheConnectionCapNewClientsAreClosedAtOnce) {
  std::ofstream(configs_ / "slow.yaml")
      << "name: slow\ninterfaces:\n  slow:\n    method: GET\n    route: /slow\n"
         "    actions:\n      - {name: Wait, hide_metrics: true, delay: 60s}\n";
  // One address may hold the whole cap here: the cap alone is what this shows.
  auto server = start({{"CORVANE__HTTP_HEADER_TIMEOUT_MS", "60000"},
                       {"CORVANE__HTTP_MAX_CONNECTIONS_PER_ADDRESS", "1000"},
                       {"CORVANE__HTTP_SLOW_GRACE_MS", "600000"},
                       kFourWorkers},
                      child_descriptor_limit(128));
  const std::string under_way[] = {
      "GET /greet HTTP/1.1\r\nHost: 127.0.0.1\r\n",
      "POST /take HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\nx",
      "GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"};
  const long logged_cap = logged_budget(server->err(), "http_connections");
  ASSERT_GT(logged_cap, 1) << server->err();
  const auto cap = static_cast<std::size_t>(logged_cap);
  std::vector<std::unique_ptr<Client>> clients;
  for (std::size_t i = 0; i < cap + 8; ++i) {
    clients.push_back(std::make_unique<Client>(port_));
    ASSERT_TRUE(clients.back()->connected());
    clients.back()->send_text(under_way[i % 3]);  // fails once the server has closed it
  }
  // The header time-out is a minute: a connection closed within seconds was refused. Thirty
  // seconds only end the wait.
  std::size_t refused = 0;
  const auto opened = std::chrono::steady_clock::now();
  for (auto until = opened + 30s;
       refused < 8 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
    refused = std::count_if(clients.begin(), clients.end(),
                            [](const auto& c) { return c->closed_by_server(); });
  }
  // The start-up's live probe may hold its slot for a while after it read its answer (the slot
  // goes when the server's side of it has ended, later on a busy machine): clients that come
  // meanwhile find the cap reached, and the first one after it went takes its slot. Held until
  // every client came, it leaves nine refused and a free slot.
  for (auto until = std::chrono::steady_clock::now() + 1s;
       refused == 8 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
    refused = std::count_if(clients.begin(), clients.end(),
                            [](const auto& c) { return c->closed_by_server(); });
  }
  ASSERT_TRUE(refused == 8 || refused == 9) << refused;
  std::cout << refused << " refused within "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - opened).count()
            << " ms\n";
  for (std::size_t i = 0; i < cap - 1; ++i) EXPECT_FALSE(clients[i]->closed_by_server()) << i;
  const auto served_late = std::count_if(clients.begin() + cap - 1, clients.end(),
                                         [](const auto& c) { return !c->closed_by_server(); });
  EXPECT_EQ(static_cast<std::size_t>(served_late), 9 - refused);
  if (refused == 8) EXPECT_EQ(http_request(port_, "GET", "/livez").status, 0);
  EXPECT_EQ(count_of(server->err(), "connection limit reached"), 1u) << server->err();

  clients.clear();
  EXPECT_TRUE(wait_until_live(*server, port_));
  EXPECT_EQ(http_request(port_, "GET", "/greet").status, 200);
}

// At the cap a new client takes the place of a connection waiting for a request, the one that has
// waited longest first: kept-alive connections idle since their answers go before silent ones
// opened later, and those before connections that were answered after them. The one that gives
// way is closed as the idle time-out closes it, after nothing but its own answers. All come from
// one address, which holds the whole cap: its newcomers make room among its own.
TEST_F(ServerLimits, AtTheCapTheLongestWaitingConnectionGivesWay) {
  auto server = start({{"CORVANE__HTTP_MAX_CONNECTIONS", "16"},
                       {"CORVANE__HTTP_MAX_CONNECTIONS_PER_ADDRESS", "16"},
                       {"CORVANE__HTTP_HEADER_TIMEOUT_MS", "60000"}});
  const auto open = [&](const char* from) {
    auto client = std::make_unique<Client>(port_, from);
    EXPECT_TRUE(client->connected());
    return client;
  };
  const auto count_closed = [](const std::vector<std::unique_ptr<Client>>& group) {
    return static_cast<std::size_t>(std::count_if(
        group.begin(), group.end(), [](const auto& c) { return c->closed_by_server(); }));
  };
  std::vector<std::unique_ptr<Client>> kept, silent, late;
  for (int i = 0; i < 4; ++i) {
    kept.push_back(open("127.0.0.2"));
    ASSERT_TRUE(kept.back()->send_text(kGreet));
    ASSERT_TRUE(wait_for(*kept.back(), kGreeted)) << kept.back()->received();
  }
  // Apart in time, so that each group began to wait well after the one before.
  std::this_thread::sleep_for(1s);
  for (int i = 0; i < 12; ++i) silent.push_back(open("127.0.0.2"));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(count_closed(kept) + count_closed(silent), 0u);

  // Four newcomers take the kept-alive connections' places and stay, kept alive themselves.
  for (int i = 0; i < 4; ++i) {
    late.push_back(open("127.0.0.2"));
    ASSERT_TRUE(late.back()->send_text(kGreet));
    ASSERT_TRUE(wait_for(*late.back(), kGreeted)) << i << ": " << late.back()->received();
  }
  for (auto& client : kept) {
    EXPECT_TRUE(client->wait_closed(10s));
    EXPECT_FALSE(client->reset());
    EXPECT_EQ(count_of(client->received(), "HTTP/1.1 200 OK"), 1u) << client->received();
  }
  EXPECT_EQ(count_closed(silent), 0u);

  // Two more take silent connections' places, not those of the newcomers answered since.
  std::this_thread::sleep_for(1s);
  for (int i = 0; i < 2; ++i) {
    late.push_back(open("127.0.0.2"));
    ASSERT_TRUE(late.back()->send_text(kGreet));
    ASSERT_TRUE(wait_for(*late.back(), kGreeted)) << late.back()->received();
  }
  for (auto until = std::chrono::steady_clock::now() + 10s;
       count_closed(silent) < 2 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(count_closed(silent), 2u);
  for (auto& client : silent) {
    if (client->closed_by_server()) {
      EXPECT_EQ(client->received(), "");
    }
  }
  EXPECT_EQ(count_closed(late), 0u);
  ASSERT_TRUE(late.front()->send_text(kGreet));
  EXPECT_TRUE(wait_for(*late.front(), kGreeted, 2)) << late.front()->received();
  EXPECT_EQ(count_of(server->err(), "connection limit reached"), 0u) << server->err();
}

// An upgraded WebSocket connection keeps its place under the cap while it is open and not idle
// past the grace (here longer than the test), though nothing of the server waits with it between
// its messages: past the cap the next clients are refused, and a closed one gives its place to a
// new one.
TEST_F(ServerLimits, OpenWebSocketConnectionsKeepTheirPlaceWithinTheGrace) {
  std::ofstream(configs_ / "live.yaml") << kLive;
  auto server = start({{"CORVANE__HTTP_HEADER_TIMEOUT_MS", "60000"},
                       {"CORVANE__WS_MAX_CONN_PER_ORG", "0"},
                       {"CORVANE__HTTP_MAX_CONNECTIONS_PER_ADDRESS", "1000"},
                       {"CORVANE__HTTP_SLOW_GRACE_MS", "600000"},
                       kFourWorkers},
                      child_descriptor_limit(128));
  const std::string upgrade(kLiveUpgrade);
  auto open = [&] {
    auto client = std::make_unique<Client>(port_);
    EXPECT_TRUE(client->connected());
    client->send_text(upgrade);
    return client;
  };
  const long logged_cap = logged_budget(server->err(), "http_connections");
  ASSERT_GT(logged_cap, 1) << server->err();
  const auto cap = static_cast<std::size_t>(logged_cap);
  std::vector<std::unique_ptr<Client>> clients;
  std::size_t open_count = 0;
  for (std::size_t i = 0; i < cap + 8; ++i) {
    clients.push_back(open());
    if (upgraded(*clients.back())) ++open_count;
  }
  // The start-up's live probe may hold its place a moment longer.
  EXPECT_GE(open_count, cap - 1);
  EXPECT_LE(open_count, cap);
  std::this_thread::sleep_for(200ms);
  std::size_t still_open = 0;
  for (auto& client : clients) still_open += client->closed_by_server() ? 0 : 1;
  EXPECT_EQ(still_open, open_count);

  // One closes; its place goes to the next client once the server has closed its side.
  auto first = std::find_if(clients.begin(), clients.end(),
                            [](const auto& c) { return c->received().starts_with("HTTP/1.1 101"); });
  ASSERT_NE(first, clients.end());
  (*first)->close();
  bool replaced = false;
  const auto closed_one = std::chrono::steady_clock::now();
  for (auto until = closed_one + 30s;
       !replaced && std::chrono::steady_clock::now() < until;) {
    auto next = open();
    replaced = upgraded(*next);
    if (replaced) clients.push_back(std::move(next));
  }
  EXPECT_TRUE(replaced);
  std::cout << "replaced after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - closed_one).count()
            << " ms\n";
  clients.clear();
  EXPECT_TRUE(wait_until_live(*server, port_));
}

// A process with no descriptor left cannot accept a connection by itself: a spare descriptor of
// the listeners' reserve takes the first one waiting, which is answered 503 and closed, so that no
// client is left waiting in the queue, and the accept loop does not spin meanwhile (with every
// spare lent, it pauses between attempts). Every client is answered, 200 on a descriptor the
// server had or 503 on a spare; once descriptors are free again, clients are served.
TEST_F(ServerLimits, OutOfDescriptorsTheAcceptLoopWaits) {
  const std::vector<std::pair<std::string, std::string>> env{
      {"CORVANE__HTTP_MAX_CONNECTIONS", "1000"}, kFourWorkers, reports_without_descriptors()};
  auto server = start(env, child_descriptor_limit(128, free_below(env, 128)));
  // Silent connections of another address take what the server had left.
  std::vector<std::unique_ptr<Client>> silent;
  for (int i = 0; i < 30; ++i) silent.push_back(std::make_unique<Client>(port_, "127.0.0.2"));
  std::this_thread::sleep_for(300ms);
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 40; ++i) {
    clients.push_back(std::make_unique<Client>(port_));
    clients.back()->send_text(kGreetAndClose);
  }
  std::this_thread::sleep_for(300ms);

  const long before = cpu_ticks(server->pid());
  std::this_thread::sleep_for(1s);
  const long used = cpu_ticks(server->pid()) - before;
  // A loop retrying at once would take the whole second (about 100 ticks).
  EXPECT_LT(used, 30) << "CPU ticks while out of descriptors";
  EXPECT_EQ(count_of(server->err(), "cannot accept connections"), 1u) << server->err();

  int greeted = 0, busy = 0;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    auto& client = *clients[i];
    // Thirty seconds only end the wait.
    client.wait_closed(30s);
    if (client.received().ends_with(kGreeted)) {
      ++greeted;
    } else if (client.received().starts_with("HTTP/1.1 503") &&
               client.received().ends_with("\r\n\r\nserver busy: out of file descriptors")) {
      ++busy;
    } else {
      ADD_FAILURE() << "client " << i << " unanswered: " << client.received();
    }
    clients[i].reset();
  }
  std::cout << greeted << " greeted, " << busy << " answered 503 on a spare descriptor\n";
  EXPECT_GT(busy, 0);

  clients.clear();
  silent.clear();
  EXPECT_TRUE(wait_until_live(*server, port_)) << server->err();
  EXPECT_EQ(http_request(port_, "GET", "/greet").status, 200);
  EXPECT_TRUE(only_vptr_reports(server->err()));
}

// Out of descriptors, a client answered 503 on a spare while it uploads a body has the rest of it
// read too, as every connection ended before its request is read: four uploads of 64 MiB, each
// sent whole without reading, all get their answer (503 on a spare, or 413 on a descriptor the
// server had meanwhile), the 503 at least once, and no send is refused.
TEST_F(ServerLimits, OutOfDescriptorsAnUploadingClientReadsIts503) {
  const std::vector<std::pair<std::string, std::string>> env{
      {"CORVANE__HTTP_MAX_CONNECTIONS", "1000"}, kFourWorkers, reports_without_descriptors()};
  auto server = start(env, child_descriptor_limit(128, free_below(env, 128)));
  std::vector<std::unique_ptr<Client>> silent;
  for (int i = 0; i < 30; ++i) silent.push_back(std::make_unique<Client>(port_, "127.0.0.2"));
  std::this_thread::sleep_for(300ms);

  const std::string mib(1 << 20, 'u');
  int busy = 0;
  for (int upload = 0; upload < 4; ++upload) {
    SCOPED_TRACE("upload " + std::to_string(upload));
    Client client(port_);
    ASSERT_TRUE(client.connected());
    bool sent = client.send_text(
        "POST /take HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n"
        "Content-Length: 67108864\r\n\r\n");
    for (int i = 0; sent && i < 64; ++i) sent = client.send_text(mib);
    EXPECT_TRUE(sent) << "the server refused the rest of the body";
    client.end_sending();
    // Thirty seconds only end the wait.
    EXPECT_TRUE(client.wait_closed(30s));
    const std::string& received = client.received();
    if (received.starts_with("HTTP/1.1 503") &&
        received.ends_with("\r\n\r\nserver busy: out of file descriptors")) {
      ++busy;
    } else {
      EXPECT_TRUE(received.starts_with("HTTP/1.1 413 ") &&
                  received.ends_with("\r\n\r\nlength limit exceeded"))
          << received.substr(0, 200);
    }
  }
  EXPECT_GT(busy, 0);

  silent.clear();
  EXPECT_TRUE(wait_until_live(*server, port_)) << server->err();
  EXPECT_EQ(http_request(port_, "GET", "/greet").status, 200);
  EXPECT_TRUE(only_vptr_reports(server->err()));
}

// Held out of descriptors by silent connections, the process's MQTT listener cannot accept its
// clients either: each waiting one is closed with a spare descriptor (after the listener's pause),
// never left to wait in the queue without an answer, and another HTTP client is answered.
TEST_F(ServerLimits, OutOfDescriptorsMqttClientsAreClosedNotLeftWaiting) {
  const std::vector<std::pair<std::string, std::string>> env{
      {"CORVANE__HTTP_MAX_CONNECTIONS", "1000"},
      {"CORVANE__HTTP_HEADER_TIMEOUT_MS", "60000"},
      {"CX_MQTT_ALLOW_ANONYMOUS", "true"},
      kFourWorkers,
      reports_without_descriptors()};
  auto server = start(env, child_descriptor_limit(128, free_below(env, 128)));
  bool listening = false;
  for (int i = 0; i < 600 && !listening; ++i) {
    listening = Client(mqtt_port_, "127.0.0.1").connected();
    if (!listening) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(listening) << server->err();
  std::vector<std::unique_ptr<Client>> silent;
  for (int i = 0; i < 60; ++i) silent.push_back(std::make_unique<Client>(port_, "127.0.0.2"));
  std::this_thread::sleep_for(500ms);

  const std::string connect("\x10\x0c\x00\x04MQTT\x04\x02\x00\x3c\x00\x00", 14);
  std::vector<std::unique_ptr<Client>> mqtt;
  for (int i = 0; i < 5; ++i) {
    mqtt.push_back(std::make_unique<Client>(mqtt_port_, "127.0.0.3"));
    mqtt.back()->send_text(connect);
  }
  // Ten seconds only end the wait.
  for (std::size_t i = 0; i < mqtt.size(); ++i) {
    EXPECT_TRUE(mqtt[i]->wait_closed(10s)) << i << " left waiting: " << mqtt[i]->received();
  }
  // Answered on a descriptor the server has by then, or on a spare.
  const int status = http_request(port_, "GET", "/greet", {}, "application/json", 10s).status;
  EXPECT_TRUE(status == 200 || status == 503) << status;
  EXPECT_GT(count_of(server->err(), "Failed to accept connection"), 0) << server->err();

  silent.clear();
  EXPECT_TRUE(wait_until_live(*server, port_)) << server->err();
  EXPECT_EQ(http_request(port_, "GET", "/greet").status, 200);
  EXPECT_TRUE(only_vptr_reports(server->err()));
}

// The server closes "Connection: close" requests first, which leaves its side of each in
// TIME_WAIT; a new server on the same port still binds at once.
TEST_F(ServerLimits, RestartOnTheSamePortBindsAtOnce) {
  auto first = start({});
  for (int i = 0; i < 3; ++i) ASSERT_EQ(http_request(port_, "GET", "/greet").status, 200);
  Client held(port_);
  first->signal(SIGINT);
  ASSERT_EQ(first->wait(), 0) << first->err();

  auto second = start({});
  EXPECT_EQ(http_request(port_, "GET", "/greet").status, 200) << second->err();
}

// `times` requests from `from`, one after the other, each on a connection of its own: every one
// is answered.
void expect_greeted(int port, const char* from, int times) {
  for (int i = 0; i < times; ++i) {
    Client other(port, from);
    ASSERT_TRUE(other.send_text(kGreetAndClose));
    ASSERT_TRUE(other.wait_closed(10s));
    EXPECT_TRUE(other.received().ends_with(kGreeted)) << i << ": " << other.received();
  }
}

// What one address sends is bounded by its share of the cap: it holds at most half of it, however
// many connections it opens and however slowly each sends its head, and another address's requests
// are answered meanwhile.
TEST_F(ServerLimits, OneAddressHoldsAtMostItsShareOfTheCap) {
  auto server = start({{"CORVANE__HTTP_MAX_CONNECTIONS", "16"},
                       {"CORVANE__HTTP_HEADER_TIMEOUT_MS", "60000"}});
  std::vector<std::unique_ptr<Client>> tricklers;
  for (int i = 0; i < 24; ++i) {
    tricklers.push_back(std::make_unique<Client>(port_, "127.0.0.2"));
    tricklers.back()->send_text("GET /greet HTTP/1.1\r\n");
  }
  for (int second = 0; second < 3; ++second) {
    for (auto& t : tricklers) t->send_text("X-Trickle: 1\r\n");
    expect_greeted(port_, "127.0.0.3", 3);
    std::this_thread::sleep_for(1s);
  }
  const auto held = std::count_if(tricklers.begin(), tricklers.end(),
                                  [](const auto& c) { return !c->closed_by_server(); });
  EXPECT_LE(held, 8) << "one address held more than half of the cap";
}

// At the cap the connection slowest to send its request gives way: heads sent a byte at a time
// past the grace, and bodies arriving below the minimum rate, each from an address of its own,
// make room for new clients, one for each that needs a place.
TEST_F(ServerLimits, AtTheCapTheSlowestRequestGivesWay) {
  auto server = start({{"CORVANE__HTTP_MAX_CONNECTIONS", "8"},
                       {"CORVANE__HTTP_HEADER_TIMEOUT_MS", "60000"},
                       {"CORVANE__HTTP_BODY_TIMEOUT_MS", "60000"},
                       {"CORVANE__HTTP_SLOW_GRACE_MS", "1000"},
                       {"CORVANE__HTTP_MIN_RATE_BYTES", "500"}});
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < 8; ++i) {
    const std::string from = "127.0.1." + std::to_string(i + 1);
    slow.push_back(std::make_unique<Client>(port_, from.c_str()));
    // Half trickle their heads, half a declared body.
    slow.back()->send_text(i % 2 == 0 ? std::string("GET /greet HTTP/1.1\r\n")
                                      : std::string("POST /greet HTTP/1.1\r\nHost: h\r\n"
                                                    "Content-Length: 100000\r\n\r\nx"));
  }
  std::this_thread::sleep_for(1500ms);
  for (auto& c : slow) c->send_text("y");
  expect_greeted(port_, "127.0.0.3", 6);
  const auto closed = std::count_if(slow.begin(), slow.end(),
                                    [](const auto& c) { return c->closed_by_server(); });
  EXPECT_GE(closed, 1);
}

// An idle WebSocket counts in its address's share and, past the grace, gives way at the cap to a
// new request before any connection with something under way.
TEST_F(ServerLimits, IdleWebSocketsGiveWayToNewRequestsAtTheCap) {
  std::ofstream(configs_ / "live.yaml") << kLive;
  auto server = start({{"CORVANE__HTTP_MAX_CONNECTIONS", "8"},
                       {"CORVANE__WS_MAX_CONN_PER_ORG", "0"},
                       {"CORVANE__HTTP_SLOW_GRACE_MS", "1000"}});
  const std::string upgrade(kLiveUpgrade);
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 8; ++i) {
    const std::string from = "127.0.2." + std::to_string(i + 1);
    idle.push_back(std::make_unique<Client>(port_, from.c_str()));
    idle.back()->send_text(upgrade);
  }
  std::size_t upgraded_count = 0;
  for (auto& c : idle) upgraded_count += upgraded(*c) ? 1 : 0;
  EXPECT_GE(upgraded_count, 7u);
  std::this_thread::sleep_for(1500ms);
  expect_greeted(port_, "127.0.0.3", 6);
}

}  // namespace
}  // namespace corvane::testing
