// The semaphore whose permits several owners share: whose turn a free permit is, each owner's
// share (a fixed one, or an even one that holders give way for), and the queue rules it keeps
// from the plain semaphore (cancel, close, many threads).

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/owner_semaphore.hpp"
#include "core/uuid.hpp"

namespace {

namespace asio = boost::asio;
using corvane::Owner;
using corvane::core::AcquireError;
using corvane::core::OwnerPermit;
using corvane::core::OwnerSemaphore;
using Acquired = std::expected<OwnerPermit, AcquireError>;

Owner organization() { return Owner::organization(corvane::new_uuid_v4()); }

// The waiters of a test: each keeps the permit it got, under its name, in the order granted.
struct Waiters {
  asio::io_context io;
  std::vector<std::string> granted;
  std::map<std::string, OwnerPermit> held;
  std::map<std::string, std::optional<Acquired>> failed;

  std::map<std::string, std::stop_source> give_way;

  void wait(OwnerSemaphore& sem, Owner owner, std::string name,
            asio::cancellation_signal* cancel = nullptr, std::uint64_t rank = 0) {
    spawn(std::move(name), cancel, [&sem, owner = std::move(owner), rank] {
      return sem.acquire(owner, rank);
    });
  }
  // As a holder that gives its permit back when asked (asked() names it then).
  void wait_yielding(OwnerSemaphore& sem, Owner owner, std::string name, bool again = false) {
    std::stop_source source;
    give_way[name] = source;
    spawn(std::move(name), nullptr, [&sem, owner = std::move(owner), source, again] {
      return sem.acquire_yielding(owner, source, again);
    });
  }
  // The holders asked to give way, by name.
  std::vector<std::string> asked() const {
    std::vector<std::string> out;
    for (const auto& [name, source] : give_way) {
      if (source.stop_requested()) out.push_back(name);
    }
    return out;
  }
  template <typename Acquire>
  void spawn(std::string name, asio::cancellation_signal* cancel, Acquire acquire) {
    auto task = [this, name = std::move(name), acquire]() -> asio::awaitable<void> {
      auto waiting = acquire();
      auto permit = co_await std::move(waiting);
      if (permit) {
        granted.push_back(name);
        held[name] = std::move(*permit);
      } else {
        failed[name] = std::move(permit);
      }
    };
    if (cancel) {
      asio::co_spawn(io, task, asio::bind_cancellation_slot(cancel->slot(), asio::detached));
    } else {
      asio::co_spawn(io, task, asio::detached);
    }
    settle();
  }
  void settle() {
    io.poll();
    io.restart();
  }
  void release(const std::string& name) {
    held.at(name).release();
    settle();
  }
};

// A free permit goes to the waiting owner holding the fewest, among equals the one served longest
// ago (then the one waiting longest), never to the next of one owner's queue because it came
// first: owners take turns.
TEST(OwnerSemaphore, AFreePermitGoesToTheWaitingOwnerHoldingFewest) {
  OwnerSemaphore sem(2, 2);
  const Owner a = organization(), b = organization(), c = organization();
  Waiters w;
  w.wait(sem, a, "a-first");
  w.wait(sem, a, "a-second");
  w.wait(sem, a, "a0");
  w.wait(sem, a, "a1");
  w.wait(sem, b, "b0");
  w.wait(sem, c, "c0");
  ASSERT_EQ(w.granted, (std::vector<std::string>{"a-first", "a-second"}));
  EXPECT_EQ(sem.waiting(), 4u);

  w.release("a-first");   // A holds 1, B and C none and were never served: B waited longer
  w.release("a-second");  // A and C hold none: A was served, C not yet
  w.release("b0");        // A holds none, C one
  w.release("c0");        // only A waits
  EXPECT_EQ(w.granted, (std::vector<std::string>{"a-first", "a-second", "b0", "c0", "a0", "a1"}));
  EXPECT_EQ(sem.waiting(), 0u);
}

// Among waiting owners that hold as few, the one whose next waiter has the lower rank goes first,
// whatever came first and whoever was served longer ago; equal ranks take turns as before.
TEST(OwnerSemaphore, ALowerRankGoesFirstAmongOwnersHoldingAsFew) {
  OwnerSemaphore sem(1, 1);
  const Owner holder = organization(), a = organization(), b = organization(),
              c = organization();
  Waiters w;
  w.wait(sem, holder, "holder");
  w.wait(sem, a, "a-ranked", nullptr, 5);
  w.wait(sem, b, "b-ranked", nullptr, 2);
  w.wait(sem, c, "c", nullptr, 0);
  w.release("holder");
  w.release("c");
  w.release("b-ranked");
  EXPECT_EQ(w.granted, (std::vector<std::string>{"holder", "c", "b-ranked", "a-ranked"}));
}

// An owner holds at most its share even while permits are free; the others take those at once;
// a self-hosted node, the process's one owner, may hold every permit.
TEST(OwnerSemaphore, EachOwnerHoldsAtMostItsShareAndTheNodeAll) {
  OwnerSemaphore sem(4, 2);
  const Owner a = organization(), b = organization();
  Waiters w;
  w.wait(sem, a, "a0");
  w.wait(sem, a, "a1");
  w.wait(sem, a, "a2");
  EXPECT_FALSE(sem.try_acquire(a));
  EXPECT_EQ(sem.available(), 2u);
  EXPECT_EQ(sem.held(a), 2u);
  w.wait(sem, b, "b0");
  EXPECT_EQ(w.granted, (std::vector<std::string>{"a0", "a1", "b0"}));
  w.release("a0");
  EXPECT_EQ(w.granted.back(), "a2");
  EXPECT_EQ(sem.held(a), 2u);

  OwnerSemaphore node(4, 1);
  std::vector<OwnerPermit> all;
  while (auto permit = node.try_acquire(Owner::node())) all.push_back(std::move(*permit));
  EXPECT_EQ(all.size(), 4u);
  EXPECT_EQ(OwnerSemaphore(3, 0).share(), 1u) << "a share of at least one";
  EXPECT_EQ(OwnerSemaphore(3, 9).share(), 3u) << "a share of at most every permit";
}

// Under even shares an owner alone takes every permit. Once they are all held, an owner waiting
// under its even share (the permits spread over the owners holding or waiting) has one asked
// back from the owner holding the most over its even share, its longest held, and two more than
// the waiter at least: so never an owner's only permit, and with more owners than permits some
// wait. A holder that cannot give way is never asked; one that gave way waits first among its
// owner's waiters.
TEST(OwnerSemaphore, UnderEvenSharesTheOwnerHoldingTheMostGivesWay) {
  using corvane::core::even_shares;
  using Names = std::vector<std::string>;
  {
    OwnerSemaphore sem(4, even_shares);
    const Owner a = organization(), b = organization(), c = organization();
    Waiters w;
    for (const char* name : {"a0", "a1", "a2", "a3"}) w.wait_yielding(sem, a, name);
    EXPECT_EQ(w.granted, (Names{"a0", "a1", "a2", "a3"}));
    w.wait_yielding(sem, b, "b0");
    EXPECT_EQ(w.asked(), (Names{"a0"}));
    w.release("a0");
    EXPECT_EQ(w.granted.back(), "b0");
    w.wait_yielding(sem, b, "b1");  // A holds 3 of 4 between two owners
    EXPECT_EQ(w.asked(), (Names{"a0", "a1"}));
    w.release("a1");
    w.wait_yielding(sem, b, "b2");  // 2 and 2: an even share each
    w.wait_yielding(sem, b, "b3");
    w.wait_yielding(sem, b, "b-again", true);
    EXPECT_EQ(w.asked(), (Names{"a0", "a1"}));
    w.wait(sem, c, "c0");  // 2, 2 and 0 of 4: of the two holding the most, A has held longer
    EXPECT_EQ(w.asked(), (Names{"a0", "a1", "a2"}));
    w.release("a2");
    EXPECT_EQ(w.granted.back(), "c0");
    w.release("a3");  // B holds the most but waits, first with the one that gave way
    EXPECT_EQ(w.granted.back(), "b-again");
    EXPECT_EQ(w.asked(), (Names{"a0", "a1", "a2"}));
  }
  {
    OwnerSemaphore sem(2, even_shares);
    const Owner a = organization(), b = organization(), c = organization();
    Waiters w;
    w.wait(sem, a, "a0");
    w.wait(sem, a, "a1");
    w.wait_yielding(sem, b, "b0");
    EXPECT_EQ(sem.waiting(), 1u) << "the holders of A cannot give way";
    w.release("a0");
    EXPECT_EQ(w.granted.back(), "b0");
    w.wait_yielding(sem, c, "c0");
    EXPECT_TRUE(w.asked().empty()) << "one permit each, none an owner's second";
    w.release("a1");
    EXPECT_EQ(w.granted.back(), "c0");
  }
}

// Clients are weighed within their organization: a free permit goes to a client of the
// organization holding the fewest before a client of one holding more, whoever came first; and
// under even shares an organization's part is one organization's however many clients it names.
// Four clients of A holding one permit each give one back to B's client, then another, since A
// holds more than its even share (counted per client, no client of A would hold two more than
// B's, and B would wait); B's second client then takes one from B's first, within B's part.
TEST(OwnerSemaphore, AnOrganizationsClientsTakeOneOrganizationsTurns) {
  using corvane::core::even_shares;
  using Names = std::vector<std::string>;
  const Owner a = organization(), b = organization();
  const auto of = [](const Owner& owner, const char* client) {
    return Owner::client_of(owner, client);
  };
  {
    OwnerSemaphore sem(2, even_shares);
    Waiters w;
    w.wait(sem, of(a, "1"), "a1");
    w.wait(sem, of(a, "2"), "a2");
    w.wait(sem, of(a, "3"), "a3");
    w.wait(sem, of(b, "1"), "b1");
    w.release("a1");  // A holds one, B none: B's client before A's that came first
    EXPECT_EQ(w.granted, (Names{"a1", "a2", "b1"}));
    w.release("b1");
    EXPECT_EQ(w.granted.back(), "a3");
  }
  {
    OwnerSemaphore sem(4, even_shares);
    Waiters w;
    for (const char* client : {"1", "2", "3", "4"}) {
      w.wait_yielding(sem, of(a, client), std::string("a") + client);
    }
    w.wait_yielding(sem, of(b, "1"), "b1");
    EXPECT_EQ(w.asked(), (Names{"a1"})) << "A's client that has held longest";
    w.release("a1");
    EXPECT_EQ(w.granted.back(), "b1");
    w.wait_yielding(sem, of(b, "1"), "b1-second");
    EXPECT_EQ(w.asked(), (Names{"a1", "a2"})) << "A holds 3 of 4 between two organizations";
    w.release("a2");
    EXPECT_EQ(w.granted.back(), "b1-second");
    w.wait_yielding(sem, of(b, "2"), "b2");
    EXPECT_EQ(w.asked(), (Names{"a1", "a2", "b1"})) << "2 and 2: B's own client gives way";
    w.release("b1");
    EXPECT_EQ(w.granted.back(), "b2");
    EXPECT_EQ(sem.held(of(a, "3")) + sem.held(of(a, "4")), 2u);
  }
}

// A cancelled waiter leaves without a permit and without holding up the owners after it; close
// fails what waits and what comes later.
TEST(OwnerSemaphore, CancelledAndClosedWaitersTakeNothing) {
  OwnerSemaphore sem(1, 1);
  const Owner a = organization(), b = organization();
  Waiters w;
  w.wait(sem, a, "a0");
  asio::cancellation_signal cancel;
  w.wait(sem, b, "b-cancelled", &cancel);
  w.wait(sem, a, "a1");
  cancel.emit(asio::cancellation_type::terminal);
  w.settle();
  ASSERT_TRUE(w.failed["b-cancelled"].has_value());
  EXPECT_EQ(w.failed["b-cancelled"]->error(), AcquireError::Cancelled);
  EXPECT_EQ(sem.held(b), 0u);
  w.release("a0");
  EXPECT_EQ(w.granted, (std::vector<std::string>{"a0", "a1"}));

  w.wait(sem, b, "b-closed");
  sem.close();
  w.settle();
  w.wait(sem, b, "b-late");
  for (const char* name : {"b-closed", "b-late"}) {
    ASSERT_TRUE(w.failed[name].has_value()) << name;
    EXPECT_EQ(w.failed[name]->error(), AcquireError::Closed) << name;
  }
  w.release("a1");
  EXPECT_EQ(sem.available(), 1u);
}

TEST(OwnerSemaphore, ShareAndBoundHoldAcrossThreads) {
  constexpr int kTasks = 400;
  OwnerSemaphore sem(4, 2);
  const std::vector<Owner> owners = {organization(), organization(), organization()};
  asio::io_context io;
  std::atomic<int> inside = 0, most = 0, done = 0;
  std::vector<std::atomic<int>> inside_of(owners.size());
  std::atomic<int> most_of_one = 0;
  auto raise = [](std::atomic<int>& high, int now) {
    int seen = high.load();
    while (now > seen && !high.compare_exchange_weak(seen, now)) {
    }
  };
  for (int i = 0; i < kTasks; ++i) {
    const std::size_t which = static_cast<std::size_t>(i) % owners.size();
    asio::co_spawn(
        io,
        [&, which]() -> asio::awaitable<void> {
          auto permit = co_await sem.acquire(owners[which]);
          if (!permit) co_return;
          raise(most, ++inside);
          raise(most_of_one, ++inside_of[which]);
          auto executor = co_await asio::this_coro::executor;
          co_await asio::post(executor, asio::use_awaitable);
          --inside_of[which];
          --inside;
          ++done;
        },
        asio::detached);
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(done, kTasks);
  EXPECT_LE(most, 4);
  EXPECT_LE(most_of_one, 2);
  EXPECT_EQ(sem.available(), 4u);
}

}  // namespace
