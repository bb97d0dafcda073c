/*
 * Judges the health of the replication cluster from its node table. Reading picks a pool, runs the
 * query, turns the JSON rows into records and hands them to cluster_status, which does no I/O
 * itself; an error on the way ends the read with its text.
 */
#include "scheduler/cluster.hpp"

#include <algorithm>

#include <boost/json/value.hpp>

#include "postgres/pool_slots.hpp"

// GCC 12 pairs the coroutine frames' sized delete with Asio's recycling allocator and warns
// wrongly about a mismatch; the frames are allocated and freed by the same awaitable hooks.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace corvane::scheduler {

ClusterStatus cluster_status(std::vector<records::RepMgrNodeStatus> rows) {
  ClusterStatus status;
  for (auto& row : rows) {
    // Rows with priority 0 are dropped first, so they do not count in the tests below: an inactive
    // one does not spoil all_nodes_active.
    if (row.priority != 0) status.nodes.push_back(std::move(row));
  }
  const auto& nodes = status.nodes;
  // With no nodes left this is true, but the count of primaries is then 0, so an empty table is
  // not healthy.
  status.all_nodes_active =
      std::all_of(nodes.begin(), nodes.end(), [](const auto& n) { return n.active; });
  status.single_primary =
      std::count_if(nodes.begin(), nodes.end(), [](const auto& n) { return n.type == "primary"; }) ==
      1;
  // Comparing with the first standby is enough: upstreams 1, 1, 2 give false, while no standby or
  // a single one leaves true.
  status.all_standbys_same_upstream = true;
  const records::RepMgrNodeStatus* first_standby = nullptr;
  for (const auto& node : nodes) {
    if (node.type != "standby") continue;
    if (!first_standby) {
      first_standby = &node;
    } else if (node.upstream_node_id != first_standby->upstream_node_id) {
      status.all_standbys_same_upstream = false;
    }
  }
  status.final_status =
      status.all_nodes_active && status.single_primary && status.all_standbys_same_upstream;
  return status;
}

boost::asio::awaitable<std::expected<ClusterStatus, std::string>> read_cluster_nodes(
    const postgres::PgPool& pool) {
  auto op = postgres::pg_query_json(pool, std::string(kReadClusterNodes), {});
  auto rows = co_await std::move(op);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  auto nodes = records::deserialize_rep_mgr_node_status_from_value(boost::json::value(std::move(*rows)));
  if (!nodes) co_return std::unexpected(std::move(nodes.error()));
  co_return cluster_status(std::move(*nodes));
}

boost::asio::awaitable<std::expected<ClusterStatus, std::string>> read_cluster_nodes() {
  const postgres::PgPool* pool = postgres::cluster_status_pool();
  if (!pool) pool = postgres::control_plane_pool();
  if (!pool) co_return std::unexpected(std::string("Database not initialized"));
  // The pool goes in by reference and must stay valid until the await ends.
  auto op = read_cluster_nodes(*pool);
  co_return co_await std::move(op);
}

}  // namespace corvane::scheduler
