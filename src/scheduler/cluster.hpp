#pragma once
// The view of the control plane's replication cluster that the managed run mode consults: the
// nodes of `repmgr.nodes` and whether the cluster is healthy (every node active, exactly one
// primary, every standby on the same upstream).

#include <expected>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "postgres/pg_pool.hpp"
#include "records/scheduler_rows.hpp"

namespace corvane::scheduler {

struct ClusterStatus {
  // The nodes whose priority is not 0, in node_id order.
  std::vector<records::RepMgrNodeStatus> nodes;
  bool all_standbys_same_upstream = false;
  bool all_nodes_active = false;
  bool single_primary = false;
  bool final_status = false;
};

inline constexpr std::string_view kReadClusterNodes = "SELECT * FROM repmgr.nodes ORDER BY node_id";

// The status of the rows as the table gives them (node_id order).
ClusterStatus cluster_status(std::vector<records::RepMgrNodeStatus> rows);

// Reads the table on `pool`: the query's or a row's error text, or the status.
boost::asio::awaitable<std::expected<ClusterStatus, std::string>> read_cluster_nodes(
    const postgres::PgPool& pool);
// The same on the cluster-status pool of the process, else its control-plane pool; fails with
// "Database not initialized" when neither is set.
boost::asio::awaitable<std::expected<ClusterStatus, std::string>> read_cluster_nodes();

}  // namespace corvane::scheduler
