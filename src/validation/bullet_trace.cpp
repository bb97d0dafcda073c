/*
 * Opens trace windows for one configuration on several nodes and gathers the runs they captured.
 * Each handler first verifies the headers, then turns the body into a trigger whose scope and
 * ownership are confirmed, and only then touches the trace registry, the cache or another node.
 * Opening fans out through join_all with this node's registration as the first task, so positions
 * in the results identify the nodes. Gathering reads this node's cache first and then sends the
 * same cache request to the peers. Once the request is admitted, the failure of a single node
 * becomes an entry in the answer instead of ending the request.
 */
#include "validation/bullet_trace.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include "core/http_status.hpp"
#include "core/join_all.hpp"
#include "core/json_write.hpp"
#include "core/log.hpp"
#include "core/system_info.hpp"
#include "core/trace_registry.hpp"
#include "core/uuid.hpp"
#include "http_client/fetch.hpp"
#include "managed_api/replies.hpp"
#include "realtime/discovery.hpp"
#include "records/interface_result.hpp"

namespace corvane::validation {

namespace bj = boost::json;
namespace asio = boost::asio;
using http_server::HttpResponse;
using managed_api::bad_request_response;
using managed_api::forbidden_message_response;
using managed_api::forbidden_response;
using managed_api::json_reply;

namespace {

constexpr std::string_view kTarget = "corvane_http_server::bullet_trace";
// Limit for one remote start. The timeout warning in start_remote_trace logs the number 3 as a
// literal, so the two have to change together.
constexpr auto kRemoteTimeout = std::chrono::seconds(3);

// An empty host_name in the access falls back to the process's own name. The result may refer into
// `access`, so it must not be used after that object is gone.
const std::string& node_name(const ConsoleAccess& access) {
  return access.host_name.empty() ? corvane::host_name() : access.host_name;
}

// A code with a known phrase shows it on both sides, as in "HTTP 404 Not Found: Not Found". If 599
// has no phrase, it gives "HTTP 599 <unknown status code>: Unknown error".
std::string status_text(long status) {
  const auto code = static_cast<unsigned>(status);
  const std::string_view reason = http_status::reason_phrase(code);
  return fmt::format("HTTP {} {}: {}", code, reason.empty() ? "<unknown status code>" : reason,
                     reason.empty() ? "Unknown error" : reason);
}

// An absent text becomes JSON null, so result_text writes the "error" and "message" keys for a
// worker whether or not they hold anything.
bj::value optional_text(const std::optional<std::string>& text) {
  return text ? bj::value(*text) : bj::value();
}

// Awaits nothing itself; it is a coroutine so that it fits in the same task list as the remote
// calls. The arguments are taken by value because the body runs only once the awaitable is
// started.
asio::awaitable<NodeTraceResult> local_registration(std::string worker, records::BulletTrigger trigger) {
  auto registered = trace::register_trace_window(trigger.org_uuid, trigger.config_uuid);
  if (!registered) co_return NodeTraceResult{std::move(worker), false, std::move(registered.error()), {}};
  co_return NodeTraceResult{std::move(worker), true, {}, std::move(*registered)};
}

// The answer to a check that failed: 400 with its text, or, when the control plane gave no answer
// (an outage, or a statement it refused), what every endpoint answers then: 503 or 500 with the
// node's text, the database's own words only in the log (they name its host and the node's role).
HttpResponse refusal_of(const postgres::LookupFailure& failure) {
  if (failure.unanswered()) return managed_api::store_failure_response(failure);
  return bad_request_response(failure.text);
}

// A trigger whose organization granted the scope, once its configuration is known to be that
// organization's: both as canonical text, or the reply that ends the request. Windows and
// captured runs are then only ever those of the caller's own configurations.
asio::awaitable<std::expected<records::BulletTrigger, HttpResponse>> owned_trigger(
    records::BulletTrigger trigger, const ConsoleAccess& access) {
  // Both ids are parsed before anyone is asked about them, so the ownership check gets parsed ids
  // and a malformed one ends here with its own message.
  auto org = parse_uuid(trigger.org_uuid);
  if (!org) co_return std::unexpected(bad_request_response("Invalid org_uuid: " + org.error()));
  auto config = parse_uuid(trigger.config_uuid);
  if (!config) {
    co_return std::unexpected(bad_request_response("Invalid config_uuid: " + config.error()));
  }
  // An access that supplies no ownership check refuses the request; a missing callback does not
  // count as permission.
  if (!access.owns_configuration) co_return std::unexpected(forbidden_response());
  auto check = access.owns_configuration(*org, *config);
  auto owned = co_await std::move(check);
  // An error means the question could not be decided and goes through refusal_of; a plain false is
  // a decided no and gets the forbidden reply.
  if (!owned) co_return std::unexpected(refusal_of(owned.error()));
  if (!*owned) co_return std::unexpected(forbidden_response());
  // The ids are written back from their parsed form, so different accepted spellings of one id
  // lead to the same window and the same capture key.
  trigger.org_uuid = to_string(*org);
  trigger.config_uuid = to_string(*config);
  co_return std::move(trigger);
}

// The trigger of a body, or the reply that ends the request (shared by /trace and /traces).
asio::awaitable<std::expected<records::BulletTrigger, HttpResponse>> admitted_trigger(
    const bj::value& body, const managed_api::Claims& claims, const ConsoleAccess& access) {
  auto trigger = records::deserialize_bullet_trigger_from_value(body);
  if (!trigger) co_return std::unexpected(bad_request_response(trigger.error()));
  // The record can be read with empty ids, so they are stopped here before the scope check is
  // asked about an organization without an id.
  if (trigger->config_uuid.empty() || trigger->org_uuid.empty()) {
    co_return std::unexpected(bad_request_response("missing fields"));
  }
  // Scope comes before ownership: a caller without the scope is refused before owns_configuration
  // is asked, and both refusals use the same forbidden reply.
  auto check = access.require_scope(claims, trigger->org_uuid, "trace:start");
  auto granted = co_await std::move(check);
  if (!granted) co_return std::unexpected(refusal_of(granted.error()));
  if (!*granted) co_return std::unexpected(forbidden_response());
  auto owning = owned_trigger(std::move(*trigger), access);
  co_return co_await std::move(owning);
}

// Gives one worker's entry as finished JSON text, because handle_trace assembles its array by
// joining strings.
std::string result_text(const NodeTraceResult& r) {
  bj::object o{{"worker", r.worker},
               {"success", r.success},
               {"error", optional_text(r.error)},
               {"message", optional_text(r.message)}};
  return json::to_text(o);
}

}  // namespace

std::vector<records::InterfaceResult> read_trace_messages(
    const std::vector<std::vector<std::uint8_t>>& messages) {
  std::vector<records::InterfaceResult> out;
  for (const auto& bytes : messages) {
    // Views the bytes in place as text without copying them; the view is good only as long as
    // `messages` is.
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    auto record = records::read_interface_result(text);
    if (!record) {
      CORVANE_WARN(kTarget, "Skipping undeserializable trace message", {"error", record.error()});
      // A bad message costs only itself, so the result can be shorter than the input, and
      // total_traces in handle_traces counts just the readable records.
      continue;
    }
    out.push_back(std::move(*record));
  }
  return out;
}

// Arguments are held by value because join_all starts the awaitable after the caller's loop has
// moved on. A timeout, a failed request or a status outside 2xx gives success false; a 2xx status
// gives success true whatever its body looks like.
asio::awaitable<NodeTraceResult> start_remote_trace(http_server::HeaderList headers, std::string node,
                                                    records::BulletTrigger trigger) {
  http_client::FetchRequest fetch;
  fetch.reach = core::Reach::Node;  // the node's own call
  fetch.method = "POST";
  fetch.url = "http://" + node + "/internal/trace/start";
  // Of the caller's headers only the token goes along. A token that fails the character test is
  // left out and the call is still made, so the peer's own verification decides.
  if (auto token = http_server::find_header(headers, "corvane-jwt");
      token && http_server::is_visible_ascii(*token)) {
    fetch.headers.emplace_back("corvane-jwt", std::string(*token));
  }
  fetch.headers.emplace_back("content-type", "application/json");
  // From handle_trace these are the ids rewritten by owned_trigger; the receiving node still
  // repeats the scope and ownership checks on them.
  fetch.body = json::to_text(bj::object{{"org_uuid", trigger.org_uuid}, {"config_uuid", trigger.config_uuid}});
  fetch.timeout = kRemoteTimeout;
  fetch.max_body = 1 << 20;
  CORVANE_DEBUG(kTarget, "Starting remote trace", {"node_dns", node}, {"config_uuid", trigger.config_uuid});
  auto op = http_client::fetch(std::move(fetch));
  auto answer = co_await std::move(op);
  if (!answer) {
    // A timeout is told apart from other failures so that its entry carries the fixed text
    // "Request timeout" instead of the client's message.
    if (answer.error().kind == http_client::FailureClass::Timeout) {
      CORVANE_WARN(kTarget, "Remote trace start timeout", {"node_dns", node}, {"timeout_secs", 3});
      co_return NodeTraceResult{node, false, std::string("Request timeout"), {}};
    }
    std::string error = "Request failed: " + answer.error().message;
    CORVANE_WARN(kTarget, "Remote trace start request failed", {"node_dns", node}, {"error", error});
    co_return NodeTraceResult{node, false, std::move(error), {}};
  }
  // Everything outside 200 to 299 is a failure, a redirect included: a 302 that reaches this line
  // is not counted as started.
  if (answer->status < 200 || answer->status > 299) {
    std::string error = status_text(answer->status);
    CORVANE_WARN(kTarget, "Remote trace start HTTP error", {"node_dns", node},
                 {"status", static_cast<std::int64_t>(answer->status)}, {"error", error});
    co_return NodeTraceResult{node, false, std::move(error), {}};
  }
  // With an error code passed in, malformed JSON is reported through `ec` instead of an exception.
  // The 2xx status has already said that the peer accepted, so the result stays a success with the
  // text "accepted".
  boost::system::error_code ec;
  auto parsed = bj::parse(answer->body, ec);
  if (ec) {
    CORVANE_WARN(kTarget, "Remote trace start response parse error", {"node_dns", node},
                 {"error", "Failed to parse response: " + ec.message()});
    co_return NodeTraceResult{node, true, {}, std::string("accepted")};
  }
  // handle_internal_trace_start answers with a "msg" string. A body that is no object, lacks the
  // key or holds another type there falls through to "accepted".
  if (const auto* msg = parsed.is_object() ? parsed.get_object().if_contains("msg") : nullptr;
      msg && msg->is_string()) {
    std::string message(msg->get_string());
    CORVANE_DEBUG(kTarget, "Remote trace started successfully", {"node_dns", node}, {"message", message});
    co_return NodeTraceResult{node, true, {}, std::move(message)};
  }
  CORVANE_DEBUG(kTarget, "Remote trace started (unknown response format)", {"node_dns", node});
  co_return NodeTraceResult{node, true, {}, std::string("accepted")};
}

asio::awaitable<HttpResponse> handle_trace(ConsoleRequest request, ConsoleAccess access) {
  auto verify = access.verify(request.headers);
  auto claims = co_await std::move(verify);
  if (!claims) co_return forbidden_message_response(claims.error());
  // The body is tested before the method, so a GET without a body is answered "bad payload" and
  // not "unsupported".
  if (!request.body) co_return bad_request_response("bad payload");
  if (request.method != "POST") co_return bad_request_response("unsupported");
  auto admission = admitted_trigger(*request.body, *claims, access);
  auto trigger = co_await std::move(admission);
  if (!trigger) co_return std::move(trigger.error());

  std::vector<std::string> nodes;
  // Mesh peers take precedence, and the worker listing is asked only when there are none. Mesh
  // entries go into the URL unchanged, so they must already carry host and port.
  if (auto mesh = realtime::mesh_peers(); mesh && !mesh->empty()) {
    nodes = *mesh;
  } else {
    auto listing = access.worker_peers();
    auto peers = co_await std::move(listing);
    if (!peers) {
      // A failed listing leaves `nodes` empty, and the window is still opened on this node.
      CORVANE_ERROR(kTarget, "Failed to get worker peers for trace start, continuing with localhost only",
                    {"error", peers.error()}, {"config_uuid", trigger->config_uuid},
                    {"org_uuid", trigger->org_uuid});
    } else {
      for (const auto& peer : *peers) {
        if (!peer.online || peer.dns_name.empty()) continue;
        // A fully qualified name may end in a dot, which has to go before the port is added:
        // "worker-a.example." becomes "worker-a.example:8081".
        std::string_view name = peer.dns_name;
        while (name.ends_with('.')) name.remove_suffix(1);
        nodes.push_back(std::string(name) + ":8081");
      }
    }
  }
  CORVANE_INFO(kTarget, "Starting trace on multiple nodes", {"config_uuid", trigger->config_uuid},
               {"org_uuid", trigger->org_uuid}, {"node_count", nodes.size() + 1});
  std::vector<asio::awaitable<NodeTraceResult>> tasks;
  // This node must stay the first task, because the loop below takes result 0 as local and result
  // i as nodes[i - 1]. With two nodes, results 0, 1 and 2 are this node, nodes[0] and nodes[1].
  tasks.push_back(local_registration(node_name(access), *trigger));
  for (const auto& node : nodes) tasks.push_back(start_remote_trace(request.headers, node, *trigger));
  auto executor = co_await asio::this_coro::executor;
  auto joining = core::join_all(executor, std::move(tasks));
  auto joined = co_await std::move(joining);
  std::uint64_t successful = 0, failed = 0;
  std::string workers = "[";
  for (std::size_t i = 0; i < joined.results.size(); ++i) {
    auto& r = joined.results[i];
    // A task flagged in `failures` left no usable result, so one is built here, with the node's
    // name recovered from its position.
    if (joined.failures[i]) {
      r = NodeTraceResult{i == 0 ? node_name(access) : nodes[i - 1], false,
                          std::string("Request failed: internal error"), {}};
    }
    (r.success ? successful : failed) += 1;
    if (i > 0) workers += ',';
    workers += result_text(r);
  }
  workers += ']';
  // Counts this node too, and equals successful plus failed because the loop adds each result to
  // exactly one of them.
  const std::uint64_t total = joined.results.size();
  CORVANE_INFO(kTarget, "Multi-node trace start completed", {"config_uuid", trigger->config_uuid},
               {"org_uuid", trigger->org_uuid}, {"successful_nodes", successful},
               {"failed_nodes", failed}, {"total_nodes", total});
  std::string body = "{\"workers\":" + workers + ",\"successful_nodes\":" + std::to_string(successful) +
                     ",\"failed_nodes\":" + std::to_string(failed) +
                     ",\"total_nodes\":" + std::to_string(total) + "}";
  // One opened window is enough for 202: with three nodes and two failures the answer is still
  // 202, and 400 is left for the case where no node succeeded.
  co_return json_reply(successful >= 1 ? 202 : 400, std::move(body));
}

// The receiving end of start_remote_trace. It runs the whole chain of token, scope and ownership
// again instead of relying on the calling node, and opens the window on this node only, so a start
// does not spread further.
asio::awaitable<HttpResponse> handle_internal_trace_start(ConsoleRequest request, ConsoleAccess access) {
  auto verify = access.verify(request.headers);
  auto claims = co_await std::move(verify);
  if (!claims) co_return forbidden_response();
  if (!request.body) co_return bad_request_response("Missing payload");
  auto trigger = records::deserialize_bullet_trigger_from_value(*request.body);
  if (!trigger) co_return bad_request_response("Invalid payload: " + trigger.error());
  if (trigger->config_uuid.empty() || trigger->org_uuid.empty()) {
    co_return bad_request_response("org_uuid and config_uuid are required");
  }
  auto check = access.require_scope(std::move(*claims), trigger->org_uuid, "trace:start");
  auto granted = co_await std::move(check);
  // A scope check that could not be completed gets one fixed text here, without the distinction
  // that refusal_of makes; start_remote_trace only looks at whether the status is 2xx.
  if (!granted) co_return bad_request_response("Permission validation failed");
  if (!*granted) co_return forbidden_response();
  auto owning = owned_trigger(std::move(*trigger), access);
  auto owned = co_await std::move(owning);
  if (!owned) co_return std::move(owned.error());
  auto registered = trace::register_trace_window(owned->org_uuid, owned->config_uuid);
  if (!registered) {
    CORVANE_ERROR(kTarget, "Internal trace start failed", {"config_uuid", owned->config_uuid},
                  {"org_uuid", owned->org_uuid}, {"error", registered.error()});
    co_return bad_request_response(registered.error());
  }
  // start_remote_trace looks for this very key; under another name the callers would show
  // "accepted" in place of the message.
  co_return json_reply(202, json::to_text(bj::object{{"msg", *registered}}));
}

// Answers 200 once the request is admitted, even if no node could be read. Callers have to look at
// successful_nodes and at the entries' "error" to tell an empty capture from a failed read.
asio::awaitable<HttpResponse> handle_traces(ConsoleRequest request, ConsoleAccess access) {
  auto verify = access.verify(request.headers);
  auto claims = co_await std::move(verify);
  if (!claims) co_return forbidden_response();
  if (request.method != "POST") co_return bad_request_response();
  if (!request.body) co_return bad_request_response();
  auto admission = admitted_trigger(*request.body, *claims, access);
  auto trigger = co_await std::move(admission);
  if (!trigger) co_return std::move(trigger.error());

  records::MultiNodeCacheRequest cache_request;
  cache_request.cache_key = trace::capture_key(trigger->config_uuid);
  cache_request.org_uuid = trigger->org_uuid;
  // The limit is sent to each node separately, so the combined answer can hold more runs than the
  // setting.
  cache_request.limit = config::Usize{trace::trace_count_setting()};

  std::string entries = "[";
  std::uint64_t total_traces = 0, successful = 0, failed = 0;
  // Writes the entry and updates the counters in one step, so it has to be called exactly once per
  // worker for the totals to match the array.
  auto append_entry = [&](const std::string& worker,
                          const std::vector<records::InterfaceResult>& traces, bool success,
                          const std::optional<std::string>& error) {
    // The text starts as "[", so a length above 1 means that an entry is already there and a comma
    // is due.
    if (entries.size() > 1) entries += ',';
    entries += "{\"worker\":";
    json::append_quoted(entries, worker);
    entries += ",\"traces\":[";
    for (std::size_t i = 0; i < traces.size(); ++i) {
      if (i > 0) entries += ',';
      entries += records::write_interface_result_json(traces[i]);
    }
    entries += "],\"success\":";
    entries += success ? "true" : "false";
    entries += ",\"error\":";
    if (error) {
      json::append_quoted(entries, *error);
    } else {
      entries += "null";
    }
    entries += '}';
    total_traces += traces.size();
    (success ? successful : failed) += 1;
  };

  auto local = managed_api::get_local_cache_entry(cache_request, access.cache);
  if (local) {
    append_entry(node_name(access), read_trace_messages(local->messages), true, std::nullopt);
  } else {
    // An error from this node's own cache becomes a failed entry, and the peers are still asked.
    append_entry(node_name(access), {}, false, local.error());
  }

  std::vector<std::string> peers;
  auto listing = access.worker_peers();
  auto listed = co_await std::move(listing);
  if (!listed) {
    CORVANE_ERROR(kTarget, "Failed to get worker peers for trace retrieval", {"error", listed.error()},
                  {"config_uuid", trigger->config_uuid}, {"org_uuid", trigger->org_uuid});
  } else {
    for (const auto& peer : *listed) {
      if (peer.online && !peer.dns_name.empty()) peers.push_back(peer.dns_name);
    }
  }
  // One task per peer in the order of `peers`, so that joined.results[i] belongs to peers[i] in
  // the loop below.
  std::vector<asio::awaitable<records::NodeCacheResponse>> tasks;
  for (const auto& peer : peers) {
    tasks.push_back(managed_api::fetch_peer_cache_entry(peer, cache_request, request.headers, access.cache));
  }
  core::Joined<records::NodeCacheResponse> joined;
  // With no peers the join is skipped and `joined` stays empty, so the result loop does not run
  // and the answer holds this node alone.
  if (!tasks.empty()) {
    auto executor = co_await asio::this_coro::executor;
    auto joining = core::join_all(executor, std::move(tasks));
    joined = co_await std::move(joining);
  }
  for (std::size_t i = 0; i < joined.results.size(); ++i) {
    auto& reply = joined.results[i];
    if (joined.failures[i]) {
      append_entry("unknown", {}, false, std::string("Request failed: internal error"));
      continue;
    }
    // The peer lookup reports its own failures (timeouts, refusals) as unsuccessful answers.
    if (reply.success) {
      append_entry(reply.worker, read_trace_messages(reply.messages), true, std::nullopt);
    } else {
      // A failed reply that carries just the address it was asked at is listed as "unknown"; a
      // different worker name is kept.
      append_entry(reply.worker == peers[i] ? std::string("unknown") : reply.worker, {}, false, reply.error);
    }
  }
  entries += ']';
  std::string body = "{\"workers\":" + entries + ",\"total_traces\":" + std::to_string(total_traces) +
                     ",\"successful_nodes\":" + std::to_string(successful) +
                     ",\"failed_nodes\":" + std::to_string(failed) + "}";
  co_return json_reply(200, std::move(body));
}

}  // namespace corvane::validation
