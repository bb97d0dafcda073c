/*
 * Keeps two process-wide maps, connection records grouped by organization and shutdown senders by
 * text key, each behind its own mutex. The maps are filled and emptied by separate calls, and
 * nothing here keeps them in step. Scans hold the registry lock shared and hand out shared
 * pointers, so a record can outlive its removal from the map. Activity times and counters are
 * atomics because the lock guards the map, not the fields of a record. The expiry functions work
 * on a record and a given time and take no lock.
 */
#include "mqtt_proxy/registry.hpp"

#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "core/log.hpp"
#include "mqtt_proxy/log_targets.hpp"
#include "realtime/text_keys.hpp"

namespace corvane::mqtt_proxy {

namespace {

// Covers the same four fields as the key's equality. The factor 31 keeps equal client and
// organization texts from cancelling out in the XOR, and the shift puts the anonymous bit clear of
// the protocol values 0 to 2.
struct KeyHash {
  std::size_t operator()(const ConnectionKey& k) const {
    const std::size_t a = std::hash<std::string>{}(k.client_id);
    const std::size_t b = std::hash<std::string>{}(k.organization_uuid);
    return a ^ (b * 31) ^ static_cast<std::size_t>(k.protocol_version) ^
           (static_cast<std::size_t>(k.anonymous) << 8);
  }
};

using OrgConnections = std::unordered_map<ConnectionKey, ConnectionRef, KeyHash>;

struct Registry {
  std::shared_mutex mutex;
  realtime::TextMap<OrgConnections> by_org;
};

// Never destroyed: a connection whose task the runtime's end dropped stays filed, and its abort
// handle holds the connection's strand, which must not be let go of once the runtime is gone.
Registry& registry() {
  static auto& instance = *new Registry;
  return instance;
}

struct ShutdownSenders {
  std::mutex mutex;
  realtime::TextMap<OneShotSender> by_key;
};

ShutdownSenders& shutdown_senders() {
  static ShutdownSenders instance;
  return instance;
}

// Clamps at 0 because the subtraction is unsigned: with now 100 and start 103 it would wrap to a
// huge number and make a fresh connection look expired. This happens when a read updates
// last_activity after `now` was taken, or when the clock steps back.
std::uint64_t elapsed_since(std::uint64_t now, std::uint64_t start) {
  return start > now ? 0 : now - start;
}

// With idle expiry, a last_activity still at its default 0 would count from 1970, so it must be
// set before the record is filed.
std::uint64_t countdown_start(const ProxiedConnection& record) {
  return record.use_idle_expiry ? record.last_activity.load(std::memory_order_relaxed)
                                : record.connected_at;
}

}  // namespace

// For example "o1:c1:MQTT v5:anonymous". The organization comes first because org_connection_keys
// finds its keys by that prefix.
std::string ProxiedConnection::shutdown_key() const {
  std::string key = organization_uuid;
  key += ':';
  key += client_id;
  key += ':';
  key += display(protocol_version);
  if (is_anonymous) key += ":anonymous";
  return key;
}

std::uint64_t unix_now_secs() {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

void register_connection(ConnectionRef record) {
  auto& r = registry();
  std::unique_lock lock(r.mutex);
  // Creates the organization's entry on its first connection; unregister_connection removes it
  // again with the last.
  auto& connections = r.by_org[record->organization_uuid];
  auto key = record->key();
  // Only decides whether to warn; insert_or_assign does the replacing. The replaced connection is
  // not told to stop here, as that is the work of file_shutdown_sender.
  if (connections.contains(key)) {
    CORVANE_WARN(kRegistryTarget, "Connection already exists, replacing",
                 {"client_id", key.client_id}, {"organization_uuid", key.organization_uuid},
                 {"protocol_version", display(key.protocol_version)});
  }
  // `record` is moved into the map on the next line. The raw pointer stays valid for the log
  // because the map now owns the record and the lock is still held.
  const auto* stored = record.get();
  connections.insert_or_assign(std::move(key), std::move(record));
  CORVANE_INFO(kRegistryTarget, "Registered new MQTT connection",
               {"client_id", stored->client_id}, {"organization_uuid", stored->organization_uuid},
               {"protocol_version", display(stored->protocol_version)},
               {"remote_addr", stored->remote_addr},
               {"total_org_connections", connections.size()});
}

void unregister_connection(const ConnectionKey& key, const ProxiedConnection* own) {
  auto& r = registry();
  std::unique_lock lock(r.mutex);
  auto org = r.by_org.find(key.organization_uuid);
  // The default iterator is a filler for a missing organization; the first test below ends the
  // condition before it is ever compared.
  auto found = org == r.by_org.end() ? OrgConnections::iterator{} : org->second.find(key);
  if (org == r.by_org.end() || found == org->second.end() ||
      (own && found->second.get() != own)) {
    CORVANE_WARN(kRegistryTarget, "Connection not found for unregistration",
                 {"client_id", key.client_id}, {"organization_uuid", key.organization_uuid},
                 {"protocol_version", display(key.protocol_version)});
    return;
  }
  // `key` is read again after this erase, so callers must pass a key of their own and not a
  // reference to the one stored in the map.
  org->second.erase(found);
  CORVANE_INFO(kRegistryTarget, "Unregistered MQTT connection", {"client_id", key.client_id},
               {"organization_uuid", key.organization_uuid},
               {"protocol_version", display(key.protocol_version)},
               {"remaining_org_connections", org->second.size()});
  if (org->second.empty()) {
    r.by_org.erase(org);
    CORVANE_DEBUG(kRegistryTarget, "Removed empty organization",
                  {"organization_uuid", key.organization_uuid});
  }
}

std::optional<std::uint64_t> organization_connection_count(std::string_view organization_uuid) {
  auto& r = registry();
  std::shared_lock lock(r.mutex);
  auto org = r.by_org.find(organization_uuid);
  if (org == r.by_org.end()) return std::nullopt;
  return org->second.size();
}

std::uint64_t organization_connection_count(std::string_view organization_uuid, bool anonymous) {
  auto& r = registry();
  std::shared_lock lock(r.mutex);
  auto org = r.by_org.find(organization_uuid);
  if (org == r.by_org.end()) return 0;
  std::uint64_t n = 0;
  // The comparison adds 1 for a match and 0 otherwise.
  for (const auto& [key, record] : org->second) n += record->is_anonymous == anonymous;
  return n;
}

std::vector<ConnectionRef> organization_connections(std::string_view organization_uuid) {
  std::vector<ConnectionRef> out;
  auto& r = registry();
  std::shared_lock lock(r.mutex);
  auto org = r.by_org.find(organization_uuid);
  if (org == r.by_org.end()) return out;
  out.reserve(org->second.size());
  for (const auto& [key, record] : org->second) out.push_back(record);
  return out;
}

std::vector<ConnectionRef> expired_connections(std::uint64_t now) {
  std::vector<ConnectionRef> out;
  auto& r = registry();
  std::shared_lock lock(r.mutex);
  for (const auto& [org, connections] : r.by_org) {
    for (const auto& [key, record] : connections) {
      if (is_expired(*record, now)) out.push_back(record);
    }
  }
  return out;
}

std::vector<OrganizationSummary> connection_summaries() {
  std::vector<OrganizationSummary> out;
  std::uint64_t connections_total = 0;
  {
    // The block ends the lock before the log call below; global_stats and expiring_connections do
    // the same.
    auto& r = registry();
    std::shared_lock lock(r.mutex);
    for (const auto& [org, connections] : r.by_org) {
      OrganizationSummary summary{org, connections.size(), {}};
      for (const auto& [key, record] : connections) summary.connections.push_back(record);
      connections_total += summary.connection_count;
      out.push_back(std::move(summary));
    }
  }
  CORVANE_DEBUG(kRegistryTarget, "MQTT generated connection summaries",
                {"total_organizations", out.size()}, {"total_connections", connections_total});
  return out;
}

GlobalStats global_stats() {
  GlobalStats stats;
  {
    auto& r = registry();
    std::shared_lock lock(r.mutex);
    for (const auto& [org, connections] : r.by_org) {
      ++stats.total_organizations;
      for (const auto& [key, record] : connections) {
        ++stats.total_connections;
        // The counters go on moving during the scan, so the total is a close figure and not a
        // snapshot of one instant.
        stats.total_messages += record->messages.load(std::memory_order_relaxed);
      }
    }
  }
  CORVANE_TRACE(kRegistryTarget, "Generated global MQTT stats",
                {"total_connections", stats.total_connections},
                {"total_organizations", stats.total_organizations},
                {"total_messages", stats.total_messages});
  return stats;
}

std::vector<ExpiringConnection> expiring_connections(std::uint64_t within_seconds) {
  std::vector<ExpiringConnection> out;
  {
    auto& r = registry();
    std::shared_lock lock(r.mutex);
    for (const auto& [org, connections] : r.by_org) {
      for (const auto& [key, record] : connections) {
        auto remaining = time_until_expiry(*record, unix_now_secs());
        // Connections that never expire give no remaining time and are skipped.
        if (remaining && *remaining <= within_seconds) {
          out.push_back({org, record->client_id, *remaining});
        }
      }
    }
  }
  CORVANE_DEBUG(kRegistryTarget, "MQTT found expiring connections",
                {"within_seconds", within_seconds}, {"expiring_count", out.size()});
  return out;
}

void remove_organization(std::string_view organization_uuid) {
  auto& r = registry();
  std::unique_lock lock(r.mutex);
  // Only the registry entry goes. No connection is signalled, and shutdown senders filed for the
  // organization stay in their own map.
  if (auto org = r.by_org.find(organization_uuid); org != r.by_org.end()) r.by_org.erase(org);
}

bool is_expired(const ProxiedConnection& record, std::uint64_t now) {
  if (record.expiry_duration.is_zero()) return false;
  // Strictly more: with an expiry of 60 seconds, 60 elapsed is not expired and 61 is. Nanoseconds
  // matter only to the zero test, so an expiry of 0 seconds and 500 nanoseconds ends once one
  // whole second has passed.
  return elapsed_since(now, countdown_start(record)) > record.expiry_duration.secs;
}

std::optional<std::uint64_t> time_until_expiry(const ProxiedConnection& record,
                                               std::uint64_t now) {
  if (record.expiry_duration.is_zero()) return std::nullopt;
  const auto elapsed = elapsed_since(now, countdown_start(record));
  const auto secs = record.expiry_duration.secs;
  // At exactly the limit this gives 0 while is_expired is still false; the two agree one second
  // later.
  return elapsed > secs ? 0 : secs - elapsed;
}

void file_shutdown_sender(const std::string& key, OneShotSender sender) {
  OneShotSender replaced;
  {
    auto& s = shutdown_senders();
    std::lock_guard lock(s.mutex);
    // A key not filed before gets an empty slot, so the exchange then hands back an empty sender.
    auto& slot = s.by_key[key];
    replaced = std::exchange(slot, std::move(sender));
  }
  // Dropped outside the lock: it wakes the older connection's handler.
}

void remove_shutdown_sender(const std::string& key, const SignalWait* own) {
  // Declared outside the block so that the sender is destroyed after the lock is released, as in
  // file_shutdown_sender.
  OneShotSender removed;
  {
    auto& s = shutdown_senders();
    std::lock_guard lock(s.mutex);
    auto it = s.by_key.find(key);
    // When a newer connection has filed its sender under this key, `own` does not match and that
    // sender stays, so an ending connection cannot shut down its successor.
    if (it == s.by_key.end() || (own && !it->second.fires(*own))) return;
    removed = std::move(it->second);
    s.by_key.erase(it);
  }
}

bool send_shutdown(const std::string& key) {
  auto& s = shutdown_senders();
  std::lock_guard lock(s.mutex);
  auto it = s.by_key.find(key);
  if (it == s.by_key.end()) return false;
  // The entry stays filed after sending until remove_shutdown_sender or a replacement takes it
  // out. True means a sender was found, not that the connection has ended.
  it->second.send();
  return true;
}

std::vector<std::string> org_connection_keys(std::string_view organization_uuid) {
  std::vector<std::string> out;
  auto& s = shutdown_senders();
  std::lock_guard lock(s.mutex);
  for (const auto& [key, sender] : s.by_key) {
    // The colon test keeps "o1" from matching "o10:c1:MQTT v4", and the size test before it keeps
    // the index in range. Keys are copied out, so the caller can pass them to send_shutdown, which
    // takes this same mutex.
    if (key.size() > organization_uuid.size() && key.starts_with(organization_uuid) &&
        key[organization_uuid.size()] == ':') {
      out.push_back(key);
    }
  }
  return out;
}

}  // namespace corvane::mqtt_proxy
