// The two guards of a connection before its client is known: the frame reader, which refuses a
// frame that announces more than its bound from the header alone and holds only what has arrived,
// and the table of connections still without their CONNECT, which evicts the oldest of an address
// (or of all) instead of refusing newcomers.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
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
  auto open = std::make_shared<OpenConnections>(2);  // 6 descriptors
  PendingConnections table(PendingLimits{16, 16});
  std::vector<std::string> evicted;
  auto admit = [&](std::string name) {
    auto slot = open->take(1);
    EXPECT_TRUE(slot.has_value()) << name;
    return table.admit("10.0.0.1", [&evicted, name] { evicted.push_back(name); }, std::move(slot));
  };
  auto a = admit("a");
  auto b = admit("b");
  // One without descriptors of its own (the broker's kind) is never asked for them.
  auto plain = table.admit("10.0.0.2", [&evicted] { evicted.push_back("plain"); });
  // "a" sends its CONNECT: its link's two more descriptors are free.
  auto a_slot = a.leave();
  ASSERT_TRUE(a_slot.has_value());
  EXPECT_TRUE(open->grow(*a_slot, 2));
  EXPECT_EQ(open->descriptors_held(), 4u);
  auto c = admit("c");
  auto d = admit("d");
  EXPECT_FALSE(open->take(1).has_value());
  // A newcomer at the share takes the oldest waiting one's descriptor.
  auto given = table.take_oldest_slot();
  ASSERT_TRUE(given.has_value());
  EXPECT_EQ(evicted, std::vector<std::string>{"b"});
  EXPECT_FALSE(b.leave().has_value());
  EXPECT_EQ(open->descriptors_held(), 6u);
  given.reset();
  EXPECT_EQ(open->descriptors_held(), 5u);
  // "c" sends its CONNECT with one descriptor free: "d" gives the other.
  auto c_slot = c.leave();
  ASSERT_TRUE(c_slot.has_value());
  EXPECT_FALSE(open->grow(*c_slot, 2));
  EXPECT_TRUE(open->grow(*c_slot, 1));
  auto from_d = table.take_oldest_slot();
  ASSERT_TRUE(from_d.has_value());
  c_slot->merge(std::move(*from_d));
  EXPECT_EQ(c_slot->descriptors(), 3u);
  EXPECT_EQ(evicted, (std::vector<std::string>{"b", "d"}));
  // Only connections that have sent their CONNECT hold descriptors now: nothing more to give.
  EXPECT_FALSE(table.take_oldest_slot().has_value());
  EXPECT_EQ(table.size(), 1u);  // "plain"
  a_slot.reset();
  c_slot.reset();
  EXPECT_EQ(open->descriptors_held(), 0u);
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
