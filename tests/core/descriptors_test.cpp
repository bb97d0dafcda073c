// The process's descriptors: how the descriptor budget divides a limit between the listeners and
// the rest of the process, and the reserve that lets a listener out of descriptors still take the
// connections waiting in its queue.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "core/descriptor_reserve.hpp"
#include "core/descriptors.hpp"

namespace corvane::core {
namespace {

// From 100 descriptors on the parts add up to the limit; below it every listener still gets a
// connection, past the limit.
TEST(DescriptorBudget, ThePartsAddUpToTheLimit) {
  struct Case {
    std::size_t limit, http, mqtt, rest;
  };
  const Case cases[] = {
      {1024, 512, 256, 232},
      {65536, 32768, 16384, 16360},
      {1u << 20, 1u << 19, 1u << 18, (1u << 18) - 24},
      {128, 42, 22, 40},
      {100, 24, 12, 40},
      {64, 1, 3, 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    const auto budget = descriptor_budget(c.limit);
    EXPECT_EQ(budget.http_connections, c.http);
    EXPECT_EQ(budget.mqtt_descriptors, c.mqtt);
    EXPECT_EQ(budget.rest, c.rest);
    EXPECT_EQ(budget.broker_own, kBrokerOwnClients);
    EXPECT_EQ(budget.reserve, kReservedDescriptors);
    const std::size_t sum = budget.http_connections + budget.mqtt_descriptors +
                            budget.broker_own + budget.reserve + budget.rest;
    if (c.limit >= 100) {
      EXPECT_EQ(sum, c.limit);
    } else {
      EXPECT_GT(sum, c.limit);
    }
  }
}

// A listening socket on loopback, and clients of it made while descriptors are left.
struct Listening {
  Listening() {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener, 16), 0);
    socklen_t size = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
    bound = address;
  }
  ~Listening() {
    for (const int client : clients) ::close(client);
    ::close(listener);
  }
  int client() {
    clients.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    return clients.back();
  }
  bool connect(int client) const {
    return ::connect(client, reinterpret_cast<const sockaddr*>(&bound), sizeof bound) == 0;
  }
  // The client's end once the server's side was closed: end of stream or a reset.
  static bool closed(int client) {
    char byte;
    for (int i = 0; i < 200; ++i) {
      const auto n = ::recv(client, &byte, 1, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
      ::usleep(5000);
    }
    return false;
  }
  int listener = -1;
  sockaddr_in bound{};
  std::vector<int> clients;
};

// Every descriptor of the process taken, until destroyed.
class Exhausted {
 public:
  Exhausted() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = 256;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken_.push_back(fd);
  }
  ~Exhausted() {
    for (const int fd : taken_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> taken_;
};

// Out of descriptors the listener's own accept fails, and a spare takes the first waiting
// connection; once that is closed the spare is held again. Each spare serves one connection at a
// time, and turning clients away closes every waiting one while spares are left.
TEST(DescriptorReserve, AListenerOutOfDescriptorsStillTakesItsWaitingConnections) {
  Listening listening;
  std::vector<int> clients;
  for (int i = 0; i < 4; ++i) clients.push_back(listening.client());
  DescriptorReserve reserve(2);
  ASSERT_EQ(reserve.fill(), 2u);
  Exhausted exhausted;
  for (const int client : clients) ASSERT_TRUE(listening.connect(client));
  ASSERT_LT(::accept4(listening.listener, nullptr, nullptr, SOCK_CLOEXEC), 0);
  EXPECT_EQ(errno, EMFILE);

  {
    auto taken = reserve.accept(listening.listener);
    ASSERT_TRUE(taken.has_value());
    EXPECT_GE(taken->socket, 0);
    // One spare is with this connection; the other one is left.
    auto second = reserve.lend();
    EXPECT_TRUE(second.has_value());
    EXPECT_FALSE(reserve.lend().has_value());
    ::close(taken->socket);
  }
  EXPECT_TRUE(Listening::closed(clients[0]));
  // The spares are held again: the other three clients are turned away, one spare at a time.
  EXPECT_EQ(reserve.turn_away(listening.listener, 10), 3u);
  for (int i = 1; i < 4; ++i) EXPECT_TRUE(Listening::closed(clients[static_cast<std::size_t>(i)])) << i;
  EXPECT_EQ(reserve.turn_away(listening.listener, 10), 0u);
  EXPECT_TRUE(reserve.lend().has_value());
}

}  // namespace
}  // namespace corvane::core
