// Calls at the node's bound of outbound connections, on either road (the suite runs on a plain
// runtime and on a lane): an idle connection gives its place to a new one, and a call that finds
// none, or finds its owner at its share, or the process out of descriptors, fails saying so.
// The bound's places are taken here without sockets, so the node's bound is met at any limit.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/uuid.hpp"
#include "fake_server.hpp"
#include "http_client/outbound_connections.hpp"
#include "run_support.hpp"

namespace corvane::http_client {
namespace {

using detail::OutboundConnections;
using detail::OutboundSlot;
using testing::call;
using testing::Connection;
using testing::FakeServer;
using testing::get;
using testing::SeenRequest;

void ok(const SeenRequest&, Connection& c) { c.reply(200, "ok"); }

HttpCall as(const Owner& owner) {
  HttpCall c;
  c.owner = owner;
  return c;
}

// `count` of the node's places taken for `owner`.
std::vector<OutboundSlot> take_places(const Owner& owner, std::size_t count) {
  std::vector<OutboundSlot> held;
  for (std::size_t i = 0; i < count; ++i) {
    auto slot = OutboundConnections::node().open(owner);
    if (!slot) break;
    held.push_back(std::move(*slot));
  }
  return held;
}

TEST(OutboundCalls, AtTheBoundAnIdleConnectionGivesWayElseTheCallIsRefused) {
  auto& node = OutboundConnections::node();
  FakeServer first(ok), second(ok), third(ok);
  ASSERT_TRUE(call(get(first.url("/"))));  // its connection stays idle
  auto held = take_places(Owner::node(), node.bound() - node.open_count());
  ASSERT_EQ(node.open_count(), node.bound());

  const auto to_second = call(get(second.url("/")));
  ASSERT_TRUE(to_second) << to_second.error().message;
  ASSERT_TRUE(call(get(first.url("/"))));
  EXPECT_EQ(first.accepted(), 2u) << "the first connection kept its place past the bound";

  // The last idle connection's place taken too: nothing is left to give way.
  auto last = node.open(Owner::node());
  ASSERT_TRUE(last) << last.error();
  const auto refused = call(get(third.url("/")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "outbound connection refused: the node's " + std::to_string(node.bound()) +
                " outbound connections are all in use (CORVANE__HTTP_CLIENT_MAX_CONNECTIONS)");
  EXPECT_EQ(refused.error().kind, FailureClass::Connect);
  EXPECT_EQ(third.accepted(), 0u);

  held.clear();
  EXPECT_TRUE(call(get(third.url("/"))));
}

// An organization at its share with nothing idle is refused while another is served.
TEST(OutboundCalls, AnOrganizationAtItsShareIsRefusedAndAnotherServed) {
  auto& node = OutboundConnections::node();
  FakeServer server(ok);
  const auto a = Owner::organization(new_uuid_v4());
  const auto b = Owner::organization(new_uuid_v4());
  auto held = take_places(a, node.share());
  ASSERT_EQ(node.open_count(a), node.share());
  const auto refused = call(get(server.url("/a")), as(a));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "outbound connection refused: its owner holds " + std::to_string(node.share()) +
                " of the node's " + std::to_string(node.bound()) +
                " outbound connections, its share, and none of them is idle "
                "(CORVANE__HTTP_CLIENT_MAX_CONNECTIONS)");
  const auto served = call(get(server.url("/b")), as(b));
  EXPECT_TRUE(served) << served.error().message;
}

// Every descriptor the process may open taken, until destroyed.
class DescriptorsTaken {
 public:
  DescriptorsTaken() {
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null < 0) return;
    taken_.push_back(null);
    for (int fd; (fd = ::fcntl(null, F_DUPFD_CLOEXEC, 0)) >= 0;) taken_.push_back(fd);
  }
  ~DescriptorsTaken() {
    for (const int fd : taken_) ::close(fd);
  }
  DescriptorsTaken(const DescriptorsTaken&) = delete;
  DescriptorsTaken& operator=(const DescriptorsTaken&) = delete;

 private:
  std::vector<int> taken_;
};

TEST(OutboundCalls, ACallOutOfDescriptorsSaysSo) {
  FakeServer used(ok), fresh(ok);
  ASSERT_TRUE(call(get(used.url("/"))));  // the runtime's own parts made before
  HttpOutcome refused;
  {
    const DescriptorsTaken all;
    refused = call(get(fresh.url("/")));
  }
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "cannot connect to 127.0.0.1 port " + std::to_string(fresh.port()) +
                ": the process is out of file descriptors (Too many open files)");
  EXPECT_EQ(refused.error().kind, FailureClass::Connect);
  EXPECT_TRUE(call(get(fresh.url("/"))));
}

}  // namespace
}  // namespace corvane::http_client
