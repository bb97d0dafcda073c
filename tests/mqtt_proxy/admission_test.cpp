// The guards of a connection before its client is known: the frame reader, which refuses a frame
// that announces more than its bound from the header alone and holds only what has arrived, the
// table of connections still without their CONNECT, which evicts the oldest of an address (or of
// all) instead of refusing newcomers, and the listeners' share of descriptors, split evenly among
// client networks.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mqtt_proxy/admission.hpp"
#include "mqtt_proxy/framing.hpp"
#include "support.hpp"

namespace corvane::mqtt_proxy {
namespace {

using namespace testing;
using Kind = codec::FrameFault::Kind;

// Feeds `stream` to the reader in reads of `chunk` bytes; what came out before it stopped.
struct Fed {
  std::vector<std::string> frames;
  std::optional<codec::FrameFault> fault;
  std::size_t bytes_fed = 0;  // when it stopped
  std::size_t most_buffered = 0;
};

Fed feed(FrameReader& reader, std::string_view stream, std::size_t chunk) {
  Fed out;
  while (out.bytes_fed < stream.size() && !out.fault) {
    auto room = reader.prepare(chunk);
    const std::size_t n = std::min(chunk, stream.size() - out.bytes_fed);
    std::memcpy(room.data(), stream.data() + out.bytes_fed, n);
    reader.commit(n);
    out.bytes_fed += n;
    out.most_buffered = std::max(out.most_buffered, reader.buffered().size());
    for (;;) {
      auto next = reader.next();
      if (!next) {
        out.fault = next.error();
        break;
      }
      if (!*next) break;
      out.frames.emplace_back(**next);
    }
  }
  return out;
}

TEST(FrameReader, RefusesAnAnnouncedFrameFromItsHeader) {
  const std::string connect = connect_packet({});
  const std::string ping = bytes({0xC0, 0x00});
  // 256 MiB announced by a CONNECT header: "\x10\xff\xff\xff\x7f" is 268,435,455.
  const std::string huge = bytes({0x10, 0xFF, 0xFF, 0xFF, 0x7F}) + std::string(200'000, 'x');
  struct Case {
    std::string name;
    std::size_t bound;
    std::string stream;
    std::size_t chunk;
    std::vector<std::string> frames;
    std::optional<Kind> fault;
    std::size_t most_fed;  // the fault is seen by then
  };
  const std::string at_bound = publish_v4("t", std::string(100 - 2 - 3, 'y'));  // 100 bytes
  const std::vector<Case> cases = {
      {"frames across reads of one byte", 1000, connect + ping + at_bound, 1,
       {connect, ping, at_bound}, std::nullopt, 0},
      {"several frames in one read", 1000, connect + ping + ping, 4096, {connect, ping, ping},
       std::nullopt, 0},
      {"a frame of exactly the bound", 100, at_bound, 7, {at_bound}, std::nullopt, 0},
      {"one byte over the bound, refused at its header", 99, at_bound, 1, {},
       Kind::PayloadTooLarge, 2},
      {"256 MiB announced: refused after the first read", 16'384, huge, 16'384, {},
       Kind::PayloadTooLarge, 16'384},
      {"256 MiB announced after a good frame", 16'384, connect + huge, 4096, {connect},
       Kind::PayloadTooLarge, 4096},
      {"a length that does not end in four bytes", 1000,
       ping + bytes({0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}), 1, {ping},
       Kind::MalformedRemainingLength, 7},
      {"a frame cut short waits for more", 1000, connect + ping.substr(0, 1), 3, {connect},
       std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameReader reader(c.bound);
    const auto fed = feed(reader, c.stream, c.chunk);
    EXPECT_EQ(fed.frames, c.frames);
    ASSERT_EQ(fed.fault.has_value(), c.fault.has_value());
    if (c.fault) {
      EXPECT_EQ(fed.fault->kind, *c.fault);
      EXPECT_LE(fed.bytes_fed, c.most_fed);
    }
    // Never more than a frame within the bound and one read.
    EXPECT_LE(fed.most_buffered, c.bound + c.chunk);
  }
}

TEST(FrameReader, TheBoundRisesOnceTheClientIsKnown) {
  FrameReader reader(kMaxConnectFrameLength);
  const std::string connect = connect_packet({});
  const std::string publish = publish_v4("big", std::string(40'000, 'p'));
  auto fed = feed(reader, connect, 4096);
  ASSERT_EQ(fed.frames, std::vector<std::string>{connect});
  reader.set_max_frame_length(65'536);
  fed = feed(reader, publish, 16'384);
  EXPECT_FALSE(fed.fault.has_value());
  EXPECT_EQ(fed.frames, std::vector<std::string>{publish});
  // The same PUBLISH as a first packet is refused from its header.
  FrameReader first(kMaxConnectFrameLength);
  fed = feed(first, publish, 16'384);
  ASSERT_TRUE(fed.fault.has_value());
  EXPECT_EQ(fed.fault->kind, Kind::PayloadTooLarge);
}

TEST(PendingConnections, TheOldestOfAnAddressOrOfAllMakesRoom) {
  PendingConnections table(PendingLimits{4, 2});
  std::vector<std::string> evicted;
  std::mutex mutex;
  auto admit = [&](std::string address, std::string name) {
    return table.admit(std::move(address), [&evicted, &mutex, name] {
      std::lock_guard lock(mutex);
      evicted.push_back(name);
    });
  };
  auto a1 = admit("10.0.0.1", "a1");
  auto a2 = admit("10.0.0.1", "a2");
  auto b1 = admit("10.0.0.2", "b1");
  EXPECT_TRUE(evicted.empty());
  // A third connection of one address pushes out that address's oldest, not another's.
  auto a3 = admit("10.0.0.1", "a3");
  EXPECT_EQ(evicted, std::vector<std::string>{"a1"});
  EXPECT_EQ(table.size("10.0.0.1"), 2u);
  // Past the total the oldest of all goes.
  auto c1 = admit("10.0.0.3", "c1");
  auto d1 = admit("10.0.0.4", "d1");
  EXPECT_EQ(evicted, (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(table.size(), 4u);
  // A connection that sent its CONNECT leaves the table and is never evicted afterwards.
  b1.release();
  a1.release();  // evicted already: nothing happens
  EXPECT_EQ(table.size(), 3u);
  // A full listener makes room by evicting the oldest waiting connection.
  EXPECT_TRUE(table.evict_oldest());
  EXPECT_EQ(evicted, (std::vector<std::string>{"a1", "a2", "a3"}));
  EXPECT_EQ(table.evicted(), 3u);
  {
    auto moved = std::move(c1);
  }
  EXPECT_EQ(table.size(), 1u);
  d1.release();
  EXPECT_FALSE(table.evict_oldest());
  EXPECT_EQ(table.size(), 0u);
}

// The listeners' share counts descriptors: a waiting connection's one goes to whoever takes its
// place, the oldest first, and is given back once with whatever holds it last.
TEST(OpenConnections, WaitingConnectionsGiveTheirDescriptorsUpOldestFirst) {
  OpenConnections open(2);  // 6 descriptors
  std::vector<std::string> ended;
  auto admit = [&](std::string name) {
    return open.admit("10.0.0.1", [&ended, name] { ended.push_back(name); });
  };
  auto a = admit("a");
  auto b = admit("b");
  ASSERT_TRUE(a && b);
  // "a" sends its CONNECT: its link's two more descriptors are free.
  ASSERT_TRUE(a->connect_arrived());
  EXPECT_TRUE(a->grow(2));
  EXPECT_EQ(open.descriptors_held(), 4u);
  auto c = admit("c");
  auto d = admit("d");
  ASSERT_TRUE(c && d);
  EXPECT_EQ(open.descriptors_held(), 6u);
  // A newcomer at the share takes the oldest waiting one's descriptor.
  auto e = admit("e");
  ASSERT_TRUE(e);
  EXPECT_EQ(ended, std::vector<std::string>{"b"});
  EXPECT_FALSE(b->connect_arrived());
  EXPECT_EQ(b->descriptors(), 0u);
  b.reset();
  EXPECT_EQ(open.descriptors_held(), 6u);
  // "c" sends its CONNECT with no descriptor free: "d" and then "e" give theirs.
  ASSERT_TRUE(c->connect_arrived());
  EXPECT_TRUE(c->grow(2));
  EXPECT_EQ(c->descriptors(), 3u);
  EXPECT_EQ(ended, (std::vector<std::string>{"b", "d", "e"}));
  // Only connections that have sent their CONNECT hold descriptors now: a newcomer is turned away.
  EXPECT_FALSE(admit("f"));
  EXPECT_EQ(ended.size(), 3u);
  EXPECT_EQ(open.descriptors_held(), 6u);
  a.reset();
  c.reset();
  d.reset();
  e.reset();
  EXPECT_EQ(open.descriptors_held(), 0u);
}

// Logins waiting for their turn at the login checks (one descriptor each) give way by the
// connection cap's rule: to a newcomer of a network holding less than an even share, a login of
// the network holding the most; to one of a network at its even share or more, one of its own,
// even when another network's waits longer; a login whose turn came, or that is being checked,
// never. Before, the connections that had sent their CONNECT (their logins waiting for a check)
// held the whole share and every newcomer was closed at once.
TEST(OpenConnections, TheShareIsSplitEvenlyAmongClientNetworks) {
  OpenConnections open(4);  // 12 descriptors, 4 connections by the even shares
  std::vector<std::string> ended;
  std::map<std::string, std::shared_ptr<OpenConnections::Place>> places;
  const auto admit = [&](const std::string& name, const std::string& address) {
    auto place = open.admit(address, [&ended, name] { ended.push_back(name); });
    if (place) places[name] = place;
    return place != nullptr;
  };
  // A login that sent its CONNECT and waits for its turn: one descriptor, and it may give way.
  const auto queued = [&](const std::string& name, const std::string& address) {
    if (!admit(name, address)) return false;
    if (!places[name]->connect_arrived()) return false;
    places[name]->queue();
    return true;
  };
  // 10.0.0.2's login waits for its turn, the oldest of all; 10.0.0.1 holds a login being checked
  // (its link taken) and eight queued behind it: the share is held.
  ASSERT_TRUE(queued("b-queued", "10.0.0.2"));
  ASSERT_TRUE(queued("checked", "10.0.0.1"));
  ASSERT_TRUE(places["checked"]->unqueue());
  ASSERT_TRUE(places["checked"]->grow(2));
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(queued("a" + std::to_string(i), "10.0.0.1"));
  EXPECT_EQ(open.descriptors_held(), 12u);
  // 10.0.0.1, over its even share, takes the place of its own oldest queued login, not of the
  // older one of the other network.
  ASSERT_TRUE(queued("a8", "10.0.0.1"));
  EXPECT_EQ(ended, std::vector<std::string>{"a0"});
  // 10.0.0.2, under its even share, takes one of 10.0.0.1's, and two more once its CONNECT is in.
  ASSERT_TRUE(admit("b", "10.0.0.2"));
  EXPECT_EQ(ended, (std::vector<std::string>{"a0", "a1"}));
  ASSERT_TRUE(places["b"]->connect_arrived());
  ASSERT_TRUE(places["b"]->grow(2));
  EXPECT_EQ(ended, (std::vector<std::string>{"a0", "a1", "a2", "a3"}));
  // At its even share (2 of 4) 10.0.0.2 takes the place of its own.
  ASSERT_TRUE(admit("b2", "10.0.0.2"));
  EXPECT_EQ(ended.back(), "b-queued");
  // A login whose turn came gives way no more; the one being checked never did.
  ASSERT_TRUE(places["a4"]->unqueue());
  for (const auto& gone : ended) EXPECT_FALSE(places[gone]->unqueue()) << gone;
  EXPECT_EQ(std::count(ended.begin(), ended.end(), "checked"), 0);
  EXPECT_EQ(open.descriptors_held(), 12u);
  places.clear();
  EXPECT_EQ(open.descriptors_held(), 0u);
}

// Many threads of three networks admit, link and end connections while others make room: every
// descriptor is given back once, whoever held it last.
TEST(OpenConnections, ManyThreadsTakeAndGiveBackEveryDescriptorOnce) {
  OpenConnections open(8);
  std::atomic<int> ended = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::shared_ptr<OpenConnections::Place>> held;
      const std::string address = "10.0.0." + std::to_string(t % 3);
      for (int i = 0; i < 2000; ++i) {
        auto place = open.admit(address, [&] { ++ended; });
        if (!place) continue;
        if (i % 3 == 0 && place->connect_arrived()) {
          if (i % 2 == 0) {
            (void)place->grow(2);
          } else {
            place->queue();
          }
        }
        held.push_back(std::move(place));
        if (held.size() > 4) held.erase(held.begin());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(open.descriptors_held(), 0u);
  EXPECT_GT(ended.load(), 0);
}

TEST(PendingConnections, ManyThreadsAdmitAndReleaseWithinTheBounds) {
  PendingConnections table(PendingLimits{64, 8});
  std::atomic<int> evictions = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::vector<PendingConnections::Ticket> held;
      for (int i = 0; i < 2000; ++i) {
        held.push_back(table.admit("10.0.0." + std::to_string(t % 3), [&] { ++evictions; }));
        EXPECT_LE(table.size(), 64u);
        if (held.size() > 20) held.erase(held.begin());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(static_cast<std::uint64_t>(evictions.load()), table.evicted());
  EXPECT_GT(evictions.load(), 0);
}

}  // namespace
}  // namespace corvane::mqtt_proxy
