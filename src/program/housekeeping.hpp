#pragma once
// The process-wide hosted-variable cache, its 60-second sweep, and the control-plane database
// entry of the managed server mode.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/types/database.hpp"

namespace corvane::program {

struct VariableCompositeKey {
  std::string organization_uuid;
  std::optional<std::string> role_uuid;
  std::string key_name;
  bool operator==(const VariableCompositeKey&) const = default;
};

struct VariableStore {
  std::string value;
  std::int64_t last_used = 0;  // whole seconds since the Unix epoch
};

struct VariableKeyHash {
  std::size_t seed;
  std::size_t operator()(const VariableCompositeKey& key) const;
};

// A map safe for concurrent readers and writers; every operation takes the lock briefly.
class HostedVariables {
 public:
  HostedVariables();

  void insert(VariableCompositeKey key, VariableStore store);
  std::optional<VariableStore> find(const VariableCompositeKey& key) const;
  std::size_t size() const;

  // Removes every entry used `kStaleSeconds` or more before `now`; entries in the future stay.
  void sweep(std::int64_t now);

  static constexpr std::int64_t kStaleSeconds = 60;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<VariableCompositeKey, VariableStore, VariableKeyHash> entries_;
};

// Creates the process-wide cache; a second call is a programming error that aborts.
void create_hosted_variables();
// The cache, or nullptr before the dispatcher created it.
HostedVariables* hosted_variables();

// One pass over the process-wide cache with the current wall-clock time; nothing before it exists.
void sweep_stale_entries();

// Sweeps at once and then every 60 seconds, catching up missed ticks, until the process ends.
boost::asio::awaitable<void> housekeeping_ticker();

// The managed server mode's control-plane PostgreSQL connection as a database entry.
config::Database control_plane_database(std::string host, std::uint16_t port, std::string user,
                                        std::string pass, std::string dbname);

}  // namespace corvane::program
