/*
 * Turns a written list, the Docker Engine's containers or a cluster's pods into DiscoveredMember
 * records. The Docker and Kubernetes backends first settle which endpoint and which reach apply,
 * where core::egress_checked chooses between the node's own access and the one opened for runs.
 * They then make one fetch with a ten second limit, check the status and the JSON, and map the
 * entries, leaving out those without an address. Refused access, failed reads and bad answers come
 * back as error text, while valid JSON of an unexpected shape gives fewer members or none. Fetched
 * members are sorted by name; the static list keeps its written order.
 */
#include "discovery/backends.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include <boost/json.hpp>

#include "core/byte_encoding.hpp"
#include "core/egress.hpp"
#include "core/file_text.hpp"
#include "core/http_status.hpp"
#include "core/json_paths.hpp"
#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "core/unicode_text.hpp"
#include "http_client/fetch.hpp"

namespace corvane::discovery {

namespace {

namespace json = boost::json;

// Parses by hand: one leading '+' is allowed, then one to five digits. The length cap holds the
// sum to 99999 at most, so it cannot overflow before the range check. "65535" passes, "65536" and
// the six characters of "000080" do not, and "0" gives port 0.
std::optional<std::uint16_t> plain_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// A missing key and a value of another type both give nullopt. An empty string still counts as a
// value, so the callers that need an address also test for empty.
std::optional<std::string> text_at(const json::value& v, std::string_view key) {
  const json::value* found = corvane::json::object_member(v, key);
  if (found != nullptr && found->is_string()) return std::string(found->get_string());
  return std::nullopt;
}

// Stable, so members that share a name, such as containers listed without one, keep the order of
// the API's answer. Names compare as plain text: "web-10" comes before "web-2".
void sort_by_name(std::vector<DiscoveredMember>& members) {
  std::stable_sort(members.begin(), members.end(),
                   [](const auto& a, const auto& b) { return a.name < b.name; });
}

constexpr const char* kDockerSocketSetting = "CORVANE__EGRESS_DOCKER_SOCKET";
constexpr const char* kK8sApiSetting = "CORVANE__EGRESS_K8S_API";
constexpr const char* kK8sSaDirSetting = "CORVANE__EGRESS_K8S_SA_DIR";

// Folds unset into empty, so callers need one test, blank(), for a setting that was not given.
std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

bool blank(std::string_view text) { return text::trim_unicode_whitespace(text).empty(); }

std::string without_unix_scheme(std::string path) {
  if (path.starts_with("unix://")) path.erase(0, 7);
  return path;
}

// The Engine's socket path from the setting: a path or a unix:// URL, nothing else.
std::expected<std::string, std::string> docker_socket(const std::optional<std::string>& setting) {
  // The default path stands in only for an absent setting; one that is given but empty stays empty
  // and is refused below.
  std::string path = without_unix_scheme(setting ? *setting : std::string("/var/run/docker.sock"));
  if (path.empty() || path.front() != '/') {
    return std::unexpected(
        "docker discovery talks to the Engine only over its Unix socket: `socket` must be a "
        "path or a unix:// URL, got \"" +
        (setting ? *setting : std::string()) + "\"");
  }
  struct stat info {};
  // stat follows links, so a link to a socket passes. A path that cannot be examined, a missing
  // one included, is not refused here; the failure then shows when the fetch tries to connect.
  if (::stat(path.c_str(), &info) == 0 && !S_ISSOCK(info.st_mode)) {
    return std::unexpected("docker socket " + path + " is not a Unix socket");
  }
  return path;
}

// The socket is a path already stripped of its scheme and checked. The reach travels with it,
// since discover_docker passes both to the fetch and must not pair one with another's.
struct EngineAccess {
  std::string socket;
  core::Reach reach = core::Reach::Run;
};

// The Engine a run under the egress policy may ask: only the one the operator named for runs,
// whose socket is the operator's choice and so the node's connection; the node's own Engine
// would show a tenant every container of the node.
std::expected<EngineAccess, std::string> engine_for_run(const std::optional<std::string>& named) {
  const std::string setting = env_text(kDockerSocketSetting);
  // An unset or blank setting means that no Engine is open to runs, and it ends in an error rather
  // than in the default socket path.
  if (blank(setting)) {
    return std::unexpected(std::string(
        "docker discovery is not available to a run on this node: the Docker Engine's socket is "
        "the node's. The operator may open an Engine for runs by naming its socket in "
        "CORVANE__EGRESS_DOCKER_SOCKET"));
  }
  const std::string path = without_unix_scheme(setting);
  if (path.empty() || path.front() != '/') {
    return std::unexpected(std::string(kDockerSocketSetting) +
                           " must be the path of a Unix socket or a unix:// URL, not \"" +
                           setting + "\"");
  }
  if (named && without_unix_scheme(*named) != path) {
    return std::unexpected("docker discovery: a run on this node may ask only the Engine at " +
                           path + " (" + kDockerSocketSetting + "), not " + *named);
  }
  // Goes through docker_socket again for the one test not made yet, that an existing file at this
  // path is a socket.
  auto socket = docker_socket(path);
  if (!socket) return std::unexpected(std::move(socket.error()));
  return EngineAccess{std::move(*socket), core::Reach::Node};
}

std::expected<EngineAccess, std::string> engine_access(const std::optional<std::string>& named) {
  // There is no fallback between the two ways: when the policy applies and engine_for_run refuses,
  // the caller gets that error and the node's default socket is not tried.
  if (core::egress_checked(core::Reach::Run)) return engine_for_run(named);
  auto socket = docker_socket(named);
  if (!socket) return std::unexpected(std::move(socket.error()));
  return EngineAccess{std::move(*socket), core::Reach::Run};
}

// The API server and the service account a discovery uses; a run under the egress policy never
// uses the node's own (its service account would list the node's pods).
struct ClusterAccess {
  std::string base;  // https://host:port
  // Holds the files that discover_kubernetes reads through path(): "token", "ca.crt" and, when the
  // block names no namespace, "namespace".
  std::string sa_dir;
  core::Reach reach = core::Reach::Run;
  std::string path(std::string_view file) const { return sa_dir + "/" + std::string(file); }
};

std::expected<ClusterAccess, std::string> node_cluster() {
  const std::string host = env_text("KUBERNETES_SERVICE_HOST");
  if (blank(host)) {
    return std::unexpected(std::string(
        "KUBERNETES_SERVICE_HOST is not set \u2014 kubernetes discovery only works from inside a "
        "cluster. Use the `dns` or `static` backend elsewhere."));
  }
  std::string port = env_text("KUBERNETES_SERVICE_PORT");
  if (blank(port)) port = "443";
  const bool bare_v6 = host.find(':') != std::string::npos && !host.starts_with('[');
  ClusterAccess access;
  access.base = "https://" + (bare_v6 ? "[" + host + "]" : host) + ":" + port;
  const char* dir = std::getenv("CORVANE__K8S_SA_DIR");
  // A value that is not valid UTF-8 counts as unset, and the standard mount path is used.
  access.sa_dir = dir != nullptr && text::is_valid_utf8(dir)
                      ? std::string(dir)
                      : std::string("/var/run/secrets/kubernetes.io/serviceaccount");
  return access;
}

// The cluster the operator opened for runs; its API server is the operator's choice, and so the
// node's connection.
std::expected<ClusterAccess, std::string> cluster_for_run() {
  // Both settings are trimmed before the test, so one made of spaces is reported as not set.
  std::string api(text::trim_unicode_whitespace(env_text(kK8sApiSetting)));
  const std::string dir(text::trim_unicode_whitespace(env_text(kK8sSaDirSetting)));
  if (api.empty() || dir.empty()) {
    // Builds the list of absent settings for the message: one name when one is missing, both
    // joined by " and " when neither is set.
    std::string missing = api.empty() ? kK8sApiSetting : "";
    if (dir.empty()) missing += std::string(missing.empty() ? "" : " and ") + kK8sSaDirSetting;
    return std::unexpected(
        "kubernetes discovery is not available to a run on this node: the node's own service "
        "account and cluster API are the node's. The operator may open a cluster for runs with "
        "CORVANE__EGRESS_K8S_API (the API server's https://host:port) and "
        "CORVANE__EGRESS_K8S_SA_DIR (a service-account directory made for runs); not set: " +
        missing);
  }
  while (api.ends_with('/')) api.pop_back();
  if (!api.starts_with("https://") || api.size() == 8 ||
      api.find_first_of("/?#", 8) != std::string::npos) {
    return std::unexpected(std::string(kK8sApiSetting) +
                           " must be the API server's https://host:port, not \"" +
                           env_text(kK8sApiSetting) + "\"");
  }
  return ClusterAccess{std::move(api), dir, core::Reach::Node};
}

// Address, service account directory and reach are chosen together. A run under the policy whose
// settings are absent gets an error, not the node's cluster.
std::expected<ClusterAccess, std::string> cluster_access() {
  if (core::egress_checked(core::Reach::Run)) return cluster_for_run();
  return node_cluster();
}

// Whether any condition says the pod is ready.
bool pod_ready(const json::value& pod) {
  const json::value* status = corvane::json::object_member(pod, "status");
  const json::value* conditions = status != nullptr ? corvane::json::object_member(*status, "conditions") : nullptr;
  if (conditions == nullptr || !conditions->is_array()) return false;
  for (const auto& condition : conditions->get_array()) {
    // Kubernetes writes a condition's status as text, "True", "False" or "Unknown", so it is
    // compared as a string. A missing field is nullopt and equals neither literal, so a pod
    // without this condition counts as not ready.
    if (text_at(condition, "type") == "Ready" && text_at(condition, "status") == "True") {
      return true;
    }
  }
  return false;
}

// The first port with this name settles the answer, going through the containers in listed order.
// If its number is missing or outside 0 to 65535 the result is nullopt, and later containers are
// not searched. Ports without a name are passed over.
std::optional<std::uint16_t> named_port(const json::value& pod, const std::string& name) {
  const json::value* spec = corvane::json::object_member(pod, "spec");
  const json::value* containers = spec != nullptr ? corvane::json::object_member(*spec, "containers") : nullptr;
  if (containers == nullptr || !containers->is_array()) return std::nullopt;
  for (const auto& container : containers->get_array()) {
    const json::value* ports = corvane::json::object_member(container, "ports");
    if (ports == nullptr || !ports->is_array()) continue;
    for (const auto& port : ports->get_array()) {
      if (text_at(port, "name") != name) continue;
      const json::value* number = corvane::json::object_member(port, "containerPort");
      // Boost.JSON can hold an integer as signed or unsigned, so both kinds are tested. The range
      // check must come before the cast: 65536 would otherwise wrap to port 0.
      if (number != nullptr && number->is_int64() && number->get_int64() >= 0 &&
          number->get_int64() < 65536) {
        return static_cast<std::uint16_t>(number->get_int64());
      }
      if (number != nullptr && number->is_uint64() && number->get_uint64() < 65536) {
        return static_cast<std::uint16_t>(number->get_uint64());
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// The API's own body goes last and uncut, after the advice on the Role.
std::string access_denied(const std::string& ns, const std::string& body) {
  return "kubernetes api denied listing pods in namespace " + ns +
         " (403). This pod's ServiceAccount needs `list` on pods \u2014 a Role with "
         "`rules: [{apiGroups: [\"\"], resources: [\"pods\"], verbs: [\"list\"]}]`, bound to it "
         "with a RoleBinding. Both are namespace-scoped, so discovering another namespace needs a "
         "binding in THAT namespace. See docs/discovery.md in corvane's sources. "
         "API said: " +
         body;
}

}  // namespace

// Accepts a DNS label: "team-a" passes, while "-a", "Team", "a.b" and ".." do not. The empty test
// comes first because front() and back() need a character. Since '.', '/' and '%' are all refused,
// an accepted name stays a single URL path segment.
bool is_namespace_name(std::string_view text) {
  if (text.empty() || text.size() > 63) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(text.front()) || !alnum(text.back())) return false;
  return std::all_of(text.begin(), text.end(), [&](char c) { return alnum(c) || c == '-'; });
}

// One list entry may itself hold several members split by commas: "a:80, b" gives a with port 80
// and b with no port. Duplicates are kept, and nothing is resolved or contacted.
std::vector<DiscoveredMember> discover_static(const std::vector<std::string>& list) {
  std::vector<DiscoveredMember> members;
  for (const auto& text : list) {
    std::string_view rest = text;
    for (;;) {
      const auto comma = rest.find(',');
      std::string_view piece = text::trim_unicode_whitespace(rest.substr(0, comma));
      // Empty pieces, as in "a,,b" or after a trailing comma, are skipped, and so are the two YAML
      // spellings of null when they arrive as text.
      if (!piece.empty() && piece != "~" && piece != "null") {
        DiscoveredMember m;
        m.source = "static";
        m.address = std::string(piece);
        // The last colon is the one tried, so "[::1]:80" splits into "[::1]" and 80. When the tail
        // is not a port the whole piece stays the address, as with "db:http". A colon in first
        // place is not split on, since that would leave an empty address.
        const auto colon = piece.rfind(':');
        if (colon != std::string_view::npos && colon > 0) {
          if (auto port = plain_port(piece.substr(colon + 1))) {
            m.address = std::string(piece.substr(0, colon));
            m.port = *port;
          }
        }
        m.name = m.address;
        members.push_back(std::move(m));
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return members;
}

// The block is taken by value so that it lives in the coroutine's frame: block.network is read
// after the fetch has suspended.
boost::asio::awaitable<Members> discover_docker(config::DiscoverDocker block) {
  auto engine = engine_access(block.socket);
  if (!engine) co_return std::unexpected(std::move(engine.error()));
  http_client::FetchRequest request;
  // The host in this URL does not pick the machine, because the request goes over the Unix socket
  // set below. Without an `all` parameter the Engine lists running containers only.
  request.url = "http://localhost/containers/json";
  if (block.labels && !block.labels->empty()) {
    json::array wanted;
    // Labels become the Engine's filter JSON, for example {"label":["app=web"]}, which is
    // percent-encoded to fit in the query.
    for (const auto& [name, value] : *block.labels) wanted.emplace_back(name + "=" + value);
    json::object filters;
    filters["label"] = std::move(wanted);
    request.url += "?filters=" + percent_encode(corvane::json::to_text(filters));
  }
  request.unix_socket = std::move(engine->socket);
  request.reach = engine->reach;
  request.timeout = std::chrono::seconds(10);
  auto fetch_op = http_client::fetch(std::move(request));
  auto answer = co_await std::move(fetch_op);
  if (!answer) co_return std::unexpected("docker api request failed: " + answer.error().message);
  if (answer->status < 200 || answer->status > 299) {
    co_return std::unexpected("docker api returned " +
                              http_status::status_text(static_cast<unsigned>(answer->status)) +
                              ": " + answer->body);
  }
  auto parsed = corvane::json::read_json(answer->body);
  if (!parsed) {
    co_return std::unexpected("docker api returned unparseable json: " + parsed.error().text());
  }
  std::vector<DiscoveredMember> members;
  // Valid JSON that is not an array counts as no containers, not as an error.
  if (!parsed->is_array()) co_return members;
  for (const auto& container : parsed->get_array()) {
    DiscoveredMember m;
    m.source = "docker";
    const json::value* names = corvane::json::object_member(container, "Names");
    if (names != nullptr && names->is_array() && !names->get_array().empty() &&
        names->get_array().front().is_string()) {
      std::string_view name = names->get_array().front().get_string();
      // The Engine writes names with a leading slash, so "/web" becomes "web". A container without
      // a usable name stays in the list with an empty one and sorts first.
      if (name.starts_with('/')) name.remove_prefix(1);
      m.name = std::string(name);
    }
    m.image = text_at(container, "Image");
    if (const json::value* labels = corvane::json::object_member(container, "Labels"); labels && labels->is_object()) {
      m.labels = labels->get_object();
    }
    const json::value* settings = corvane::json::object_member(container, "NetworkSettings");
    const json::value* networks = settings != nullptr ? corvane::json::object_member(*settings, "Networks") : nullptr;
    if (networks == nullptr || !networks->is_object()) continue;
    const json::value* network = nullptr;
    // A named network is strict: a container not attached to it is left out, even if it has an
    // address elsewhere. With no name given, the first network in the answer's order is used.
    if (block.network) {
      network = networks->get_object().if_contains(*block.network);
    } else if (!networks->get_object().empty()) {
      network = &networks->get_object().begin()->value();
    }
    if (network == nullptr) continue;
    auto address = text_at(*network, "IPAddress");
    // The Engine reports an empty IPAddress for a container on the host's network, for example;
    // with nothing to connect to, it is left out.
    if (!address || address->empty()) continue;
    m.address = std::move(*address);
    members.push_back(std::move(m));
  }
  sort_by_name(members);
  co_return members;
}

// Does no I/O, so it can be called on any parsed pod list. A list without an "items" array gives
// no members.
std::vector<DiscoveredMember> pods_to_members(const json::value& list,
                                              const config::DiscoverKubernetes& block) {
  std::vector<DiscoveredMember> members;
  const json::value* items = corvane::json::object_member(list, "items");
  if (items == nullptr || !items->is_array()) return members;
  // Absent means true: pods that are not ready are left out unless the block turns this off, and
  // then the member's `ready` field tells them apart.
  const bool ready_only = block.ready_only.value_or(true);
  for (const auto& pod : items->get_array()) {
    const json::value* status = corvane::json::object_member(pod, "status");
    auto address = status != nullptr ? text_at(*status, "podIP") : std::nullopt;
    // A pod that has not been given an IP yet, such as one still being scheduled, is skipped
    // whatever ready_only says.
    if (!address || address->empty()) continue;
    const bool ready = pod_ready(pod);
    if (!ready && ready_only) continue;
    DiscoveredMember m;
    m.source = "kubernetes";
    m.address = std::move(*address);
    m.ready = ready;
    // A pod that lacks the named port is still listed, with its port empty.
    if (block.port_name) m.port = named_port(pod, *block.port_name);
    if (const json::value* meta = corvane::json::object_member(pod, "metadata")) {
      m.name = text_at(*meta, "name").value_or("");
      m.namespace_ = text_at(*meta, "namespace");
      if (const json::value* labels = corvane::json::object_member(*meta, "labels"); labels && labels->is_object()) {
        m.labels = labels->get_object();
      }
    }
    if (const json::value* spec = corvane::json::object_member(pod, "spec")) {
      m.node = text_at(*spec, "nodeName");
      const json::value* containers = corvane::json::object_member(*spec, "containers");
      if (containers != nullptr && containers->is_array() && !containers->get_array().empty()) {
        // The image is the first container's, even when the named port was found on another one.
        m.image = text_at(containers->get_array().front(), "image");
      }
    }
    members.push_back(std::move(m));
  }
  sort_by_name(members);
  return members;
}

// Everything local is settled before the request: access, namespace, token, then CA. A missing
// file is thus reported with its path and nothing is sent.
boost::asio::awaitable<Members> discover_kubernetes(config::DiscoverKubernetes block) {
  auto cluster = cluster_access();
  if (!cluster) co_return std::unexpected(std::move(cluster.error()));
  const std::string& base = cluster->base;

  std::string ns;
  // A blank namespace is treated like an absent one and falls back to the file in the service
  // account directory. For a run under the policy that is the operator's directory, not the
  // node's.
  if (block.namespace_ && !blank(*block.namespace_)) {
    ns = std::string(text::trim_unicode_whitespace(*block.namespace_));
  } else {
    const std::string path = cluster->path("namespace");
    auto own = files::read_file_text(path);
    if (!own) {
      co_return std::unexpected("cannot read the pod's own namespace (" + path + "): " +
                                own.error());
    }
    ns = std::string(text::trim_unicode_whitespace(*own));
  }
  // The namespace becomes a path segment: only a namespace name may, or ".." would list the
  // pods of the whole cluster.
  if (!is_namespace_name(ns)) {
    co_return std::unexpected("kubernetes namespace \"" + ns +
                              "\" is not a namespace name (1 to 63 lower-case letters, digits "
                              "and '-', starting and ending with a letter or digit)");
  }
  const std::string token_path = cluster->path("token");
  // Read again at each discovery, so a token that has been rotated on disk is picked up by the
  // next call.
  auto token = files::read_file_text(token_path);
  if (!token) {
    co_return std::unexpected("cannot read the ServiceAccount token (" + token_path + "): " +
                              token.error());
  }
  std::string url = base + "/api/v1/namespaces/" + percent_encode(ns) + "/pods";
  std::string query;
  // Each selector is encoded whole, so a '&' inside it cannot begin another parameter. The joining
  // '&' is added only when a label selector came first.
  if (block.label_selector) query = "labelSelector=" + percent_encode(*block.label_selector);
  if (block.field_selector) {
    if (!query.empty()) query += "&";
    query += "fieldSelector=" + percent_encode(*block.field_selector);
  }
  if (!query.empty()) url += "?" + query;

  const std::string ca_path = cluster->path("ca.crt");
  auto ca = files::read_file_bytes(ca_path);
  if (!ca) {
    co_return std::unexpected("cannot read the cluster CA (" + ca_path + "): " + ca.error());
  }
  // Looks for the PEM marker only and does not parse the certificate. It turns an empty or wrong
  // file into a clear message before the fetch.
  if (ca->find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    co_return std::unexpected(std::string(
        "failed to build the kubernetes client: the cluster CA holds no PEM certificate"));
  }
  http_client::FetchRequest request;
  request.url = std::move(url);
  // The token is trimmed because a line end left from the file would not be valid in a header
  // value.
  request.headers.emplace_back(
      "Authorization", "Bearer " + std::string(text::trim_unicode_whitespace(*token)));
  request.only_roots_pem = std::move(*ca);
  request.reach = cluster->reach;
  request.timeout = std::chrono::seconds(10);
  auto fetch_op = http_client::fetch(std::move(request));
  auto answer = co_await std::move(fetch_op);
  if (!answer) {
    co_return std::unexpected("kubernetes api request failed: " + answer.error().message);
  }
  // Has to come before the general status test, which would also catch 403 and return the plain
  // message without the advice on the Role.
  if (answer->status == 403) co_return std::unexpected(access_denied(ns, answer->body));
  if (answer->status < 200 || answer->status > 299) {
    co_return std::unexpected("kubernetes api returned " +
                              http_status::status_text(static_cast<unsigned>(answer->status)) +
                              ": " + answer->body);
  }
  auto parsed = corvane::json::read_json(answer->body);
  if (!parsed) {
    co_return std::unexpected("kubernetes api returned unparseable json: " +
                              parsed.error().text());
  }
  co_return pods_to_members(*parsed, block);
}

}  // namespace corvane::discovery
