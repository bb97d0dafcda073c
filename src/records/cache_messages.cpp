#include "records/cache_messages.hpp"

#include "records/record_value.hpp"
#include "config/writing/text.hpp"

namespace corvane::records {

CORVANE_RECORD_INFO(MultiNodeCacheRequest, MULTI_NODE_CACHE_REQUEST_FIELDS, .skip_unknown())
CORVANE_RECORD_INFO(NodeCacheResponse, NODE_CACHE_RESPONSE_FIELDS, .skip_unknown())
CORVANE_RECORD_INFO(OrgCacheStats, ORG_CACHE_STATS_FIELDS, .skip_unknown())

std::expected<MultiNodeCacheRequest, std::string> deserialize_multi_node_cache_request_from_value(
    boost::json::value value) {
  return read_record_from_value<MultiNodeCacheRequest>(value);
}

std::expected<NodeCacheResponse, std::string> deserialize_node_cache_response_from_value(
    const boost::json::value& value) {
  return read_record_from_value<NodeCacheResponse>(value);
}

std::expected<void, std::string> serialize_node_cache_response_to_json(
    const NodeCacheResponse& response, std::string& out) {
  out += config::to_json_text(response);
  return {};
}

std::expected<void, std::string> serialize_org_cache_stats_to_json(const OrgCacheStats& stats,
                                                                   std::string& out) {
  out += config::to_json_text(stats);
  return {};
}

}  // namespace corvane::records
