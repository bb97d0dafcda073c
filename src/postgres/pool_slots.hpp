#pragma once
// The process-wide pools of the managed run mode, each a set-once slot: the control-plane pool
// (the control-plane database) and the cluster-status pool (the database that holds the
// replication manager's `repmgr.nodes`). The managed server mode fills them at start-up, before
// its background tasks start; no other mode sets them. The first pool put into a slot stays;
// readers never wait and treat an empty slot as their own case.

#include <cstdint>

#include "postgres/pg_pool.hpp"

namespace corvane::postgres {

// Fills the slot unless it is already filled; true when this pool went in.
bool install_control_plane_pool(PgPool pool);
bool install_cluster_status_pool(PgPool pool);

// The pool, or null while the slot is empty.
const PgPool* control_plane_pool();
const PgPool* cluster_status_pool();

// The most connections of the control-plane pool one organization's work holds at once (the
// handles of `PgPool::for_owner`): half of them, at least one. The node's own work (its polls,
// the scheduler, the worker) may take them all.
std::uint64_t control_plane_owner_share(std::uint64_t pool_size);

}  // namespace corvane::postgres
