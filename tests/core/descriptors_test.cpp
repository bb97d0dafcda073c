// The process's descriptors: how the descriptor budget divides what a limit leaves between the
// listeners and the rest of the process, and the reserve that lets a listener out of descriptors
// still take the connections waiting in its queue.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <numeric>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/descriptor_reserve.hpp"
#include "core/descriptors.hpp"

namespace corvane::core {
namespace {

// What the limit leaves once the process holds `held` is divided: from the least the node can
// serve with on the parts add up to the limit; the broker's own clients and the spares shrink
// below 256 usable descriptors, the rest never below its least.
TEST(DescriptorBudget, ThePartsOfWhatTheLimitLeavesAddUpToIt) {
  struct Case {
    std::size_t limit, held, http, mqtt, broker_own, reserve, rest;
  };
  const Case cases[] = {
      // The limit alone.
      {1024, 0, 512, 256, 16, 8, 232},
      {65536, 0, 32768, 16384, 16, 8, 16360},
      {1u << 20, 0, 1u << 19, 1u << 18, 16, 8, (1u << 18) - 24},
      {128, 0, 64, 32, 8, 4, 20},
      {64, 0, 28, 14, 4, 2, 16},
      // What a process of 16 workers holds once up, and inherited descriptors.
      {1024, 62, 481, 241, 16, 8, 216},
      {256, 62, 97, 49, 12, 6, 30},
      {128, 60, 30, 16, 4, 2, 16},
      {64, 29, 10, 6, 2, 1, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.limit) + " holding " + std::to_string(c.held));
    const auto budget = descriptor_budget(c.limit, c.held);
    EXPECT_EQ(budget.limit, c.limit);
    EXPECT_EQ(budget.held, c.held);
    EXPECT_EQ(budget.http_connections, c.http);
    EXPECT_EQ(budget.mqtt_descriptors, c.mqtt);
    EXPECT_EQ(budget.broker_own, c.broker_own);
    EXPECT_EQ(budget.reserve, c.reserve);
    EXPECT_EQ(budget.rest, c.rest);
    EXPECT_EQ(budget.held + budget.http_connections + budget.mqtt_descriptors +
                  budget.broker_own + budget.reserve + budget.rest,
              c.limit);
  }
}

// The least is the first budget with HTTP connections and two MQTT connections (three
// descriptors each); one less has no room for the second, and nothing left gives the listeners
// nothing.
TEST(DescriptorBudget, TheLeastHoldsHttpAndTwoMqttConnections) {
  const std::size_t least = least_usable_descriptors();
  EXPECT_EQ(least, 35u);
  const auto at_least = descriptor_budget(1000 + least, 1000);
  EXPECT_GE(at_least.http_connections, 1u);
  EXPECT_EQ(at_least.mqtt_descriptors, 2 * kMqttConnectionDescriptors);
  EXPECT_EQ(at_least.rest, kLeastRest);
  EXPECT_LT(descriptor_budget(999 + least, 1000).mqtt_descriptors, 2 * kMqttConnectionDescriptors);
  const auto none = descriptor_budget(64, 100);
  EXPECT_EQ(none.http_connections, 0u);
  EXPECT_EQ(none.mqtt_descriptors, 0u);
}

// Sets the soft descriptor limit for one test and puts it back after.
class SoftLimit {
 public:
  explicit SoftLimit(std::size_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(soft);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~SoftLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

// The measure counts what the process holds, inherited or its own, and sizes the parts from what
// the limit leaves; below the least it sets nothing and says what the node needs.
TEST(DescriptorBudget, TheMeasureCountsWhatTheProcessHolds) {
  const std::size_t before = open_descriptors();
  std::vector<int> held;
  for (int i = 0; i < 5; ++i) held.push_back(::open("/dev/null", O_RDONLY));
  EXPECT_EQ(open_descriptors(), before + 5);
  const std::size_t holding = before + 5;
  {
    const std::size_t limit = holding + least_usable_descriptors() - 1;
    SoftLimit soft(limit);
    const std::size_t measured_before = process_descriptor_budget().held;
    const auto refused = measure_process_descriptor_budget();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(),
              "the open-file limit (ulimit -n) of " + std::to_string(limit) +
                  " is too low to serve: the process holds " + std::to_string(holding) +
                  " descriptors and needs 35 more (HTTP and MQTT connections, the broker's own "
                  "clients, the listeners' spares and the rest of the process); raise ulimit -n "
                  "to at least " + std::to_string(limit + 1));
    // A refusal sets nothing.
    EXPECT_EQ(process_descriptor_budget().held, measured_before);
  }
  {
    SoftLimit soft(holding + 300);
    const auto measured = measure_process_descriptor_budget();
    ASSERT_TRUE(measured.has_value()) << measured.error();
    EXPECT_EQ(measured->held, holding);
    EXPECT_EQ(measured->http_connections,
              descriptor_budget(holding + 300, holding).http_connections);
    EXPECT_EQ(process_descriptor_budget().held, holding);
    EXPECT_EQ(process_descriptor_budget().mqtt_descriptors, measured->mqtt_descriptors);
  }
  for (const int fd : held) ::close(fd);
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

// A connection taken with a spare and closed through its lease leaves its number as the spare at
// once, whether another spare is held to copy or none is: no open in between finds a free
// number, so another thread's accept could not have taken the spare's place.
TEST(DescriptorReserve, AClosedConnectionsNumberIsTheSpareAgainAtOnce) {
  for (const std::size_t spares : {1u, 2u}) {
    SCOPED_TRACE(spares);
    Listening listening;
    const int client = listening.client();
    DescriptorReserve reserve(spares);
    ASSERT_EQ(reserve.fill(), spares);
    Exhausted exhausted;
    ASSERT_TRUE(listening.connect(client));
    auto taken = reserve.accept(listening.listener);
    ASSERT_TRUE(taken.has_value());
    taken->lease.close_socket(taken->socket);
    EXPECT_TRUE(Listening::closed(client));
    const int opened = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_LT(opened, 0) << "a number was free after the close";
    if (opened >= 0) ::close(opened);
    for (std::size_t i = 0; i < spares; ++i) EXPECT_TRUE(reserve.lend().has_value()) << i;
  }
}

// A reserve resized to the measured budget's part opens the spares it lacks and closes those past
// it; a lent spare counts against the new size, and is not opened again past it.
TEST(DescriptorReserve, AResizedReserveHoldsItsNewCount) {
  DescriptorReserve reserve(2);
  const std::size_t before = open_descriptors();
  EXPECT_EQ(reserve.fill(), 2u);
  EXPECT_EQ(reserve.resize(5), 5u);
  EXPECT_EQ(open_descriptors(), before + 5);
  {
    auto lent = reserve.lend();
    ASSERT_TRUE(lent.has_value());
    EXPECT_EQ(reserve.resize(3), 2u);
    EXPECT_EQ(open_descriptors(), before + 2);
  }
  EXPECT_EQ(open_descriptors(), before + 3);
  EXPECT_EQ(reserve.resize(1), 1u);
  EXPECT_EQ(open_descriptors(), before + 1);
}

// A lend that finds every spare lent asks for one back (the HTTP listeners end the oldest drain
// holding one), and the next lend has it; a reserve that could open none has lent none, and asks
// nothing.
std::optional<DescriptorReserve::Lease> asked_back;
int asks = 0;

TEST(DescriptorReserve, ALendThatFindsEverySpareLentAsksForOneBack) {
  const auto give_back = [] {
    ++asks;
    asked_back.reset();
  };
  DescriptorReserve reserve(1);
  reserve.on_all_lent(give_back);
  ASSERT_EQ(reserve.fill(), 1u);
  auto lent = reserve.lend();
  ASSERT_TRUE(lent.has_value());
  asked_back.emplace(std::move(*lent));
  EXPECT_FALSE(reserve.lend().has_value());
  EXPECT_EQ(asks, 1);
  EXPECT_FALSE(asked_back.has_value());
  EXPECT_TRUE(reserve.lend().has_value());
  EXPECT_EQ(asks, 1);

  DescriptorReserve none_opened(1);
  none_opened.on_all_lent(give_back);
  {
    Exhausted exhausted;
    EXPECT_FALSE(none_opened.lend().has_value());
  }
  EXPECT_EQ(asks, 1);
}

}  // namespace
}  // namespace corvane::core
