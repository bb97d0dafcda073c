#include "records/cache_messages.hpp"

#include "config/reading/json_value_deserializer.hpp"
#include "config/writing/text.hpp"

namespace corvane::records {

CORVANE_RECORD_INFO(MultiNodeCacheRequest, MULTI_NODE_CACHE_REQUEST_FIELDS, .skip_unknown())
CORVANE_RECORD_INFO(NodeCacheResponse, NODE_CACHE_RESPONSE_FIELDS, .skip_unknown())
CORVANE_RECORD_INFO(OrgCacheStats, ORG_CACHE_STATS_FIELDS, .skip_unknown())

namespace {

template <class T>
std::expected<T, std::string> read_record(const boost::json::value& value) {
  config::JsonValueDeserializer d(value);
  T out;
  if (auto st = config::read_value(d, out); !st) {
    return std::unexpected(std::move(st.error().message));
  }
  return out;
}

}  // namespace

std::expected<MultiNodeCacheRequest, std::string> deserialize_multi_node_cache_request_from_value(
    boost::json::value value) {
  return read_record<MultiNodeCacheRequest>(value);
}

std::expected<NodeCacheResponse, std::string> deserialize_node_cache_response_from_value(
    const boost::json::value& value) {
  return read_record<NodeCacheResponse>(value);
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
