/*
 * Keeps a process-wide table of live connections, by owner and then by connection id, and closes
 * those idle or open for too long. Registering and unregistering lock the table exclusively;
 * counting and sweeping share the lock. A sweep fires the CloseSignal of each expired record,
 * which wakes the coroutines waiting on it and runs its callback, and then unregisters the record.
 * Settings sit in a slot with its own lock and are copied out, so a sweep works on one consistent
 * set of values.
 */
#include "realtime/connections.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <shared_mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/client_network.hpp"
#include "core/log.hpp"
#include "core/owner.hpp"
#include "core/timeout.hpp"
#include "realtime/org_bound.hpp"
#include "realtime/shares.hpp"
#include "realtime/text_keys.hpp"

namespace corvane::realtime {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "corvane_realtime::connections";

using Waker = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct SettingsSlot {
  std::shared_mutex mutex;
  ConnectionSettings settings;
};

// Both are never destroyed: connections served by the runtime's threads may still end (and
// unregister) while the process exits.
SettingsSlot& settings_slot() {
  static auto& slot = *new SettingsSlot;
  return slot;
}

// Owner share key -> connection id -> record.
struct Registry {
  std::shared_mutex mutex;
  TextMap<TextMap<std::shared_ptr<ConnectionRecord>>> by_owner;
};

Registry& registry() {
  static auto& instance = *new Registry;
  return instance;
}

// Saturates instead of wrapping, so a huge count can't turn into a small one and slip under a
// limit.
std::uint32_t clamp_u32(std::size_t n) {
  return static_cast<std::uint32_t>(std::min<std::size_t>(n, UINT32_MAX));
}

// Wall-clock time can step back, or activity can be recorded after now was read: now 100 and then
// 105 give 0, not a huge unsigned age that would expire the connection at once.
std::uint64_t since(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

}  // namespace

ConnectionSettings current_connection_settings() {
  auto& slot = settings_slot();
  std::shared_lock lock(slot.mutex);
  return slot.settings;
}

void set_connection_settings(ConnectionSettings settings) {
  auto& slot = settings_slot();
  std::unique_lock lock(slot.mutex);
  slot.settings = settings;
}

// ---- CloseSignal ----

struct CloseSignal::State {
  // Guards the three fields below. Once fired is true it stays true, and no waiter or callback is
  // added any more.
  std::mutex mutex;
  bool fired = false;
  std::vector<std::shared_ptr<Waker>> waiters;
  std::function<void()> on_fire;
};

CloseSignal::CloseSignal() : state_(std::make_unique<State>()) {}
CloseSignal::~CloseSignal() = default;

void CloseSignal::fire() {
  std::vector<std::shared_ptr<Waker>> waiters;
  std::function<void()> fired;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->fired) return;
    state_->fired = true;
    // Both are taken out under the lock and used after it, so the callback may call back into this
    // signal without deadlocking, and what it captured is freed outside the lock.
    waiters.swap(state_->waiters);
    fired.swap(state_->on_fire);
  }
  for (auto& waiter : waiters) waiter->try_send(boost::system::error_code{});
  if (fired) fired();
}

// Either the callback is stored before the signal fires and fire() runs it, or it finds the signal
// already fired and runs here, outside the lock. The shared mutex rules out a callback that is
// missed or run twice.
void CloseSignal::on_fire(std::function<void()> fired) {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->fired) {
      state_->on_fire = std::move(fired);
      return;
    }
  }
  fired();
}

bool CloseSignal::fired() const {
  std::lock_guard lock(state_->mutex);
  return state_->fired;
}

asio::awaitable<void> CloseSignal::wait() {
  auto executor = co_await asio::this_coro::executor;
  // Room for one message: fire() may run after the lock below is released but before async_receive
  // starts, and the buffered wake-up is then received instead of lost.
  auto waker = std::make_shared<Waker>(executor, 1);
  {
    std::lock_guard lock(state_->mutex);
    // Checking and adding the waiter under one lock leaves no gap in which fire() could pass
    // unseen.
    if (state_->fired) co_return;
    state_->waiters.push_back(waker);
  }
  // A cancelled wait leaves no waiter behind.
  struct Leave {
    // A raw pointer, so the CloseSignal has to outlive the wait. The destructor also runs after a
    // normal wake-up, when fire() has already taken the list and the erase finds nothing.
    State* state;
    Waker* waker;
    ~Leave() {
      std::lock_guard lock(state->mutex);
      std::erase_if(state->waiters, [this](const auto& w) { return w.get() == waker; });
    }
  } leave{state_.get(), waker.get()};
  auto wait = waker->async_receive(asio::use_awaitable);
  co_await std::move(wait);
}

// ---- records ----

std::uint64_t unix_now_secs() {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::shared_ptr<ConnectionRecord> new_connection_record(std::string connection_id,
                                                        std::string organization_uuid,
                                                        std::string remote_addr,
                                                        std::string owner) {
  auto record = std::make_shared<ConnectionRecord>();
  record->connection_id = std::move(connection_id);
  // Must come before organization_uuid is moved from below, since the default owner is derived
  // from it.
  record->owner = owner.empty() ? organization_share_key(organization_uuid) : std::move(owner);
  record->organization_uuid = std::move(organization_uuid);
  record->remote_addr = std::move(remote_addr);
  record->close_signal = std::make_shared<CloseSignal>();
  record->created_at = unix_now_secs();
  record->last_active.store(record->created_at, std::memory_order_relaxed);
  record->bytes_out = std::make_shared<std::atomic<std::uint64_t>>(0);
  return record;
}

std::string connection_owner(std::string_view organization, bool verified,
                             std::string_view client_ip) {
  // The claimed organization is ignored here, so unverified connections share a count with others
  // from the same client network.
  if (!verified) return Owner::anonymous(core::client_network(client_ip)).key();
  return organization_share_key(organization);
}

std::string ConnectionLimitReached::text() const {
  if (node_full) {
    return fmt::format("connection limit reached for this node ({} organizations)", maximum);
  }
  return fmt::format("connection limit reached for organization ({}/{})", current, maximum);
}

// ---- registry ----

std::uint32_t org_connection_count(std::string_view owner) {
  auto& r = registry();
  std::shared_lock lock(r.mutex);
  auto it = r.by_owner.find(owner);
  return it == r.by_owner.end() ? 0 : clamp_u32(it->second.size());
}

std::expected<void, ConnectionLimitReached> register_connection(
    std::shared_ptr<ConnectionRecord> record, std::uint32_t maximum) {
  auto& r = registry();
  std::unique_lock lock(r.mutex);
  // Reaching end() means the owner is new and the node has no room for another; nothing has been
  // changed then.
  auto it = find_or_admit(r.by_owner, record->owner);
  if (it == r.by_owner.end()) {
    return std::unexpected(ConnectionLimitReached{0, clamp_u32(r.by_owner.size()), true});
  }
  auto& connections = it->second;
  const auto current = clamp_u32(connections.size());
  // The count is taken before the insert: with maximum 2 and two registered, a third is refused,
  // and so is a record that reuses one of the two ids. Lookup, check and insert share one
  // exclusive lock, so two callers can't both take the last place.
  if (maximum != 0 && current >= maximum) {
    return std::unexpected(ConnectionLimitReached{current, maximum, false});
  }
  connections.insert_or_assign(record->connection_id, std::move(record));
  return {};
}

void unregister_connection(std::string_view owner, std::string_view connection_id) {
  std::shared_ptr<ConnectionRecord> dropped;  // freed after the lock
  auto& r = registry();
  std::unique_lock lock(r.mutex);
  auto it = r.by_owner.find(owner);
  if (it == r.by_owner.end()) return;
  if (auto found = it->second.find(connection_id); found != it->second.end()) {
    dropped = std::move(found->second);
    it->second.erase(found);
  }
  // An owner without connections must leave the table, or it would keep occupying one of the
  // node's places for owners.
  if (it->second.empty()) r.by_owner.erase(it);
}

std::vector<ExpiredConnection> expire_connections(std::uint64_t now,
                                                  const ConnectionSettings& settings) {
  std::vector<ExpiredConnection> expired;
  {
    auto& r = registry();
    std::shared_lock lock(r.mutex);
    for (const auto& [owner, connections] : r.by_owner) {
      for (const auto& [id, record] : connections) {
        const std::string_view org = record->organization_uuid;
        const auto idle = since(now, record->last_active.load(std::memory_order_relaxed));
        const auto lifetime = since(now, record->created_at);
        // The limit itself counts as expired: with a timeout of 300 and last activity at 1000, the
        // connection survives a sweep at 1299 and goes at 1300.
        const bool idle_out = settings.idle_timeout_secs != 0 && idle >= settings.idle_timeout_secs;
        const bool too_old =
            settings.max_lifetime_secs != 0 && lifetime >= settings.max_lifetime_secs;
        if (!idle_out && !too_old) continue;
        // The on_fire callback runs right here with the registry lock held shared, so it must not
        // register or unregister a connection: those calls wait for the exclusive lock and would
        // deadlock.
        if (record->close_signal) record->close_signal->fire();
        CORVANE_DEBUG(kTarget, "realtime terminating connection (expired)",
                      {"organization_uuid", std::string_view(org)},
                      {"connection_id", std::string_view(id)}, {"idle_secs", idle},
                      {"lifetime_secs", lifetime});
        expired.push_back({std::string(org), owner, id, idle, lifetime});
      }
    }
  }
  // Done only after the shared lock is gone, because unregistering needs it exclusively and erases
  // from the maps walked above. The copied owner and id remain valid even if the connection task
  // has unregistered itself meanwhile, which makes the call a no-op.
  for (const auto& gone : expired) unregister_connection(gone.owner, gone.connection_id);
  return expired;
}

asio::awaitable<void> run_connection_expiry() {
  for (;;) {
    // Read anew each round, so changed settings take effect after the current pause; the sweep
    // uses the values from before it.
    const auto settings = current_connection_settings();
    constexpr std::uint64_t year = 365ull * 24 * 3600;
    // An interval of 0 would spin without pause, and a very large one could overflow the signed
    // duration; the result stays between one second and one year.
    const auto secs = std::clamp<std::uint64_t>(settings.cleanup_interval_secs, 1, year);
    auto pause = core::sleep_for(std::chrono::seconds(static_cast<std::int64_t>(secs)));
    co_await std::move(pause);
    expire_connections(unix_now_secs(), settings);
  }
}

void spawn_connection_expiry(asio::io_context& context) {
  asio::co_spawn(context, run_connection_expiry(), asio::detached);
}

}  // namespace corvane::realtime
