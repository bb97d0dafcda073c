// The bound on connections draining after an answer that ended them: past it the oldest drain of
// the client network holding the most ends (its socket shut down, so that its read ends), a drain
// that leaves makes room, and a spare of the descriptor reserve is asked back from the oldest
// drain holding one whose client has fallen silent. Each drain's socket is one end of a socket
// pair, whose other end tells whether it was shut down.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <string>

#include "http_server/draining_connections.hpp"

namespace corvane::http_server {
namespace {

using Drain = DrainingConnections::Drain;

// Socket pairs: the drains hold `server(i)`; `shut(i)` tells whether that end was shut down.
class Pairs {
 public:
  Pairs() {
    for (auto& pair : pairs_) EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair.data()), 0);
  }
  ~Pairs() {
    for (auto& pair : pairs_) {
      ::close(pair[0]);
      ::close(pair[1]);
    }
  }
  int server(std::size_t i) const { return pairs_[i][0]; }
  // The peer reads the end of the stream at once rather than waiting for bytes.
  bool shut(std::size_t i) const {
    char byte;
    return ::recv(pairs_[i][1], &byte, 1, MSG_DONTWAIT) == 0;
  }

 private:
  std::array<std::array<int, 2>, 8> pairs_{};
};

// Every drain of a network of its own: the oldest goes first.
TEST(DrainingConnections, PastTheBoundTheOldestDrainEnds) {
  DrainingConnections all;
  Pairs pairs;
  std::array<std::unique_ptr<Drain>, 6> drains;
  const auto network = [](std::size_t i) { return "10.0.0." + std::to_string(i); };
  for (std::size_t i = 0; i < 3; ++i) {
    drains[i] = std::make_unique<Drain>(all, pairs.server(i), network(i), 3);
  }
  EXPECT_EQ(all.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_FALSE(drains[i]->ended() || pairs.shut(i)) << i;

  // A fourth ends the first one, and only it.
  drains[3] = std::make_unique<Drain>(all, pairs.server(3), network(3), 3);
  EXPECT_EQ(all.size(), 3u);
  EXPECT_TRUE(drains[0]->ended());
  EXPECT_TRUE(pairs.shut(0));
  for (std::size_t i = 1; i < 4; ++i) EXPECT_FALSE(drains[i]->ended() || pairs.shut(i)) << i;

  // One that ends by itself makes room: the next ends none.
  drains[2].reset();
  drains[4] = std::make_unique<Drain>(all, pairs.server(4), network(4), 3);
  EXPECT_EQ(all.size(), 3u);
  EXPECT_FALSE(drains[1]->ended() || pairs.shut(1));

  // A bound of one (as of zero) leaves the newest alone: every older one ends, oldest first.
  drains[5] = std::make_unique<Drain>(all, pairs.server(5), network(5), 0);
  EXPECT_EQ(all.size(), 1u);
  for (const std::size_t i : {1u, 3u, 4u}) EXPECT_TRUE(drains[i]->ended() && pairs.shut(i)) << i;
  EXPECT_FALSE(drains[5]->ended() || pairs.shut(5));
  // An ended drain leaves the list once only.
  drains[1].reset();
  EXPECT_EQ(all.size(), 1u);
}

// One network's flood ends its own drains: the network holding the most gives up its oldest,
// and of networks holding as many, the one whose oldest drain is oldest.
TEST(DrainingConnections, TheNetworkHoldingTheMostGivesUpItsOldest) {
  DrainingConnections all;
  Pairs pairs;
  std::array<std::unique_ptr<Drain>, 8> drains;
  const std::string flood = "10.0.0.9", other = "10.0.0.1", third = "2001:db8::";
  drains[0] = std::make_unique<Drain>(all, pairs.server(0), other, 4);
  for (std::size_t i = 1; i < 4; ++i) {
    drains[i] = std::make_unique<Drain>(all, pairs.server(i), flood, 4);
  }
  // The bound is reached: the flood's next ends its own oldest, not the older drain of another.
  drains[4] = std::make_unique<Drain>(all, pairs.server(4), flood, 4);
  EXPECT_TRUE(drains[1]->ended() && pairs.shut(1));
  EXPECT_FALSE(drains[0]->ended() || pairs.shut(0));
  // Another network's newcomer ends the flood's oldest too.
  drains[5] = std::make_unique<Drain>(all, pairs.server(5), third, 4);
  EXPECT_TRUE(drains[2]->ended() && pairs.shut(2));
  EXPECT_FALSE(drains[0]->ended() || drains[3]->ended() || drains[4]->ended());
  // Once the flood holds one, as every other network does, the oldest drain of all goes.
  drains[3].reset();
  drains[6] = std::make_unique<Drain>(all, pairs.server(6), "10.0.0.5", 4);
  EXPECT_EQ(all.size(), 4u);
  drains[7] = std::make_unique<Drain>(all, pairs.server(7), third, 4);
  EXPECT_TRUE(drains[0]->ended() && pairs.shut(0));
  EXPECT_FALSE(drains[4]->ended() || drains[5]->ended() || drains[6]->ended());
  EXPECT_EQ(all.size(), 4u);
}

// Asked for a spare, the oldest drain holding one whose client has sent nothing since the last ask
// gives it up: a new drain has one ask's grace, and one whose client goes on sending keeps its
// spare, however old; drains without a spare are never asked.
TEST(DrainingConnections, ASpareIsAskedBackFromTheOldestSilentDrainHoldingOne) {
  DrainingConnections all;
  Pairs pairs;
  Drain plain(all, pairs.server(0), "10.0.0.1", 10);
  Drain sending(all, pairs.server(1), "10.0.0.2", 10, true);
  Drain first_silent(all, pairs.server(2), "10.0.0.1", 10, true);
  Drain second_silent(all, pairs.server(3), "10.0.0.3", 10, true);

  EXPECT_FALSE(all.end_oldest_holding_spare());
  for (int ask = 0; ask < 2; ++ask) {
    sending.client_sent();
    plain.client_sent();
    EXPECT_TRUE(all.end_oldest_holding_spare());
  }
  EXPECT_TRUE(first_silent.ended() && pairs.shut(2));
  EXPECT_TRUE(second_silent.ended() && pairs.shut(3));
  sending.client_sent();
  EXPECT_FALSE(all.end_oldest_holding_spare());
  EXPECT_FALSE(sending.ended() || pairs.shut(1));
  // Fallen silent, it goes at the next ask.
  EXPECT_TRUE(all.end_oldest_holding_spare());
  EXPECT_TRUE(sending.ended() && pairs.shut(1));
  EXPECT_FALSE(all.end_oldest_holding_spare());
  EXPECT_FALSE(plain.ended() || pairs.shut(0));
  EXPECT_EQ(all.size(), 1u);
}

}  // namespace
}  // namespace corvane::http_server
