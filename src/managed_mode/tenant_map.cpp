/*
 * Keeps an in-memory map from organization keys to tenant numbers current with the database.
 * Control starts in the refresh loop, which waits, queries and hands the rows to the map; the map
 * validates each row, adds its keys and drops those the rows no longer carry. The keys that were
 * accepted then go to the capture runtime, so its buckets follow the same set. All of this works
 * on one process-wide map, and a failed query returns before touching it.
 */
#include "managed_mode/tenant_map.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <unordered_set>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/value.hpp>

#include "core/log.hpp"
#include "managed_mode/capture.hpp"
#include "postgres/pg_pool.hpp"
#include "postgres/pool_slots.hpp"

namespace corvane::managed_mode {

namespace {

constexpr const char* kTarget = "corvane_core::managed_units";

// The range test comes before the cast because converting a double that doesn't fit the integer
// type is undefined behaviour. 0.5 is refused although it would truncate to 0, 1.9 gives 1, and
// NaN and infinities give nothing.
std::optional<std::uint32_t> in_range(double value) {
  if (!std::isfinite(value) || value < 1.0 || value > 4294967295.0) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

}  // namespace

// JSON integers can be held signed or unsigned, so each kind has its own branch and is compared in
// its own type before narrowing. Booleans, nulls, arrays and objects fall through to no number.
std::optional<std::uint32_t> tenant_number(const boost::json::value& value) {
  if (value.is_uint64()) {
    const auto n = value.get_uint64();
    if (n < 1 || n > 4294967295ULL) return std::nullopt;
    return static_cast<std::uint32_t>(n);
  }
  if (value.is_int64()) {
    const auto n = value.get_int64();
    if (n < 1 || n > 4294967295LL) return std::nullopt;
    return static_cast<std::uint32_t>(n);
  }
  if (value.is_double()) return in_range(value.get_double());
  if (value.is_string()) {
    const std::string_view text = value.get_string();
    double parsed = 0;
    const auto* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, parsed);
    // The whole text must be consumed: "12" gives 12 and "7.9" gives 7, while "12abc" and " 12"
    // are refused, since from_chars skips no leading space.
    if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
    return in_range(parsed);
  }
  return std::nullopt;
}

// A row without a usable tenant number is skipped, so keys it supplied in an earlier load count as
// stale. With keys a and b in the map and rows that yield just a, b is erased; an empty row set
// clears the map.
std::vector<std::string> CaptureTenantMap::apply_rows(const boost::json::array& rows) {
  std::vector<std::string> loaded;
  for (const auto& row : rows) {
    if (!row.is_object()) continue;
    const auto& object = row.get_object();
    const auto* tenant_value = object.if_contains("tenant");
    if (tenant_value == nullptr) continue;
    const auto tenant = tenant_number(*tenant_value);
    if (!tenant) continue;
    // One row can yield two keys for the same tenant; a missing, non-text or empty member is
    // passed over without rejecting the other.
    for (const char* member : {"org_uuid", "custom_path"}) {
      const auto* key = object.if_contains(member);
      if (key == nullptr || !key->is_string() || key->get_string().empty()) continue;
      std::string text(key->get_string());
      map_.get_or_insert(text, [&] { return *tenant; });
      loaded.push_back(std::move(text));
    }
  }
  const std::unordered_set<std::string> kept(loaded.begin(), loaded.end());
  // Stale keys are gathered first and erased after the scan, so the map isn't modified while it is
  // being walked.
  std::vector<std::string> stale;
  map_.scan([&](const std::string& key, std::uint32_t) {
    if (!kept.contains(key)) stale.push_back(key);
    return true;
  });
  for (const auto& key : stale) map_.erase(key);
  return loaded;
}

std::vector<std::string> CaptureTenantMap::keys() const {
  std::vector<std::string> out;
  map_.scan([&](const std::string& key, std::uint32_t) {
    out.push_back(key);
    return true;
  });
  return out;
}

CaptureTenantMap& capture_tenants() {
  // Initialized once, on first use, and deliberately left undeleted by this code, so the reference
  // stays valid even while static objects are destroyed at exit.
  static auto* map = new CaptureTenantMap();
  return *map;
}

boost::asio::awaitable<std::expected<void, std::string>> load_capture_tenants() {
  const auto* pool = postgres::control_plane_pool();
  if (pool == nullptr) co_return std::unexpected(std::string("db pool unavailable"));
  auto querying = postgres::pg_query_json(*pool, std::string(kTenantQuery), {});
  auto rows = co_await std::move(querying);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  auto loaded = capture_tenants().apply_rows(*rows);
  // Each organization the map knows gets its capture bucket; the others lose theirs.
  if (auto* runtime = capture_runtime()) runtime->ensure_org_buckets(loaded, true);
  co_return std::expected<void, std::string>{};
}

// The wait comes first, so the first load here happens 30 seconds after the task starts. Re-arming
// the timer after each load means this loop's loads can't overlap. A failure is logged and the
// next turn tries again.
boost::asio::awaitable<void> refresh_capture_tenants() {
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor);
  for (;;) {
    timer.expires_after(std::chrono::seconds(30));
    co_await timer.async_wait(boost::asio::use_awaitable);
    auto loading = load_capture_tenants();
    auto loaded = co_await std::move(loading);
    if (!loaded) {
      CORVANE_WARN(kTarget,
                   "execution-capture tenant refresh failed \u2014 serving previous tenant map",
                   {"error", loaded.error()});
    }
  }
}

}  // namespace corvane::managed_mode
