#pragma once
// Messages between nodes about their message caches: the request for one key's messages of one
// organization (object by member name or array of three), one node's answer (messages travel as
// arrays of byte values) and one organization's cache figures.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "config/model/record.hpp"
#include "config/model/value_types.hpp"

namespace corvane::records {

#define MULTI_NODE_CACHE_REQUEST_FIELDS(F)                                                         \
  F(std::string, cache_key, .doc("The cache key whose messages are asked for"))                    \
  F(std::string, org_uuid, .doc("The organization that owns the key"))                             \
  F(std::optional<config::Usize>, limit, .doc("The most messages wanted"))
struct MultiNodeCacheRequest {
  CORVANE_RECORD_FIELDS(MULTI_NODE_CACHE_REQUEST_FIELDS)
  bool operator==(const MultiNodeCacheRequest&) const = default;
};

#define NODE_CACHE_RESPONSE_FIELDS(F)                                                              \
  F(std::string, worker, .doc("The node that answers"))                                            \
  F(std::vector<std::vector<std::uint8_t>>, messages, .doc("The cached messages"))                \
  F(bool, success, .doc("Whether the node served the request"))                                    \
  F(std::optional<std::string>, error, .doc("The reason when it did not"))
struct NodeCacheResponse {
  CORVANE_RECORD_FIELDS(NODE_CACHE_RESPONSE_FIELDS)
  bool operator==(const NodeCacheResponse&) const = default;
};

#define ORG_CACHE_STATS_FIELDS(F)                                                                  \
  F(std::string, org_uuid, .doc("The organization"))                                               \
  F(std::uint64_t, total_size_bytes, .doc("Bytes held for the organization"))                      \
  F(std::uint64_t, total_keys, .doc("Keys held"))                                                  \
  F(std::uint64_t, total_entries, .doc("Messages held"))                                           \
  F(std::uint64_t, last_activity_timestamp, .doc("Last cache activity, Unix seconds"))             \
  F(bool, is_system_org, .doc("Whether the organization is the system's own"))                     \
  F(double, hit_rate, .doc("Share of requests that hit, in percent"))                              \
  F(std::uint64_t, total_requests, .doc("Requests counted"))                                       \
  F(double, cache_efficiency_score, .doc("Hit rate weighted by the request count"))
struct OrgCacheStats {
  CORVANE_RECORD_FIELDS(ORG_CACHE_STATS_FIELDS)
  bool operator==(const OrgCacheStats&) const = default;
};

std::expected<MultiNodeCacheRequest, std::string> deserialize_multi_node_cache_request_from_value(
    boost::json::value value);
// A peer's answer, read back (object in any member order, `error` optional, or array of four).
std::expected<NodeCacheResponse, std::string> deserialize_node_cache_response_from_value(
    const boost::json::value& value);
// Compact JSON appended to `out`.
std::expected<void, std::string> serialize_node_cache_response_to_json(
    const NodeCacheResponse& response, std::string& out);
std::expected<void, std::string> serialize_org_cache_stats_to_json(const OrgCacheStats& stats,
                                                                   std::string& out);

}  // namespace corvane::records
