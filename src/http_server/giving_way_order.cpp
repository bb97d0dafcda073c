#include "http_server/giving_way_order.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/intrusive/set.hpp>

#include "http_server/connection_shares.hpp"

namespace corvane::http_server {
namespace {

constexpr std::size_t kShards = 16;
constexpr auto kNever = std::numeric_limits<GivingWayOrder::Rep>::max();
constexpr auto kAlways = std::numeric_limits<GivingWayOrder::Rep>::min();

std::size_t shard_of_this_thread() {
  static std::atomic<std::size_t> threads{0};
  thread_local const std::size_t shard = threads.fetch_add(1) % kShards;
  return shard;
}

// A spread of the holders' priorities in their trees (SplitMix64's finaliser).
std::uint32_t priority_of(std::uint64_t seq) {
  seq += 0x9e3779b97f4a7c15ull;
  seq = (seq ^ (seq >> 30)) * 0xbf58476d1ce4e5b9ull;
  seq = (seq ^ (seq >> 27)) * 0x94d049bb133111ebull;
  return static_cast<std::uint32_t>(seq ^ (seq >> 31));
}

}  // namespace

// The lists of the holders of one share in one shard, and its place in the shard's ranking.
struct GivingWayOrder::Share {
  std::uint64_t id = 0;
  std::size_t count = 0;    // the connections the share holds, as last told
  std::size_t members = 0;  // holders of the share in the shard
  Holder* oldest = nullptr;  // its waiting ones, the oldest first
  Holder* newest = nullptr;
  Holder* tree = nullptr;   // its others, by key
  // Its first (the earliest of its lists' firsts) while it has one.
  Holder* first = nullptr;
  // What it is ranked by: its first's key when ranked, and never later than that key since. A
  // first that comes later, or goes, leaves the ranking as it is (a connection's every request
  // does both); the choice puts such a share in its place when it comes to it.
  Key ranked_key;
  boost::intrusive::set_member_hook<> hook;
};

namespace {

// The shares of a shard, the one holding the most first, then the one whose first is earliest.
struct Heavier {
  template <class S>
  bool operator()(const S& a, const S& b) const {
    if (a.count != b.count) return a.count > b.count;
    if (a.ranked_key != b.ranked_key) return a.ranked_key < b.ranked_key;
    return a.id < b.id;
  }
};

}  // namespace

struct GivingWayOrder::Shard {
  using Ranking = boost::intrusive::set<
      Share, boost::intrusive::member_hook<Share, boost::intrusive::set_member_hook<>, &Share::hook>,
      boost::intrusive::compare<Heavier>>;
  std::mutex mutex;
  std::uint64_t queued = 0;  // places in the queue handed out
  Holder* oldest = nullptr;  // every waiting one of the shard, the oldest first
  Holder* newest = nullptr;
  Holder* tree = nullptr;  // every other one, by key
  std::unordered_map<std::uint64_t, std::unique_ptr<Share>> shares;
  Ranking ranking;
};

struct GivingWayOrder::State {
  std::array<Shard, kShards> shards;
  std::atomic<std::uint64_t> next_seq{1};
  // What each share holds, and the shards where it has holders (a bit each): a change of its
  // count goes to those only.
  struct Counted {
    std::size_t connections = 0;
    std::uint32_t shards = 0;
  };
  std::mutex counts_mutex;
  std::unordered_map<std::uint64_t, Counted> counts;
  std::atomic<std::uint64_t> min_rate{500};
};

// The one to go in a shard by a rule: of the share holding `weight`, at `key`.
struct GivingWayOrder::Candidate {
  Holder* holder = nullptr;
  std::size_t weight = 0;
  Key key;

  bool before(const Candidate& other) const {
    if (!other.holder) return holder != nullptr;
    if (!holder) return false;
    return weight != other.weight ? weight > other.weight : key < other.key;
  }
};

// The lists of a shard (index 0) or of a share (index 1): the waiting holders queued by key, the
// others in a treap by key, each subtree with the earliest slow_at in it (expected depth: the
// logarithm of its size).
struct GivingWayOrder::Lists {
  using H = Holder;
  static Rep least(const H* h, int i) { return h ? h->tree_[i].least : kNever; }
  static void pull(H* h, int i) {
    h->tree_[i].least = std::min({h->slow_at_, least(h->tree_[i].left, i), least(h->tree_[i].right, i)});
  }
  static H* merge(H* a, H* b, int i) {
    if (!a) return b;
    if (!b) return a;
    if (a->priority_ > b->priority_) {
      a->tree_[i].right = merge(a->tree_[i].right, b, i);
      pull(a, i);
      return a;
    }
    b->tree_[i].left = merge(a, b->tree_[i].left, i);
    pull(b, i);
    return b;
  }
  // `t` into those before `h` and the others.
  static void split(H* t, const H& h, int i, H*& before, H*& after) {
    if (!t) {
      before = after = nullptr;
      return;
    }
    if (t->key_ < h.key_) {
      split(t->tree_[i].right, h, i, t->tree_[i].right, after);
      before = t;
    } else {
      split(t->tree_[i].left, h, i, before, t->tree_[i].left);
      after = t;
    }
    pull(t, i);
  }
  static void insert(H*& root, H& h, int i) {
    h.tree_[i].left = h.tree_[i].right = nullptr;
    pull(&h, i);
    H* before = nullptr;
    H* after = nullptr;
    split(root, h, i, before, after);
    root = merge(merge(before, &h, i), after, i);
  }
  static H* erase(H* t, H& h, int i) {
    if (t == &h) return merge(h.tree_[i].left, h.tree_[i].right, i);
    if (h.key_ < t->key_) {
      t->tree_[i].left = erase(t->tree_[i].left, h, i);
    } else {
      t->tree_[i].right = erase(t->tree_[i].right, h, i);
    }
    pull(t, i);
    return t;
  }
  // After h's slow_at moved.
  static void refresh(H* t, H& h, int i) {
    if (t != &h) refresh(h.key_ < t->key_ ? t->tree_[i].left : t->tree_[i].right, h, i);
    pull(t, i);
  }
  static H* leftmost(H* t, int i) {
    while (t && t->tree_[i].left) t = t->tree_[i].left;
    return t;
  }
  // The first by key that may give way at `now`: past `grace` since it began, and with `by_rate`
  // (for a body) slower than the minimum rate. Of the holders before the first slow one none is
  // slow, and every one after it came no earlier, so only that one needs its grace looked at.
  static H* first(H* t, int i, Rep now, Rep grace, bool by_rate) {
    if (!t || (by_rate && t->tree_[i].least >= now)) return nullptr;
    for (;;) {
      H* left = t->tree_[i].left;
      if (left && (!by_rate || left->tree_[i].least < now)) {
        t = left;
      } else if (!by_rate || t->slow_at_ < now) {
        break;
      } else {
        t = t->tree_[i].right;
      }
    }
    return now - t->key_.since > grace ? t : nullptr;
  }
  static void push(H*& oldest, H*& newest, H& h, int i) {
    // Kept in the order of keys: a holder moved to another share may come before the last ones.
    H* after = newest;
    while (after && h.key_ < after->key_) after = after->older_[i];
    h.older_[i] = after;
    h.newer_[i] = after ? after->newer_[i] : oldest;
    (after ? after->newer_[i] : oldest) = &h;
    (h.newer_[i] ? h.newer_[i]->older_[i] : newest) = &h;
  }
  static void pop(H*& oldest, H*& newest, H& h, int i) {
    (h.older_[i] ? h.older_[i]->newer_[i] : oldest) = h.newer_[i];
    (h.newer_[i] ? h.newer_[i]->older_[i] : newest) = h.older_[i];
    h.older_[i] = h.newer_[i] = nullptr;
  }
};

GivingWayOrder& GivingWayOrder::process() {
  static auto* order = new GivingWayOrder();  // never destroyed: connections may end at exit
  return *order;
}

GivingWayOrder::GivingWayOrder() : state_(std::make_unique<State>()) {}
GivingWayOrder::~GivingWayOrder() = default;

GivingWayOrder::Rep GivingWayOrder::slow_at(Rep since, std::uint64_t bytes) const {
  const std::uint64_t rate = state_->min_rate.load(std::memory_order_relaxed);
  if (rate == 0) return kNever;
  // The moment from which bytes / elapsed is below the rate: elapsed > bytes / rate seconds.
  using Period = Clock::period;
  const long double ticks = static_cast<long double>(bytes) * Period::den /
                            (static_cast<long double>(rate) * Period::num);
  const auto room = static_cast<long double>(kNever - std::max<Rep>(since, 0));
  return ticks >= room ? kNever : since + static_cast<Rep>(ticks);
}

GivingWayOrder::Share* GivingWayOrder::share_in(Shard& shard, std::uint64_t share) {
  if (share == 0) return nullptr;
  auto& node = shard.shares[share];
  if (!node) {
    node = std::make_unique<Share>();
    node->id = share;
    std::lock_guard lock(state_->counts_mutex);
    auto& counted = state_->counts[share];
    node->count = counted.connections;
    counted.shards |= std::uint32_t{1} << static_cast<std::size_t>(&shard - state_->shards.data());
  }
  ++node->members;
  return node.get();
}

void GivingWayOrder::leave_share(Shard& shard, Holder& holder) {
  Share* node = std::exchange(holder.node_, nullptr);
  if (!node || --node->members > 0) return;
  if (node->hook.is_linked()) shard.ranking.erase(shard.ranking.iterator_to(*node));
  {
    std::lock_guard lock(state_->counts_mutex);
    const auto it = state_->counts.find(node->id);
    if (it != state_->counts.end()) {
      it->second.shards &=
          ~(std::uint32_t{1} << static_cast<std::size_t>(&shard - state_->shards.data()));
      if (it->second.shards == 0 && it->second.connections == 0) state_->counts.erase(it);
    }
  }
  shard.shares.erase(node->id);
}

// Under the shard's lock: the share's first again, and its place in the ranking with it.
void GivingWayOrder::rank(Shard& shard, Share* node) {
  if (!node) return;
  Holder* first = node->oldest;
  if (Holder* tree_first = Lists::leftmost(node->tree, 1);
      tree_first && (!first || tree_first->key_ < first->key_)) {
    first = tree_first;
  }
  node->first = first;
  // Ranked no later than its first: a share is never passed over for being ranked too late.
  if (!first || (node->hook.is_linked() && node->ranked_key <= first->key_)) return;
  if (node->hook.is_linked()) shard.ranking.erase(shard.ranking.iterator_to(*node));
  node->ranked_key = first->key_;
  shard.ranking.insert(*node);
}

// Its share's lists: the holder moves between shares there only.
void GivingWayOrder::link_in_share(Shard& shard, Holder& holder) {
  Share* node = holder.node_;
  if (!node) return;
  if (holder.kind_ == Kind::waiting) {
    Lists::push(node->oldest, node->newest, holder, 1);
  } else {
    Lists::insert(node->tree, holder, 1);
  }
  rank(shard, node);
}

void GivingWayOrder::unlink_from_share(Shard& shard, Holder& holder) {
  Share* node = holder.node_;
  if (!node) return;
  if (holder.kind_ == Kind::waiting) {
    Lists::pop(node->oldest, node->newest, holder, 1);
  } else {
    node->tree = Lists::erase(node->tree, holder, 1);
  }
  rank(shard, node);
}

void GivingWayOrder::link(Shard& shard, Holder& holder) {
  if (holder.kind_ == Kind::waiting) {
    Lists::push(shard.oldest, shard.newest, holder, 0);
  } else {
    Lists::insert(shard.tree, holder, 0);
  }
  link_in_share(shard, holder);
}

void GivingWayOrder::unlink(Shard& shard, Holder& holder) {
  if (holder.kind_ == Kind::none) return;
  if (holder.kind_ == Kind::waiting) {
    Lists::pop(shard.oldest, shard.newest, holder, 0);
  } else {
    shard.tree = Lists::erase(shard.tree, holder, 0);
  }
  unlink_from_share(shard, holder);  // by its kind, still set
  holder.kind_ = Kind::none;
}

void GivingWayOrder::add(Holder& holder, std::uint64_t share) {
  holder.order_ = this;
  holder.shard_ = shard_of_this_thread();
  holder.seq_ = state_->next_seq.fetch_add(1, std::memory_order_relaxed);
  holder.priority_ = priority_of(holder.seq_);
  Shard& shard = state_->shards[holder.shard_];
  std::lock_guard lock(shard.mutex);
  holder.share_ = share;
  holder.node_ = share_in(shard, share);
}

void GivingWayOrder::remove(Holder& holder) {
  if (holder.order_ != this) return;
  Shard& shard = state_->shards[holder.shard_];
  std::lock_guard lock(shard.mutex);
  unlink(shard, holder);
  leave_share(shard, holder);
  holder.order_ = nullptr;
}

void GivingWayOrder::move(Holder& holder, std::uint64_t share) {
  if (holder.order_ != this) return;
  Shard& shard = state_->shards[holder.shard_];
  std::lock_guard lock(shard.mutex);
  if (holder.share_ == share) return;
  const bool held = holder.kind_ != Kind::none;
  if (held) unlink_from_share(shard, holder);
  leave_share(shard, holder);
  holder.share_ = share;
  holder.node_ = share_in(shard, share);
  if (held) link_in_share(shard, holder);
}

void GivingWayOrder::wait(Holder& holder, Rep since) {
  if (holder.order_ != this) return;
  Shard& shard = state_->shards[holder.shard_];
  std::lock_guard lock(shard.mutex);
  if (holder.ended_ || holder.kind_ == Kind::waiting) return;
  unlink(shard, holder);
  // Each shard's queue in the order of its stamps, which the calling threads took apart.
  if (shard.newest) since = std::max(since, shard.newest->key_.since);
  holder.kind_ = Kind::waiting;
  holder.key_ = {since, 0, holder.shard_, ++shard.queued};
  holder.slow_at_ = kAlways;
  link(shard, holder);
}

void GivingWayOrder::hold(Holder& holder, Kind kind, Rep since, std::uint64_t bytes) {
  if (holder.order_ != this || kind == Kind::none || kind == Kind::waiting) return;
  Shard& shard = state_->shards[holder.shard_];
  std::lock_guard lock(shard.mutex);
  if (holder.ended_) return;
  unlink(shard, holder);
  holder.kind_ = kind;
  // Of equals, the one entered last goes first.
  holder.key_ = {since, static_cast<std::uint8_t>(kind == Kind::idle ? 1 : 2), ~holder.seq_, 0};
  holder.bytes_ = bytes;
  holder.slow_at_ = kind == Kind::body ? slow_at(since, bytes) : kAlways;
  link(shard, holder);
}

void GivingWayOrder::progress(Holder& holder, std::uint64_t bytes) {
  if (holder.order_ != this) return;
  Shard& shard = state_->shards[holder.shard_];
  std::lock_guard lock(shard.mutex);
  if (holder.kind_ != Kind::body) return;
  holder.bytes_ = bytes;
  holder.slow_at_ = slow_at(holder.key_.since, bytes);
  Lists::refresh(shard.tree, holder, 0);
  if (holder.node_) Lists::refresh(holder.node_->tree, holder, 1);
}

void GivingWayOrder::leave(Holder& holder, Kind kind) {
  if (holder.order_ != this) return;
  Shard& shard = state_->shards[holder.shard_];
  std::lock_guard lock(shard.mutex);
  if (holder.kind_ == kind) unlink(shard, holder);
}

void GivingWayOrder::count(std::uint64_t share, std::size_t connections) {
  std::uint32_t shards = 0;
  {
    std::lock_guard lock(state_->counts_mutex);
    auto it = state_->counts.find(share);
    if (it == state_->counts.end()) {
      if (connections == 0) return;
      it = state_->counts.emplace(share, State::Counted{}).first;
    }
    it->second.connections = connections;
    shards = it->second.shards;
    if (shards == 0 && connections == 0) state_->counts.erase(it);
  }
  // A shard that enters the share from now on reads the count above.
  for (std::size_t i = 0; i < kShards; ++i) {
    if ((shards & (std::uint32_t{1} << i)) == 0) continue;
    Shard& shard = state_->shards[i];
    std::lock_guard lock(shard.mutex);
    const auto it = shard.shares.find(share);
    if (it == shard.shares.end()) continue;
    Share& node = *it->second;
    const bool ranked = node.hook.is_linked();
    if (ranked) shard.ranking.erase(shard.ranking.iterator_to(node));
    node.count = connections;
    if (ranked) shard.ranking.insert(node);
  }
}

void GivingWayOrder::set_min_rate(std::uint64_t bytes_per_second) {
  if (state_->min_rate.exchange(bytes_per_second) == bytes_per_second) return;
  for (Shard& shard : state_->shards) {
    std::lock_guard lock(shard.mutex);
    std::vector<Holder*> bodies;
    // Every body of the shard, by a walk of its tree: only when a listener starts.
    std::vector<Holder*> stack;
    for (Holder* t = shard.tree; t || !stack.empty();) {
      if (t) {
        stack.push_back(t);
        t = t->tree_[0].left;
        continue;
      }
      t = stack.back();
      stack.pop_back();
      if (t->kind_ == Kind::body) bodies.push_back(t);
      t = t->tree_[0].right;
    }
    for (Holder* body : bodies) {
      body->slow_at_ = slow_at(body->key_.since, body->bytes_);
      Lists::refresh(shard.tree, *body, 0);
      if (body->node_) Lists::refresh(body->node_->tree, *body, 1);
    }
  }
}

// Under the shard's lock: the first of the share holding the most, of those holding at least
// `heavier_from`, other than the rule's own. A share ranked earlier than its first is put in its
// place, one that holds no first any more leaves the ranking, until the one met first is where
// it belongs: every share is ranked no later than its first, so none after it comes before it.
GivingWayOrder::Candidate GivingWayOrder::heaviest_in(Shard& shard, const GivingWay& rule) {
  for (auto it = shard.ranking.begin(); it != shard.ranking.end();) {
    Share& node = *it;
    if (node.count < rule.heavier_from) break;
    if (node.id == rule.share) {
      ++it;
      continue;
    }
    if (!node.first) {
      it = shard.ranking.erase(it);
      continue;
    }
    if (node.ranked_key != node.first->key_) {
      shard.ranking.erase(it);
      node.ranked_key = node.first->key_;
      shard.ranking.insert(node);
      it = shard.ranking.begin();
      continue;
    }
    return {node.first, node.count, {}};
  }
  return {};
}

// Under the shard's lock.
GivingWayOrder::Candidate GivingWayOrder::first_in(Shard& shard, Clock::time_point now,
                                                   const GivingWay& rule) {
  const Rep at = now.time_since_epoch().count();
  const Rep grace = std::chrono::duration_cast<Clock::duration>(rule.grace).count();
  const auto earlier = [](Holder* waiting, Holder* other) {
    if (!waiting) return other;
    return other && other->key_ < waiting->key_ ? other : waiting;
  };
  Candidate out;
  switch (rule.among) {
    case GivingWay::Among::everyone:
      out.holder = earlier(shard.oldest, Lists::first(shard.tree, 0, at, grace, rule.by_rate));
      out.weight = 1;
      break;
    case GivingWay::Among::one_share: {
      const auto it = shard.shares.find(rule.share);
      if (it == shard.shares.end()) break;
      const Share& node = *it->second;
      out.holder = earlier(node.oldest, Lists::first(node.tree, 1, at, grace, rule.by_rate));
      out.weight = 1;
      break;
    }
    case GivingWay::Among::heavier:
      out = heaviest_in(shard, rule);
      break;
  }
  if (out.holder) out.key = out.holder->key_;
  return out;
}

bool GivingWayOrder::give_way(Clock::time_point now, const GivingWay& rule) {
  for (;;) {
    // Each shard's first, one shard at a time; then the first of those, if it is still there.
    Candidate best;
    Shard* from = nullptr;
    for (Shard& shard : state_->shards) {
      std::lock_guard lock(shard.mutex);
      const Candidate candidate = first_in(shard, now, rule);
      if (candidate.before(best)) {
        best = candidate;
        from = &shard;
      }
    }
    if (!from) return false;
    std::unique_lock lock(from->mutex);
    const Candidate candidate = first_in(*from, now, rule);
    if (!candidate.holder) continue;
    Holder& holder = *candidate.holder;
    const Kind kind = holder.kind_;
    unlink(*from, holder);
    auto ending = holder.give_way(kind);
    // One that moved on has left the order; the next is looked for.
    if (!ending.ended) continue;
    holder.ended_ = true;
    lock.unlock();
    if (ending.then) ending.then();
    return true;
  }
}

bool make_room_at_the_cap(ConnectionShares& shares, GivingWayOrder& order, const std::string& key,
                          std::uint64_t share, bool unknown_client, std::size_t cap,
                          std::chrono::milliseconds grace, bool by_rate) {
  const auto now = GivingWayOrder::Clock::now();
  const auto at_cap =
      unknown_client ? shares.at_the_cap_of_an_unknown_client(cap) : shares.at_the_cap(key, cap);
  if (!at_cap.under_even_share) return order.give_way(now, by_the_grace(share, grace, by_rate));
  if (at_cap.heavier) {
    GivingWay heedless;
    heedless.among = GivingWay::Among::heavier;
    heedless.share = at_cap.except;
    heedless.heavier_from = at_cap.heavier_from;
    if (order.give_way(now, heedless)) return true;
  }
  return order.give_way(now, by_the_grace(0, grace, by_rate));
}

}  // namespace corvane::http_server
