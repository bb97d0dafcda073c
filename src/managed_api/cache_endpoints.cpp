/*
 * Serves the cached messages of one key, from this node or from it and its online peers, and this
 * node's cache figures. Both lookups pass the same admission before the cache is read. The
 * multi-node lookup hands its local read and one HTTP call for each peer to join_all together; a
 * peer is asked through the single-node endpoint, which asks no further peers, so a request
 * spreads one level only. A node that fails becomes an entry with success false and leaves the
 * other entries intact. The checks, the peer listing and the cache come in through
 * CacheEndpointAccess and can be replaced there.
 */
#include "managed_api/cache_endpoints.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "cache/global_cache.hpp"
#include "core/http_status.hpp"
#include "core/join_all.hpp"
#include "core/json_write.hpp"
#include "core/log.hpp"
#include "core/system_info.hpp"
#include "core/uuid.hpp"
#include "http_client/fetch.hpp"
#include "managed_api/admin_endpoints.hpp"
#include "managed_api/control_plane.hpp"
#include "managed_api/replies.hpp"
#include "realtime/discovery.hpp"

namespace corvane::managed_api {

namespace {

namespace asio = boost::asio;
using http_server::HttpResponse;
using records::MultiNodeCacheRequest;
using records::NodeCacheResponse;

constexpr std::string_view kTarget = "corvane_managed_api::cache";
constexpr std::uint16_t kPeerPort = 8081;
constexpr auto kPeerTimeout = std::chrono::seconds(5);

// A given cache goes before the process's own. Null comes back when there is neither, so callers
// test the result before they use it.
cache::GlobalCache* cache_or_process(cache::GlobalCache* given) {
  if (given) return given;
  return cache::global_cache().value_or(nullptr);
}

// The result may refer into `access` and must not outlive it.
const std::string& node_name(const CacheEndpointAccess& access) {
  return access.host_name.empty() ? corvane::host_name() : access.host_name;
}

// A reply body as the peers read it.
std::string node_response_text(const NodeCacheResponse& response) {
  std::string out;
  (void)records::serialize_node_cache_response_to_json(response, out);
  return out;
}

// Failures are turned into ordinary entries, with no messages and success false, so that the
// multi-node reply can list them beside the nodes that answered.
NodeCacheResponse failed_node(std::string worker, std::string error) {
  return NodeCacheResponse{std::move(worker), {}, false, std::move(error)};
}

// Visible characters and tab only: what may travel as a header value.
bool valid_header_value(std::string_view value) {
  // The bytes are read as unsigned: as signed characters, those from 128 up would be negative and
  // refused along with the control characters. CR and LF lie below 32, so a value cannot end its
  // header line early.
  for (const unsigned char c : value) {
    if ((c < 32 && c != '\t') || c == 127) return false;
  }
  return true;
}

// The body of one peer's answer holds at most one key's messages of one organisation, each byte
// written as up to four characters.
std::size_t peer_body_limit(cache::GlobalCache* cache) {
  // Without a cache the default configuration's limit is used, so there is a bound in either case.
  const std::uint64_t org_bytes =
      cache ? cache->config().max_org_size_bytes : cache::CacheConfig{}.max_org_size_bytes;
  // A byte can take four characters, as in "255,", hence the factor; the added 1 MiB is for the
  // JSON around the messages. An organisation limit of 100 MiB gives 401 MiB. The cap at 2^40
  // comes before the multiplication and keeps it from overflowing.
  return static_cast<std::size_t>(std::min<std::uint64_t>(org_bytes, 1ULL << 40) * 4 + (1 << 20));
}

// Admission shared by the two lookup endpoints: the request, or the reply that ends it.
asio::awaitable<std::expected<MultiNodeCacheRequest, HttpResponse>> admit(
    const std::string& method, const http_server::HeaderList& headers,
    std::optional<boost::json::value> payload, const CacheEndpointAccess& access) {
  // `method`, `headers` and `access` are references held across the awaits below, so the caller
  // has to keep them alive until the admission is done; both handlers hold them in their own
  // frames.
  if (method != "POST") co_return std::unexpected(bad_request_response("Only POST method supported"));
  auto verify = access.verify(headers);
  auto claims = co_await std::move(verify);
  if (!claims) co_return std::unexpected(forbidden_response());
  if (!payload) co_return std::unexpected(bad_request_response("Missing payload"));
  auto request = records::deserialize_multi_node_cache_request_from_value(std::move(*payload));
  if (!request) {
    co_return std::unexpected(bad_request_response("Invalid payload: " + request.error()));
  }
  // Both fields are needed further on: the scope is asked for this organisation, and the read is
  // for this key.
  if (request->cache_key.empty() || request->org_uuid.empty()) {
    co_return std::unexpected(bad_request_response("cache_key and org_uuid are required"));
  }
  auto check = access.require_scope(std::move(*claims), request->org_uuid, "cache:read");
  auto granted = co_await std::move(check);
  // A scope check that could not be carried out is told as a bad request, a scope that was refused
  // as forbidden.
  if (!granted) co_return std::unexpected(bad_request_response("Permission validation failed"));
  if (!*granted) co_return std::unexpected(forbidden_response());
  co_return std::move(*request);
}

// Puts the synchronous local read into the same shape as a peer call, so that both fit into one
// task list. The parameters are taken by value because an asio awaitable does not run until it is
// awaited or spawned, which is after the call expression that made it has ended.
asio::awaitable<NodeCacheResponse> local_node_entry(MultiNodeCacheRequest request,
                                                    cache::GlobalCache* cache,
                                                    std::string worker) {
  auto local = get_local_cache_entry(request, cache);
  if (!local) co_return failed_node(std::move(worker), std::move(local.error()));
  // Replaces the "localhost" of the local read with the node's own name, since the combined reply
  // lists several nodes.
  local->worker = std::move(worker);
  co_return std::move(*local);
}

}  // namespace

// Connects the endpoints to the console token, the role scopes, the operator address rule and the
// Tailscale listing. `cache` and `host_name` keep their empty defaults, which stand for the
// process's cache and the machine's host name.
CacheEndpointAccess default_cache_endpoint_access() {
  CacheEndpointAccess access;
  access.verify = [](http_server::HeaderList headers) {
    return verify_jwt_header(std::move(headers));
  };
  access.require_scope = [](Claims claims, std::string org, std::string scope) {
    return require_role_scope(std::move(claims), std::move(org), std::move(scope), std::nullopt);
  };
  access.is_staff = [](std::string_view email) { return is_operator_email(email); };
  access.owns_configuration = configuration_belongs_to;
  access.worker_peers = [] { return realtime::tailscale_worker_peers(); };
  return access;
}

std::expected<NodeCacheResponse, std::string> get_local_cache_entry(
    const MultiNodeCacheRequest& request, cache::GlobalCache* given) {
  auto* cache = cache_or_process(given);
  if (!cache) {
    return std::unexpected(
        "Failed to get cache: " +
        std::string(cache::cache_error_text(cache::CacheError::CacheNotInitialized)));
  }
  // The organisation is compared as a parsed UUID, so a different spelling of the same one still
  // finds its keys.
  auto org = parse_uuid(request.org_uuid);
  if (!org) return std::unexpected("Invalid org_uuid: " + org.error());
  const std::string prefix = "Cache lookup failed: ";
  // Another organisation's key reads as absent, and counts nothing.
  if (auto owner = cache->key_owner(request.cache_key); owner && *owner != *org) {
    return std::unexpected(prefix +
                           std::string(cache::cache_error_text(cache::CacheError::KeyNotFound)));
  }
  // A missing limit is handed on as missing; turned into 0 it would be a limit of its own.
  std::optional<std::uint64_t> limit;
  if (request.limit) limit = request.limit->value;
  auto messages = cache->get_messages(*org, request.cache_key, limit);
  if (!messages) return std::unexpected(prefix + std::string(cache::cache_error_text(messages.error())));
  NodeCacheResponse response{"localhost", {}, true, std::nullopt};
  response.messages.reserve(messages->size());
  // The bytes are copied into the response, which then no longer depends on the cache's entries.
  for (const auto& m : *messages) response.messages.emplace_back(m->begin(), m->end());
  return response;
}

// Sends the lookup to one peer's single-node endpoint. Each failure handled below, from a refused
// connection to an unreadable body, ends in failed_node under the peer's DNS name, so the caller
// gets an entry in these cases too.
asio::awaitable<NodeCacheResponse> fetch_peer_cache_entry(std::string dns_name,
                                                          MultiNodeCacheRequest request,
                                                          http_server::HeaderList headers,
                                                          cache::GlobalCache* cache) {
  http_client::FetchRequest fetch;
  fetch.reach = core::Reach::Node;  // the node's own call
  fetch.method = "POST";
  fetch.url = "http://" + dns_name + ":" + std::to_string(kPeerPort) + "/internal/cache/get";
  // Just these two headers are passed on. The peer runs its own admission on the token, so a value
  // that is missing or left out here is for the peer to refuse.
  for (const char* name : {"corvane-jwt", "content-type"}) {
    auto value = http_server::find_header(headers, name);
    if (value && valid_header_value(*value)) fetch.headers.emplace_back(name, std::string(*value));
  }
  boost::json::object body;
  body["cache_key"] = request.cache_key;
  body["org_uuid"] = request.org_uuid;
  body["limit"] = request.limit ? boost::json::value(request.limit->value) : boost::json::value();
  fetch.body = json::to_text(body);
  // The whole exchange, body included, is bounded in time and size.
  fetch.timeout = kPeerTimeout;
  // The bound comes from this node's own limit for an organisation, not from anything the peer
  // says.
  fetch.max_body = peer_body_limit(cache_or_process(cache));
  auto op = http_client::fetch(std::move(fetch));
  auto answer = co_await std::move(op);
  if (!answer) {
    if (answer.error().kind == http_client::FailureClass::Timeout) {
      co_return failed_node(dns_name, "Request timeout");
    }
    // An answer over the size bound is reported as unreadable, in the same words as broken JSON.
    if (answer.error().kind == http_client::FailureClass::BodyTooLarge) {
      co_return failed_node(dns_name, "Failed to parse response: " + answer.error().message);
    }
    co_return failed_node(dns_name, "Request failed: " + answer.error().message);
  }
  // Any status outside 200 to 299 is a failure, and its body is not read. A 403 gives "HTTP 403
  // Forbidden: Forbidden"; a code without a known phrase gives "<unknown status code>" and
  // "Unknown error".
  if (answer->status < 200 || answer->status > 299) {
    const auto code = static_cast<unsigned>(answer->status);
    const std::string_view reason = http_status::reason_phrase(code);
    co_return failed_node(dns_name, fmt::format("HTTP {} {}: {}", code,
                                                reason.empty() ? "<unknown status code>" : reason,
                                                reason.empty() ? "Unknown error" : reason));
  }
  // With an error code the parser reports malformed text here instead of throwing out of the
  // coroutine.
  boost::system::error_code ec;
  auto parsed = boost::json::parse(answer->body, ec);
  if (ec) co_return failed_node(dns_name, "Failed to parse response: " + ec.message());
  auto response = records::deserialize_node_cache_response_from_value(parsed);
  if (!response) co_return failed_node(dns_name, "Failed to parse response: " + response.error());
  // A peer calls itself "localhost" when its read succeeds, so the DNS name is put in to tell the
  // entries apart.
  response->worker = dns_name;
  // A failed entry carries no messages, which keeps them out of the multi-node total.
  if (!response->success) response->messages.clear();
  co_return std::move(*response);
}

asio::awaitable<HttpResponse> handle_internal_cache_get(std::string method,
                                                        http_server::HeaderList headers,
                                                        std::optional<boost::json::value> payload,
                                                        CacheEndpointAccess access) {
  auto admission = admit(method, headers, std::move(payload), access);
  auto request = co_await std::move(admission);
  if (!request) co_return std::move(request.error());
  // "localhost" names a read that succeeded, the host name one that failed.
  auto local = get_local_cache_entry(*request, access.cache);
  if (!local) local = failed_node(node_name(access), std::move(local.error()));
  // The status is 200 even when the read failed: the asking node treats other statuses as HTTP
  // failures, while this way it reads the error text from the entry.
  co_return json_reply(200, node_response_text(*local));
}

asio::awaitable<HttpResponse> handle_multi_node_cache(std::string method,
                                                      http_server::HeaderList headers,
                                                      std::optional<boost::json::value> payload,
                                                      CacheEndpointAccess access) {
  auto admission = admit(method, headers, std::move(payload), access);
  auto request = co_await std::move(admission);
  if (!request) co_return std::move(request.error());

  std::vector<std::string> peers;
  auto listing = access.worker_peers();
  auto listed = co_await std::move(listing);
  if (!listed) {
    // Without a peer list the lookup goes on with this node alone, so the reply is still a success
    // and the log holds the reason.
    CORVANE_ERROR(kTarget, "Failed to get worker peers for cache lookup", {"error", listed.error()});
  } else {
    for (const auto& peer : *listed) {
      // Peers that are offline or have no DNS name are left out altogether; they are not counted
      // as failed nodes.
      if (peer.online && !peer.dns_name.empty()) peers.push_back(peer.dns_name);
    }
  }
  std::vector<asio::awaitable<NodeCacheResponse>> tasks;
  // The local read has to stay first: the loop over the results takes index 0 for this node and
  // index i for peers[i - 1].
  tasks.push_back(local_node_entry(*request, access.cache, node_name(access)));
  for (const auto& peer : peers) {
    tasks.push_back(fetch_peer_cache_entry(peer, *request, headers, access.cache));
  }
  auto executor = co_await asio::this_coro::executor;
  auto joining = core::join_all(executor, std::move(tasks));
  auto joined = co_await std::move(joining);

  boost::json::array results;
  std::uint64_t total_messages = 0;
  std::uint64_t successful = 0;
  std::uint64_t failed = 0;
  for (std::size_t i = 0; i < joined.results.size(); ++i) {
    auto& result = joined.results[i];
    if (joined.failures[i]) {
      // A task that ended in an exception has no usable result, so an entry with a fixed text
      // takes its place. With two peers, a failure at index 2 is put under peers[1].
      result = failed_node(i == 0 ? node_name(access) : peers[i - 1], "Request failed: internal error");
    }
    total_messages += result.messages.size();
    (result.success ? successful : failed) += 1;
    // The entry goes through the serializer the single-node endpoint uses and is parsed back, so
    // both endpoints show a node in the same form.
    results.push_back(boost::json::parse(node_response_text(result)));
  }
  boost::json::object body;
  body["results"] = std::move(results);
  body["total_messages"] = total_messages;
  body["successful_nodes"] = successful;
  body["failed_nodes"] = failed;
  co_return json_reply(200, json::to_text(body));
}

asio::awaitable<HttpResponse> handle_internal_cache_stats(std::string method,
                                                          http_server::HeaderList headers,
                                                          std::optional<boost::json::value>,
                                                          CacheEndpointAccess access) {
  // Here the token and the operator rule come before the method, unlike in the lookups, so a
  // caller who is not an operator gets the same refusal whatever the method.
  auto verify = access.verify(std::move(headers));
  auto claims = co_await std::move(verify);
  if (!claims) co_return forbidden_message_response(claims.error());
  if (!access.is_staff(claims->email)) co_return error_response("forbidden", false);
  if (method != "GET") co_return bad_request_response();
  auto* cache = cache_or_process(access.cache);
  if (!cache) {
    // Start-up creates the cache before the server answers; nothing to report without it.
    co_return json_reply(503, R"({"success":false,"error":")" +
                                  std::string(cache::cache_error_text(
                                      cache::CacheError::CacheNotInitialized)) +
                                  "\"}");
  }
  const auto report = cache->collect_stats();
  // The record is filled by position, so the order of these values has to follow the fields of
  // records::OrgCacheStats.
  auto org_text = [](const cache::OrgCacheFigures& f) {
    records::OrgCacheStats s{to_string(f.org_uuid), f.total_size_bytes, f.total_keys,
                             f.total_entries,       f.last_activity_timestamp, f.is_system_org,
                             f.hit_rate,            f.total_requests, f.cache_efficiency_score};
    std::string out;
    (void)records::serialize_org_cache_stats_to_json(s, out);
    return out;
  };
  // Joins entries that are already JSON text; no figures give "[]".
  auto list = [&](const std::vector<cache::OrgCacheFigures>& figures) {
    std::string out = "[";
    for (std::size_t i = 0; i < figures.size(); ++i) {
      if (i > 0) out += ',';
      out += org_text(figures[i]);
    }
    return out + "]";
  };
  const auto& g = report.global_stats;
  boost::json::object global;
  global["total_size_bytes"] = g.total_size_bytes;
  global["max_size_bytes"] = g.max_size_bytes;
  global["utilization_percent"] = g.utilization_percent;
  global["indexed_keys"] = g.indexed_keys;
  global["total_orgs"] = g.total_orgs;
  global["cache_pressure"] = g.cache_pressure;
  global["global_hit_rate"] = g.global_hit_rate;
  global["total_requests"] = g.total_requests;
  global["total_hits"] = g.total_hits;
  global["total_misses"] = g.total_misses;
  global["total_bypasses"] = g.total_bypasses;
  global["total_timeouts"] = g.total_timeouts;
  global["requests_per_second"] = g.requests_per_second;
  // The organisation entries are finished JSON text, so the body is put together as text; as
  // string values in an object they would be quoted a second time. A report without a system
  // organisation shows null there.
  std::string body = "{\"global_stats\":" + json::to_text(global) +
                     ",\"org_stats\":" + list(report.org_stats) +
                     ",\"top_orgs_by_size\":" + list(report.top_orgs_by_size) +
                     ",\"system_org_stats\":" +
                     (report.system_org_stats ? org_text(*report.system_org_stats) : "null") + "}";
  co_return json_reply(202, std::move(body));
}

}  // namespace corvane::managed_api
