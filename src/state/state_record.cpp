#include "state/state_record.hpp"

#include <chrono>
#include <limits>
#include <mutex>

#include "core/duration_text.hpp"
#include "core/json_write.hpp"

namespace corvane::state {

namespace {

std::mutex node_organization_lock;
std::string& node_organization() {
  static std::string organization;
  return organization;
}

}  // namespace

void set_node_organization(std::string organization) {
  std::lock_guard lock(node_organization_lock);
  node_organization() = std::move(organization);
}

std::string state_organization(std::string_view run_org, RunMode mode) {
  if (is_managed_run_mode(mode) && !run_org.empty()) return std::string(run_org);
  std::lock_guard lock(node_organization_lock);
  return node_organization().empty() ? std::string("local") : node_organization();
}

std::expected<void, std::string> check_value_size(const boost::json::value& value) {
  const std::size_t size = ::corvane::json::to_text(value).size();
  if (size > kMaxValueBytes) {
    return std::unexpected("state value too large: " + std::to_string(size) + " bytes (max " +
                           std::to_string(kMaxValueBytes) + ")");
  }
  return {};
}

std::expected<std::optional<std::uint64_t>, std::string> ttl_expiry(
    const std::optional<std::string>& ttl, std::uint64_t now) {
  if (!ttl) return std::optional<std::uint64_t>{};
  auto d = parse_duration(*ttl, setting_durations);
  if (!d) return std::unexpected("invalid ttl '" + *ttl + "': " + d.error());
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  return std::optional<std::uint64_t>(d->seconds > max - now ? max : now + d->seconds);
}

std::uint64_t unix_now() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::string value_text(const boost::json::value& value) {
  if (value.is_string()) return std::string(value.get_string());
  return ::corvane::json::to_text(value);
}

const boost::json::value& advance_max(const boost::json::value& current,
                                      const boost::json::value& candidate) {
  if (current.is_number() && candidate.is_number()) {
    return candidate.to_number<double>() > current.to_number<double>() ? candidate : current;
  }
  return value_text(candidate) > value_text(current) ? candidate : current;
}

bool insert_seen_id(boost::json::array& set, const boost::json::value& id) {
  for (const auto& e : set) {
    if (e == id) return false;
  }
  set.push_back(id);
  if (set.size() > kMaxSeenIds) {
    set.erase(set.begin(), set.begin() + static_cast<std::ptrdiff_t>(set.size() - kMaxSeenIds));
  }
  return true;
}

boost::json::object get_output(const boost::json::value& value, std::int64_t version, bool found) {
  return {{"value", value}, {"version", version}, {"found", found}};
}
boost::json::object set_output(std::int64_t version) { return {{"version", version}}; }
boost::json::object advance_output(std::int64_t version, const boost::json::value& value) {
  return {{"version", version}, {"value", value}};
}
boost::json::object delete_output(bool deleted) { return {{"deleted", deleted}}; }
boost::json::object seen_output(bool was_new) { return {{"was_new", was_new}}; }

}  // namespace corvane::state
