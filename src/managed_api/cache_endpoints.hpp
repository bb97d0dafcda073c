#pragma once
// The message cache's endpoints between nodes: "/internal/cache/get" (this node's messages under
// one key of one organization), "/cache/multi-node" (the same from this node and every worker
// peer of the Tailscale network, with totals) and "/internal/cache/stats" (this node's figures,
// for operator accounts). The caller's console token is handed on to the peers unchanged and is
// never logged; cached bytes are never logged either.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "core/uuid.hpp"
#include "http_server/http_types.hpp"
#include "managed_api/console_jwt.hpp"
#include "postgres/store_failure.hpp"
#include "records/cache_messages.hpp"

namespace corvane::cache {
class GlobalCache;
}
namespace corvane::realtime {
struct WorkerPeer;
}

namespace corvane::managed_api {

// What the endpoints check and whom they ask; the defaults are the process's own.
struct CacheEndpointAccess {
  std::function<boost::asio::awaitable<std::expected<Claims, std::string>>(http_server::HeaderList)>
      verify;
  std::function<boost::asio::awaitable<ScopeDecision>(Claims, std::string, std::string)>
      require_scope;
  std::function<bool(std::string_view)> is_staff;
  // Whether a configuration belongs to an organization (the trace endpoints ask before they act
  // on one); the default asks the control plane. Empty: none does.
  std::function<boost::asio::awaitable<std::expected<bool, postgres::LookupFailure>>(Uuid organization,
                                                                           Uuid configuration)>
      owns_configuration;
  std::function<boost::asio::awaitable<
      std::expected<std::vector<realtime::WorkerPeer>, std::string>>()>
      worker_peers;
  // None: the process's cache.
  cache::GlobalCache* cache = nullptr;
  // The name this node's own entries carry; empty: the machine's host name.
  std::string host_name;
};

CacheEndpointAccess default_cache_endpoint_access();

// This node's messages: the worker "localhost" and the messages, or the failure text.
std::expected<records::NodeCacheResponse, std::string> get_local_cache_entry(
    const records::MultiNodeCacheRequest& request, cache::GlobalCache* cache = nullptr);

// One peer's answer on port 8081 of `dns_name`; its failures are inside the answer.
boost::asio::awaitable<records::NodeCacheResponse> fetch_peer_cache_entry(
    std::string dns_name, records::MultiNodeCacheRequest request, http_server::HeaderList headers,
    cache::GlobalCache* cache = nullptr);

boost::asio::awaitable<http_server::HttpResponse> handle_internal_cache_get(
    std::string method, http_server::HeaderList headers, std::optional<boost::json::value> payload,
    CacheEndpointAccess access = default_cache_endpoint_access());
boost::asio::awaitable<http_server::HttpResponse> handle_multi_node_cache(
    std::string method, http_server::HeaderList headers, std::optional<boost::json::value> payload,
    CacheEndpointAccess access = default_cache_endpoint_access());
boost::asio::awaitable<http_server::HttpResponse> handle_internal_cache_stats(
    std::string method, http_server::HeaderList headers, std::optional<boost::json::value> payload,
    CacheEndpointAccess access = default_cache_endpoint_access());

}  // namespace corvane::managed_api
