#pragma once
// The execution-capture tenant map: organization uuid or custom path to the organization's tenant
// number in the log store, loaded from `cx_organization.vl_tenant_id` at start-up and every 30
// seconds. Lookups take one shard lock and never wait for a load.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include "cache/sharded.hpp"

namespace corvane::managed_mode {

inline constexpr std::string_view kTenantQuery =
    "SELECT org.uuid::text AS org_uuid, org.custom_path AS custom_path, "
    "org.vl_tenant_id AS tenant FROM cx_organization org WHERE org.vl_tenant_id IS NOT NULL";

class CaptureTenantMap {
 public:
  std::optional<std::uint32_t> find(std::string_view key) const { return map_.find(key); }
  std::size_t size() const { return map_.size(); }
  std::vector<std::string> keys() const;
  // Brings the map in line with the rows (in place, key by key); returns the loaded keys.
  std::vector<std::string> apply_rows(const boost::json::array& rows);

 private:
  cache::ShardedMap<std::string, std::uint32_t> map_;
};

// The process's map, empty until a load succeeds.
CaptureTenantMap& capture_tenants();

// A row's tenant number: a number or a decimal text from 1 to 4294967295, fraction dropped.
std::optional<std::uint32_t> tenant_number(const boost::json::value& value);

// Loads the process's map on the control-plane pool: "db pool unavailable" without one, or the
// query's error text; the map is unchanged on failure.
boost::asio::awaitable<std::expected<void, std::string>> load_capture_tenants();

// Every 30 seconds (counted from the end of the previous load), for ever.
boost::asio::awaitable<void> refresh_capture_tenants();

}  // namespace corvane::managed_mode
