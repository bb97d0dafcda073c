#include "managed_api/control_plane.hpp"

#include <mutex>
#include <shared_mutex>

#include "core/uuid.hpp"

namespace corvane::managed_api {
namespace {

std::mutex pool_mutex;
std::optional<postgres::PgPool> pool_slot;

}  // namespace

std::optional<postgres::PgPool> control_plane_pool() {
  std::lock_guard lock(pool_mutex);
  return pool_slot;
}

void set_control_plane_pool(std::optional<postgres::PgPool> pool) {
  std::lock_guard lock(pool_mutex);
  pool_slot = std::move(pool);
}

std::optional<std::string_view> environment_column(std::string_view environment) {
  if (environment == "production") return std::string_view("production");
  if (environment == "staging") return std::string_view("staging");
  return std::nullopt;
}

std::string unsupported_environment(std::string_view environment) {
  return "unsupported environment: " + std::string(environment);
}

std::optional<std::string> canonical_uuid(std::string_view text) {
  auto uuid = parse_uuid(text);
  if (!uuid) return std::nullopt;
  return to_string(*uuid);
}

boost::asio::awaitable<std::expected<bool, postgres::LookupFailure>> configuration_belongs_to(
    Uuid organization, Uuid configuration) {
  auto pool = control_plane_pool();
  if (!pool) co_return std::unexpected(postgres::LookupFailure::pool_missing());
  auto op = postgres::pg_query_json_typed(
      *pool,
      "SELECT 1 AS owned FROM cx_configurations WHERE uuid = $1::uuid AND organization_uuid = "
      "$2::uuid",
      {boost::json::value(to_string(configuration)), boost::json::value(to_string(organization))});
  auto rows = co_await std::move(op);
  if (!rows) co_return std::unexpected(postgres::LookupFailure::of_database(std::move(rows.error())));
  co_return !rows->empty();
}

std::optional<std::string> sealed_text(const core::DecryptedConfig* bundle, std::string_view name) {
  if (bundle == nullptr) return std::nullopt;
  std::shared_lock lock(bundle->lock);
  if (!bundle->value.is_object()) return std::nullopt;
  const auto* member = bundle->value.get_object().if_contains(name);
  if (member == nullptr || !member->is_string() || member->get_string().empty()) return std::nullopt;
  return std::string(member->get_string());
}

}  // namespace corvane::managed_api
