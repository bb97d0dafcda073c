#include "realtime/router.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "realtime/text_keys.hpp"
#include "realtime/topics.hpp"
#include "realtime/wake.hpp"

namespace corvane::realtime {

namespace asio = boost::asio;

std::size_t Message::size() const {
  return topic.size() + (payload ? payload->size() : 0) + (properties ? properties->size() : 0);
}

namespace detail {

// A link's queue, made on its first delivery: an empty deque already holds a block of its own,
// which a link that never queues (one with a sink, or one never sent to) does not need.
class DeliveryQueue {
 public:
  bool empty() const { return !items_ || items_->empty(); }
  std::size_t size() const { return items_ ? items_->size() : 0; }
  void push_back(Delivery delivery) {
    if (!items_) items_ = std::make_unique<std::deque<Delivery>>();
    items_->push_back(std::move(delivery));
  }
  Delivery& front() { return items_->front(); }
  void pop_front() { items_->pop_front(); }
  void clear() { items_.reset(); }

 private:
  std::unique_ptr<std::deque<Delivery>> items_;
};

struct LinkCore {
  std::uint64_t id = 0;
  std::string client_id;
  std::size_t max_packets = 0;
  std::size_t max_bytes = 0;

  mutable std::mutex mutex;
  DeliveryQueue queue;
  std::size_t bytes = 0;
  bool closed = false;
  // The receive waiting for the queue to fill, and the number of its wait.
  std::optional<Waiter> waiter;
  std::uint64_t wait_generation = 0;

  std::atomic<std::uint64_t> delivered{0};
  std::atomic<std::uint64_t> dropped{0};
  std::atomic<bool> connected{true};
  // Takes the deliveries in place of `queue` when set.
  std::shared_ptr<LinkSink> sink;

  // The filters the link holds, as given; guarded by the router's subscription lock.
  TextSet filters;

  // Queues a delivery unless the link is closed or its queue is full.
  bool offer(Delivery delivery, WakeBatch& wake) {
    if (sink) {
      if (!connected.load(std::memory_order_acquire) || !sink->offer(std::move(delivery), wake)) {
        dropped.fetch_add(1, std::memory_order_relaxed);
        return false;
      }
      delivered.fetch_add(1, std::memory_order_relaxed);
      return true;
    }
    const std::size_t size = delivery.message->size();
    std::optional<Waiter> woken;
    {
      std::lock_guard lock(mutex);
      if (closed) return false;
      if (queue.size() >= max_packets || bytes + size > max_bytes) {
        dropped.fetch_add(1, std::memory_order_relaxed);
        return false;
      }
      queue.push_back(std::move(delivery));
      bytes += size;
      woken.swap(waiter);
    }
    delivered.fetch_add(1, std::memory_order_relaxed);
    if (woken) wake.add(std::move(*woken));
    return true;
  }

  std::optional<Delivery> pop_locked() {
    if (queue.empty()) return std::nullopt;
    Delivery next = std::move(queue.front());
    queue.pop_front();
    bytes -= next.message->size();
    return next;
  }
};

namespace {

// Completes a receive's wait with operation_aborted when its coroutine is cancelled; a wait that
// ended otherwise (a later generation) is left alone.
struct CancelWait {
  std::weak_ptr<LinkCore> link;
  std::uint64_t generation;

  void operator()(asio::cancellation_type type) {
    if (type == asio::cancellation_type::none) return;
    auto core = link.lock();
    if (!core) return;
    std::optional<Waiter> waiter;
    {
      std::lock_guard lock(core->mutex);
      if (core->waiter && core->wait_generation == generation) waiter.swap(core->waiter);
    }
    if (!waiter) return;
    auto executor = waiter->executor;
    asio::post(executor, [w = std::move(*waiter)]() mutable {
      w.resume(asio::error::operation_aborted);
    });
  }
};

// Waits until the link's queue holds something or the link is closed.
template <class Token>
auto async_wait_ready(std::shared_ptr<LinkCore> core, Token&& token) {
  return asio::async_initiate<Token, void(boost::system::error_code)>(
      [core](auto handler) {
        asio::any_io_executor executor = asio::get_associated_executor(handler);
        {
          std::lock_guard lock(core->mutex);
          if (core->queue.empty() && !core->closed) {
            const auto generation = ++core->wait_generation;
            // The erased handler takes over the caller's slot; the cancellation goes on its own.
            Waiter waiter{std::move(handler), executor};
            auto slot = waiter.handler.get_cancellation_slot();
            if (slot.is_connected()) slot.template emplace<CancelWait>(core, generation);
            core->waiter.emplace(std::move(waiter));
            return;
          }
        }
        asio::post(executor, [h = std::move(handler)]() mutable {
          std::move(h)(boost::system::error_code{});
        });
      },
      token);
}

}  // namespace

namespace {

struct SubEntry {
  std::shared_ptr<LinkCore> link;
  SubscribeOptions options;
};

// Subscriptions of one place in the tree: swap-removal with a position index, so that a channel
// with many subscribers adds and removes in constant time.
class SubList {
 public:
  bool empty() const { return entries_.empty(); }
  const std::vector<SubEntry>& entries() const { return entries_; }

  // Whether the link held a subscription here already.
  bool set(const std::shared_ptr<LinkCore>& link, const SubscribeOptions& options) {
    if (auto it = index_.find(link.get()); it != index_.end()) {
      entries_[it->second].options = options;
      return true;
    }
    index_.emplace(link.get(), entries_.size());
    entries_.push_back({link, options});
    return false;
  }

  bool remove(const LinkCore* link) {
    auto it = index_.find(link);
    if (it == index_.end()) return false;
    const std::size_t at = it->second;
    index_.erase(it);
    if (at + 1 != entries_.size()) {
      entries_[at] = std::move(entries_.back());
      index_[entries_[at].link.get()] = at;
    }
    entries_.pop_back();
    return true;
  }

 private:
  std::vector<SubEntry> entries_;
  std::unordered_map<const LinkCore*, std::size_t> index_;
};

struct SharedGroup {
  SubList members;
  mutable std::atomic<std::size_t> next{0};
};

struct Node {
  TextMap<std::unique_ptr<Node>> children;
  std::unique_ptr<Node> plus;
  SubList here;   // filters that end at this node
  SubList below;  // filters that end in "#" right after this node
  std::map<std::string, SharedGroup, std::less<>> shared_here;
  std::map<std::string, SharedGroup, std::less<>> shared_below;

  bool empty() const {
    return children.empty() && !plus && here.empty() && below.empty() && shared_here.empty() &&
           shared_below.empty();
  }
};

void split_levels(std::string_view text, std::vector<std::string_view>& out) {
  out.clear();
  std::size_t start = 0;
  for (;;) {
    const auto end = text.find('/', start);
    if (end == std::string_view::npos) {
      out.push_back(text.substr(start));
      return;
    }
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

struct Target {
  LinkCore* link;
  const SubscribeOptions* options;
};

// What one publish matched, gathered under the shared lock.
struct Matches {
  std::vector<Target> direct;
  std::vector<const SharedGroup*> groups;

  void clear() {
    direct.clear();
    groups.clear();
  }
};

void add_list(const SubList& list, Matches& out) {
  for (const auto& entry : list.entries()) out.direct.push_back({entry.link.get(), &entry.options});
}

void add_groups(const std::map<std::string, SharedGroup, std::less<>>& groups, Matches& out) {
  for (const auto& [name, group] : groups) {
    if (!group.members.empty()) out.groups.push_back(&group);
  }
}

void collect(const Node& node, const std::vector<std::string_view>& levels, std::size_t i,
             bool system_topic, Matches& out) {
  // Wildcards in the first level never match topics that begin with "$".
  const bool wildcards = !(i == 0 && system_topic);
  if (wildcards) {
    add_list(node.below, out);
    add_groups(node.shared_below, out);
  }
  if (i == levels.size()) {
    add_list(node.here, out);
    add_groups(node.shared_here, out);
    return;
  }
  if (auto it = node.children.find(levels[i]); it != node.children.end())
    collect(*it->second, levels, i + 1, system_topic, out);
  if (node.plus && wildcards) collect(*node.plus, levels, i + 1, system_topic, out);
}

std::uint8_t granted(std::uint8_t message_qos, const SubscribeOptions& options) {
  return std::min(message_qos, options.max_qos);
}

}  // namespace

struct RouterCore {
  RouterLimits limits;
  std::atomic<std::size_t> links{0};
  std::atomic<std::uint64_t> next_id{1};

  mutable std::shared_mutex subscriptions;
  Node root;

  // Taken inside `subscriptions` (shared by publishes, exclusive by subscribes), so a new
  // subscription sees each retained message either from the store or live, never both.
  mutable std::mutex retained_mutex;
  std::map<std::string, SharedMessage, std::less<>> retained;

  // The node a filter ends at (created on the way) and whether it ends in "#".
  Node& place(std::string_view filter, bool& below) {
    thread_local std::vector<std::string_view> levels;
    split_levels(filter, levels);
    below = levels.back() == "#";
    if (below) levels.pop_back();
    Node* node = &root;
    for (auto level : levels) {
      if (level == "+") {
        if (!node->plus) node->plus = std::make_unique<Node>();
        node = node->plus.get();
        continue;
      }
      auto it = node->children.find(level);
      if (it == node->children.end())
        it = node->children.emplace(std::string(level), std::make_unique<Node>()).first;
      node = it->second.get();
    }
    return *node;
  }

  // Removes the link's subscription to the filter and the nodes it leaves empty.
  bool remove(std::string_view full_filter, const LinkCore* link) {
    auto shared = parse_shared_filter(full_filter);
    if (!shared) return false;
    const std::string_view filter = *shared ? (*shared)->filter : full_filter;
    thread_local std::vector<std::string_view> levels;
    split_levels(filter, levels);
    const bool below = levels.back() == "#";
    if (below) levels.pop_back();
    std::vector<std::pair<Node*, std::string_view>> path;  // parent and the level taken
    Node* node = &root;
    for (auto level : levels) {
      Node* next = nullptr;
      if (level == "+") {
        next = node->plus.get();
      } else if (auto it = node->children.find(level); it != node->children.end()) {
        next = it->second.get();
      }
      if (!next) return false;
      path.emplace_back(node, level);
      node = next;
    }
    bool removed = false;
    if (*shared) {
      auto& groups = below ? node->shared_below : node->shared_here;
      if (auto it = groups.find((*shared)->group); it != groups.end()) {
        removed = it->second.members.remove(link);
        if (it->second.members.empty()) groups.erase(it);
      }
    } else {
      removed = (below ? node->below : node->here).remove(link);
    }
    for (auto it = path.rbegin(); it != path.rend() && node->empty(); ++it) {
      Node* parent = it->first;
      if (it->second == "+") {
        parent->plus.reset();
      } else {
        parent->children.erase(parent->children.find(it->second));
      }
      node = parent;
    }
    return removed;
  }
};

}  // namespace detail

using detail::LinkCore;
using detail::RouterCore;

// ---- Link ----

Link::Link(std::shared_ptr<RouterCore> router, std::shared_ptr<LinkCore> core)
    : router_(std::move(router)), core_(std::move(core)) {}

Link::~Link() { disconnect(); }

const std::string& Link::client_id() const { return core_->client_id; }

bool Link::connected() const { return core_->connected.load(std::memory_order_acquire); }

std::expected<SubscribeOutcome, std::string> Link::subscribe(std::string_view filter,
                                                             SubscribeOptions options) {
  if (options.max_qos > 2) return std::unexpected("subscription QoS above 2");
  auto shared = parse_shared_filter(filter);
  if (!shared) return std::unexpected(shared.error());
  const std::string_view plain = *shared ? (*shared)->filter : filter;
  if (auto ok = check_topic_filter(plain); !ok) return std::unexpected(ok.error());
  if (*shared && options.no_local)
    return std::unexpected("no_local is not allowed on a shared subscription");

  SubscribeOutcome outcome;
  std::unique_lock lock(router_->subscriptions);
  if (!connected()) return std::unexpected("link is disconnected");
  bool below = false;
  auto& node = router_->place(plain, below);
  if (*shared) {
    auto& groups = below ? node.shared_below : node.shared_here;
    auto it = groups.find((*shared)->group);
    if (it == groups.end()) it = groups.try_emplace(std::string((*shared)->group)).first;
    outcome.replaced = it->second.members.set(core_, options);
  } else {
    outcome.replaced = (below ? node.below : node.here).set(core_, options);
  }
  core_->filters.emplace(filter);

  const bool send_retained =
      !*shared && (options.retain_handling == RetainHandling::SendOnSubscribe ||
                   (options.retain_handling == RetainHandling::SendIfNew && !outcome.replaced));
  if (!send_retained) return outcome;
  WakeBatch wake;
  auto hand_over = [&](const SharedMessage& message) {
    Delivery delivery{message, detail::granted(message->qos, options), true, {}};
    if (options.subscription_id != 0) delivery.subscription_ids.push_back(options.subscription_id);
    if (core_->offer(std::move(delivery), wake)) ++outcome.retained_sent;
  };
  std::lock_guard retained_lock(router_->retained_mutex);
  auto& store = router_->retained;
  if (!has_wildcard(plain)) {
    if (auto it = store.find(plain); it != store.end()) hand_over(it->second);
    return outcome;
  }
  const auto prefix = literal_prefix(plain);
  for (auto it = store.lower_bound(prefix); it != store.end() && it->first.starts_with(prefix);
       ++it) {
    if (topic_matches(plain, it->first)) hand_over(it->second);
  }
  return outcome;
}

bool Link::unsubscribe(std::string_view filter) {
  std::unique_lock lock(router_->subscriptions);
  auto it = core_->filters.find(filter);
  if (it == core_->filters.end()) return false;
  core_->filters.erase(it);
  return router_->remove(filter, core_.get());
}

std::expected<PublishOutcome, std::string> Link::publish(Message message) {
  if (auto ok = check_topic_name(message.topic); !ok) return std::unexpected(ok.error());
  if (message.qos > 2) return std::unexpected("publish QoS above 2");
  if (!connected()) return std::unexpected("link is disconnected");
  auto shared = std::make_shared<const Message>(std::move(message));
  const Message& m = *shared;

  thread_local std::vector<std::string_view> levels;
  thread_local detail::Matches matches;
  detail::split_levels(m.topic, levels);
  matches.clear();
  PublishOutcome outcome;
  WakeBatch wake;  // resumes the receivers after the lock is released
  auto deliver = [&](LinkCore* link, Delivery delivery) {
    if (link->offer(std::move(delivery), wake)) {
      ++outcome.delivered;
    } else {
      ++outcome.dropped;
    }
  };

  std::shared_lock lock(router_->subscriptions);
  if (m.retain) {
    std::lock_guard retained_lock(router_->retained_mutex);
    if (!m.payload || m.payload->empty()) {
      if (auto it = router_->retained.find(m.topic); it != router_->retained.end())
        router_->retained.erase(it);
    } else {
      router_->retained.insert_or_assign(m.topic, shared);
    }
  }
  detail::collect(router_->root, levels, 0, m.topic.front() == '$', matches);

  // One delivery per link, with the best grant of its matching subscriptions.
  auto& direct = matches.direct;
  LinkCore* self = core_.get();
  std::erase_if(direct, [self](const detail::Target& t) {
    return t.link == self && t.options->no_local;
  });
  std::sort(direct.begin(), direct.end(),
            [](const detail::Target& a, const detail::Target& b) { return a.link < b.link; });
  for (std::size_t i = 0; i < direct.size();) {
    std::size_t j = i;
    Delivery delivery{shared, 0, false, {}};
    for (; j < direct.size() && direct[j].link == direct[i].link; ++j) {
      const auto& options = *direct[j].options;
      delivery.qos = std::max(delivery.qos, detail::granted(m.qos, options));
      if (m.retain && options.retain_as_published) delivery.retain = true;
      if (options.subscription_id != 0) delivery.subscription_ids.push_back(options.subscription_id);
    }
    std::sort(delivery.subscription_ids.begin(), delivery.subscription_ids.end());
    deliver(direct[i].link, std::move(delivery));
    i = j;
  }
  // Each shared group hands the message to one member, in turn.
  for (const auto* group : matches.groups) {
    const auto& members = group->members.entries();
    const auto& member = members[group->next.fetch_add(1, std::memory_order_relaxed) %
                                 members.size()];
    Delivery delivery{shared, detail::granted(m.qos, member.options),
                      m.retain && member.options.retain_as_published, {}};
    if (member.options.subscription_id != 0)
      delivery.subscription_ids.push_back(member.options.subscription_id);
    deliver(member.link.get(), std::move(delivery));
  }
  return outcome;
}

boost::asio::awaitable<std::optional<Delivery>> Link::receive() {
  for (;;) {
    {
      std::lock_guard lock(core_->mutex);
      if (auto next = core_->pop_locked()) co_return next;
      if (core_->closed) co_return std::nullopt;
    }
    auto wait = detail::async_wait_ready(core_, asio::use_awaitable);
    co_await std::move(wait);
  }
}

std::optional<Delivery> Link::try_receive() {
  std::lock_guard lock(core_->mutex);
  return core_->pop_locked();
}

void Link::disconnect() {
  if (!core_->connected.exchange(false, std::memory_order_acq_rel)) return;
  {
    std::unique_lock lock(router_->subscriptions);
    for (const auto& filter : core_->filters) router_->remove(filter, core_.get());
    core_->filters.clear();
  }
  WakeBatch wake;
  {
    std::lock_guard lock(core_->mutex);
    core_->closed = true;
    core_->queue.clear();
    core_->bytes = 0;
    if (core_->waiter) {
      wake.add(std::move(*core_->waiter));
      core_->waiter.reset();
    }
  }
  router_->links.fetch_sub(1, std::memory_order_acq_rel);
}

LinkStats Link::stats() const {
  LinkStats stats;
  {
    std::lock_guard lock(core_->mutex);
    stats.queued_packets = core_->queue.size();
    stats.queued_bytes = core_->bytes;
  }
  stats.delivered = core_->delivered.load(std::memory_order_relaxed);
  stats.dropped = core_->dropped.load(std::memory_order_relaxed);
  std::shared_lock lock(router_->subscriptions);
  stats.subscriptions = core_->filters.size();
  return stats;
}

// ---- Router ----

Router::Router(std::shared_ptr<RouterCore> core) : core_(std::move(core)) {}

std::shared_ptr<Router> Router::create(RouterLimits limits) {
  auto core = std::make_shared<RouterCore>();
  core->limits = limits;
  return std::make_shared<Router>(std::move(core));
}

std::expected<std::shared_ptr<Link>, std::string> Router::open_link(std::string client_id,
                                                                    LinkQueueLimits queue,
                                                                    std::shared_ptr<LinkSink> sink) {
  std::size_t count = core_->links.load(std::memory_order_relaxed);
  do {
    if (count >= core_->limits.max_links) {
      return std::unexpected(
          fmt::format("router link capacity reached ({} links)", core_->limits.max_links));
    }
  } while (!core_->links.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel));
  auto link = std::make_shared<LinkCore>();
  link->id = core_->next_id.fetch_add(1, std::memory_order_relaxed);
  link->client_id = std::move(client_id);
  link->max_packets = queue.packets ? queue.packets : core_->limits.link_queue_packets;
  link->max_bytes = queue.bytes ? queue.bytes : core_->limits.link_queue_bytes;
  link->sink = std::move(sink);
  return std::make_shared<Link>(core_, std::move(link));
}

std::size_t Router::link_count() const { return core_->links.load(std::memory_order_acquire); }

std::size_t Router::retained_count() const {
  std::lock_guard lock(core_->retained_mutex);
  return core_->retained.size();
}

SharedMessage Router::retained(std::string_view topic) const {
  std::lock_guard lock(core_->retained_mutex);
  auto it = core_->retained.find(topic);
  return it == core_->retained.end() ? nullptr : it->second;
}

const RouterLimits& Router::limits() const { return core_->limits; }

}  // namespace corvane::realtime
