// The server's outbound connections against many upstreams, on the real executable: at an open-file
// limit of 1,024 a call to each of 1,100 distinct upstreams is answered while what the process
// keeps open stays within its part, idle connections are closed after the time-out, and a call
// refused for want of descriptors (the node's bound, or none left at all) says so in its answer
// and in the log.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/epoll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/descriptors.hpp"
#include "descriptor_limits.hpp"
#include "log_events.hpp"
#include "process_support.hpp"
#include "support/loopback_listener.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

// The upstream called directly (the plain road), and as the proxy of a call (libcurl's road).
constexpr const char* kCall = R"(name: call
interfaces:
  call:
    method: GET
    route: /call
    actions:
      - name: Upstream
        http:
          url: http://127.0.0.1:a|params::port|/
          method: GET
  proxied:
    method: GET
    route: /proxied
    actions:
      - name: Upstream
        http:
          url: http://upstream.invalid/
          method: GET
          proxy: http://127.0.0.1:a|params::port|
)";

// A road calls take.
struct Road {
  const char* name;
  const char* route;
};

const std::vector<Road> kRoads = {{"plain road", "/call"}, {"libcurl's road", "/proxied"}};

// Upstream servers on as many loopback ports, served by one thread: each request is answered
// 200 "ok" and its connection kept, or with `hold` kept unanswered until release(). Counts the
// connections open now and at the most.
class Upstreams {
 public:
  explicit Upstreams(int count, bool hold = false) : hold_(hold) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    for (int i = 0; i < count; ++i) {
      std::uint16_t port = 0;
      const int fd = listen_tcp(port, htonl(INADDR_LOOPBACK), 64);
      if (fd < 0) break;
      // Not the server's: it starts with the descriptors the test gives it.
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      listeners_[fd] = port;
      ports_.push_back(port);
      watch(fd);
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~Upstreams() {
    stopping_ = true;
    thread_.join();
    for (const auto& [fd, buffer] : connections_) ::close(fd);
    for (const auto& [fd, port] : listeners_) ::close(fd);
    ::close(epoll_);
  }

  const std::vector<int>& ports() const { return ports_; }
  int open() const { return open_; }
  int most_open() const { return most_open_; }
  // Counts the most from now on.
  void count_most_anew() { most_open_ = open_.load(); }
  int held() const { return held_; }
  void release() { releasing_ = true; }

 private:
  void watch(int fd) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
  }

  void serve() {
    epoll_event events[64];
    while (!stopping_) {
      const int n = ::epoll_wait(epoll_, events, 64, 20);
      for (int i = 0; i < n; ++i) ready(events[i].data.fd);
      if (releasing_) answer_held();
    }
  }

  void ready(int fd) {
    if (listeners_.contains(fd)) {
      const int connection = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) return;
      connections_[connection];
      watch(connection);
      most_open_ = std::max(most_open_.load(), ++open_);
      return;
    }
    char chunk[4096];
    const auto got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) {
      ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
      ::close(fd);
      connections_.erase(fd);
      --open_;
      return;
    }
    auto& buffer = connections_[fd];
    buffer.append(chunk, static_cast<std::size_t>(got));
    for (auto end = buffer.find("\r\n\r\n"); end != std::string::npos;
         end = buffer.find("\r\n\r\n")) {
      buffer.erase(0, end + 4);
      if (hold_ && !releasing_) {
        waiting_.push_back(fd);
        ++held_;
      } else {
        answer(fd);
      }
    }
  }

  static void answer(int fd) {
    constexpr std::string_view kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    (void)::send(fd, kOk.data(), kOk.size(), MSG_NOSIGNAL);
  }

  void answer_held() {
    for (const int fd : waiting_)
      if (connections_.contains(fd)) answer(fd);
    waiting_.clear();
  }

  const bool hold_;
  int epoll_ = -1;
  std::map<int, std::uint16_t> listeners_;
  std::vector<int> ports_;
  std::map<int, std::string> connections_;  // the serving thread's
  std::vector<int> waiting_;
  std::atomic<int> open_{0};
  std::atomic<int> most_open_{0};
  std::atomic<int> held_{0};
  std::atomic<bool> releasing_{false};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

class OutboundConnections : public ::testing::Test {
 protected:
  void SetUp() override {
    configs_ = dir_.path() / "configs";
    std::filesystem::create_directory(configs_);
    std::ofstream(configs_ / "call.yaml") << kCall;
  }

  // The server at an open-file limit of 1,024, four workers.
  std::unique_ptr<Process> start(std::vector<std::pair<std::string, std::string>> env) {
    use_free_mqtt_ports(env);
    env.emplace_back("CORVANE_WORKER_THREADS", "4");
    auto server = std::make_unique<Process>(
        std::vector<std::string>{"server", "--config-dir", configs_.string(), "--address",
                                 "127.0.0.1", "--port", std::to_string(port_),
                                 "--metrics-address", "off"},
        dir_.path(), env, child_descriptor_limit(kLimit));
    EXPECT_TRUE(wait_until_live(*server, port_)) << server->err();
    return server;
  }

  HttpAnswer call(int upstream, const char* route = "/call") {
    return http_request(port_, "GET", route + ("?port=" + std::to_string(upstream)), {},
                        "application/json", 30s);
  }

  static constexpr rlim_t kLimit = 1024;
  TempDir dir_;
  std::filesystem::path configs_;
  const int port_ = free_server_port();
};

// The default bound: half of what the descriptor budget leaves the rest of the process, at most
// (the measured budget also counts what the process holds once up).
std::size_t default_bound() { return core::descriptor_budget(1024).rest / 2; }

// 1,100 upstreams, 8 calls at a time: every call answered, never more connections open to the
// upstreams than the bound, and the process's descriptors within what it held before the calls,
// the bound and the callers' own connections.
TEST_F(OutboundConnections, CallsToMoreUpstreamsThanTheLimitAreAllAnsweredWithinTheBound) {
  Upstreams upstreams(1100);
  ASSERT_EQ(upstreams.ports().size(), 1100u);
  for (const auto& road : kRoads) {
    SCOPED_TRACE(road.name);
    upstreams.count_most_anew();
    auto server = start({});
    ASSERT_EQ(call(upstreams.ports().front(), road.route).status, 200) << server->err();
    const int before = open_descriptors(server->pid());

    std::atomic<bool> calling{true};
    std::atomic<int> most{0};
    std::thread counting([&] {
      while (calling) {
        most = std::max(most.load(), open_descriptors(server->pid()));
        std::this_thread::sleep_for(5ms);
      }
    });
    constexpr int kCallers = 8;
    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    std::vector<std::string> failed;
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&] {
        for (std::size_t k; (k = next++) < upstreams.ports().size();) {
          const auto answer = call(upstreams.ports()[k], road.route);
          if (answer.status == 200) continue;
          std::lock_guard lock(mutex);
          failed.push_back(std::to_string(answer.status) + " " + answer.body);
        }
      });
    }
    for (auto& caller : callers) caller.join();
    calling = false;
    counting.join();

    const int bound = static_cast<int>(default_bound());
    EXPECT_TRUE(failed.empty()) << failed.size() << " failed, the first: " << failed.front();
    EXPECT_LE(upstreams.most_open(), bound);
    EXPECT_LE(most.load(), before + bound + kCallers + 8)
        << "descriptors open at the most; " << before << " before the calls";
    std::cout << road.name << ": " << most.load() << " descriptors at the most (" << before
              << " before), " << upstreams.most_open() << " upstream connections at the most, of a "
              << "bound of " << bound << "\n";
    server.reset();
    // The server's connections closed with it before the next road counts.
    for (int i = 0; i < 200 && upstreams.open() > 0; ++i) std::this_thread::sleep_for(50ms);
  }
}

// Idle connections are closed after the time-out, and the process holds what it held before.
TEST_F(OutboundConnections, IdleConnectionsAreClosedAfterTheTimeOut) {
  Upstreams upstreams(100);
  for (const auto& road : kRoads) {
    SCOPED_TRACE(road.name);
    auto server = start({{"CORVANE__HTTP_CLIENT_IDLE_TIMEOUT_MS", "3000"}});
    // What the road sets up once on each worker (libcurl's engines) made before: each call's
    // connection goes to the next worker.
    for (int i = 0; i < 8; ++i) ASSERT_EQ(call(upstreams.ports().front(), road.route).status, 200);
    const int before = open_descriptors(server->pid());
    for (const int port : upstreams.ports()) ASSERT_EQ(call(port, road.route).status, 200);
    EXPECT_GT(upstreams.open(), 0) << "no connection was kept";
    // Twenty seconds only end the wait.
    for (int i = 0; i < 400 && upstreams.open() > 0; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(upstreams.open(), 0) << "connections left open after 20 s";
    // The broker's own client connects at a time of its own (its two ends and the proxy's link).
    EXPECT_LE(open_descriptors(server->pid()), before + 4);
  }
}

// What a call refused for descriptors answers, and what the log says of it.
void expect_told(const HttpAnswer& answer, const Process& server, const std::string& cause) {
  EXPECT_EQ(answer.status, 500) << answer.body;
  EXPECT_NE(answer.body.find(cause), std::string::npos) << answer.body;
  const auto logged = events_named(server.err(), "http error");
  const bool names_it = std::any_of(logged.begin(), logged.end(), [&](const auto& event) {
    const auto& fields = event.at("fields").as_object();
    return event.at("level") == "ERROR" && fields.contains("error") &&
           fields.at("error").as_string().find(cause) != std::string::npos;
  });
  EXPECT_TRUE(names_it) << server.err();
}

// At the bound with every connection in use, a call is refused naming the bound and its setting;
// the calls in flight are answered once their upstreams answer.
TEST_F(OutboundConnections, ACallPastTheBoundIsRefusedNamingIt) {
  Upstreams upstreams(4, /*hold=*/true);
  auto server = start({{"CORVANE__HTTP_CLIENT_MAX_CONNECTIONS", "3"}});
  std::vector<std::thread> in_flight;
  std::atomic<int> answered{0};
  for (int i = 0; i < 3; ++i) {
    in_flight.emplace_back([&, i] { answered += call(upstreams.ports()[i]).status == 200; });
  }
  // Ten seconds only end the wait.
  for (int i = 0; i < 200 && upstreams.held() < 3; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(upstreams.held(), 3);
  expect_told(call(upstreams.ports()[3]), *server,
              "outbound connection refused: the node's 3 outbound connections are all in use "
              "(CORVANE__HTTP_CLIENT_MAX_CONNECTIONS)");
  upstreams.release();
  for (auto& t : in_flight) t.join();
  EXPECT_EQ(answered.load(), 3);
}

// With the bound set past the limit, calls to new upstreams take every descriptor; the first
// that finds none left is refused saying the process is out of them. A request whose own
// connection found none (a descriptor of the process's taken for a moment meanwhile) is answered
// 503 by the listener, and the next call goes on.
TEST_F(OutboundConnections, ACallOutOfDescriptorsSaysSo) {
  Upstreams upstreams(1100);
  auto server = start({{"CORVANE__HTTP_CLIENT_MAX_CONNECTIONS", "5000"},
                       reports_without_descriptors()});
  HttpAnswer refused;
  for (const int port : upstreams.ports()) {
    refused = call(port);
    const bool listener_busy =
        refused.status == 503 && refused.body == "server busy: out of file descriptors";
    if (refused.status != 200 && !listener_busy) break;
  }
  expect_told(refused, *server, ": the process is out of file descriptors (Too many open files)");
  EXPECT_NE(refused.body.find("cannot connect to 127.0.0.1 port "), std::string::npos)
      << refused.body;
  EXPECT_TRUE(only_vptr_reports(server->err()));
}

}  // namespace
}  // namespace corvane::testing
