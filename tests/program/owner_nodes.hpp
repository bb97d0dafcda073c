#pragma once
// A managed node with two organizations, A and B, for the probes of the shared structures: the
// control plane of managed_mode/managed_node.hpp with both organizations, their roles and their
// console tokens, a client that talks to the node from any loopback address (so that clients
// without credentials can be told apart), and MQTT CONNECTs written by hand.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <atomic>
#include <cctype>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "core/json_write.hpp"
#include "core/uuid.hpp"
#include "managed_mode/managed_node.hpp"
#include "support/loopback_connect.hpp"

namespace corvane::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Reply {
  int status = 0;  // 0: no answer
  std::string head;
  std::string body;
  // The value of a header of the answer (its name in lower case), or "".
  std::string header(std::string_view name) const {
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const auto at = lower.find("\r\n" + std::string(name) + ":");
    if (at == std::string::npos) return {};
    const auto from = at + 3 + name.size();
    const auto end = head.find("\r\n", from);
    std::string value =
        head.substr(from, end == std::string::npos ? std::string::npos : end - from);
    value.erase(0, value.find_first_not_of(' '));
    return value;
  }
};

// A socket connected to 127.0.0.1:port from `source` (another loopback address is another
// client); -1 when it cannot connect.
inline int connect_from(const std::string& source, std::uint16_t port) {
  return connect_loopback(port, source.c_str());
}

inline void send_all(int fd, const std::string& bytes) {
  for (std::size_t sent = 0; sent < bytes.size();) {
    const auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

inline std::string http_request(const std::string& method, const std::string& target,
                                const Headers& headers, const std::string& body, bool close) {
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (close) request += "Connection: close\r\n";
  for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
  if (!body.empty()) {
    request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n";
  }
  return request + "\r\n" + body;
}

// What arrives on the socket until `done(received)` holds, the peer closes, or 30 seconds of
// silence pass.
template <class Done>
std::string receive(int fd, Done done) {
  std::string raw;
  char buffer[8192];
  while (!done(raw)) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) break;
    const auto n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    raw.append(buffer, static_cast<std::size_t>(n));
  }
  return raw;
}

// One request on a connection of its own, the answer read to its end (chunked bodies joined).
inline Reply call(const std::string& method, const std::string& target, const Headers& headers = {},
                  const std::string& body = {}, const std::string& source = "127.0.0.1",
                  std::uint16_t port = 8081) {
  Reply reply;
  const int fd = connect_from(source, port);
  if (fd < 0) return reply;
  send_all(fd, http_request(method, target, headers, body, true));
  const std::string raw = receive(fd, [](const std::string&) { return false; });
  ::close(fd);
  const auto split = raw.find("\r\n\r\n");
  if (raw.size() < 12 || split == std::string::npos) return reply;
  reply.status = std::atoi(raw.substr(9, 3).c_str());
  reply.head = raw.substr(0, split);
  reply.body = raw.substr(split + 4);
  if (reply.header("transfer-encoding") == "chunked") {
    std::string out;
    std::size_t at = 0;
    while (at < reply.body.size()) {
      const auto eol = reply.body.find("\r\n", at);
      if (eol == std::string::npos) break;
      const std::size_t size = std::stoul(reply.body.substr(at, eol - at), nullptr, 16);
      if (size == 0) break;
      out += reply.body.substr(eol + 2, size);
      at = eol + 2 + size + 2;
    }
    reply.body = std::move(out);
  }
  return reply;
}

// An MQTT 3.1.1 CONNECT with a user name and password, as a client sends it.
inline std::string mqtt_connect(const std::string& client_id, const std::string& user,
                                const std::string& password) {
  auto text = [](const std::string& s) {
    return std::string{static_cast<char>(s.size() >> 8), static_cast<char>(s.size() & 0xff)} + s;
  };
  std::string variable = text("MQTT") + std::string{4, static_cast<char>(0xC2), 0, 60};
  std::string payload = text(client_id) + text(user) + text(password);
  std::string body = variable + payload;
  std::string packet(1, static_cast<char>(0x10));
  for (std::size_t length = body.size();;) {
    char digit = static_cast<char>(length % 128);
    length /= 128;
    if (length > 0) digit = static_cast<char>(digit | 0x80);
    packet += digit;
    if (length == 0) break;
  }
  return packet + body;
}

// The CONNACK return code of one CONNECT on a connection of its own (-1 without a CONNACK).
inline int mqtt_login(std::uint16_t port, const std::string& client_id, const std::string& user,
                      const std::string& password) {
  const int fd = connect_from("127.0.0.1", port);
  if (fd < 0) return -1;
  send_all(fd, mqtt_connect(client_id, user, password));
  const std::string raw = receive(fd, [](const std::string& got) { return got.size() >= 4; });
  ::close(fd);
  if (raw.size() < 4 || static_cast<unsigned char>(raw[0]) != 0x20) return -1;
  return static_cast<unsigned char>(raw[3]);
}

// The node, its two organizations and their console users.
struct TwoOrganizations : managed_mode::testing::ManagedNode {
  struct Org {
    std::string uuid;
    std::string path;  // its custom path
    std::string user = to_string(new_uuid_v4());
  };
  Org a, b;
  std::unique_ptr<managed_mode::testing::LogStore> store;
  std::unique_ptr<managed_mode::testing::ManagedPortLock> port_lock;
  std::unique_ptr<Process> node;
  std::vector<std::pair<std::string, std::string>> env;
  // Members of the sealed bundle beside the node's own (an object store's settings).
  boost::json::object sealed;

  void TestBody() override {}

  // The control plane with both organizations (B's UUID with at least `letters` letters among its
  // digits, so that it has that many letter-case spellings); false when the test cannot go on.
  bool prepare(int letters = 0) {
    SetUp();
    if (HasFatalFailure() || IsSkipped()) return false;
    tables();
    sql("SET ROLE " + role + "; SET search_path = " + role + ";" +
        "CREATE TABLE cx_state (org_uuid text not null, namespace text not null, key text not "
        "null, value text not null, version bigint not null default 1, expires_at bigint, "
        "updated_at bigint not null, primary key (org_uuid, namespace, key));"
        "CREATE TABLE cx_mcp_tokens (jti uuid PRIMARY KEY, revoked_at timestamptz, expires_at "
        "timestamptz NOT NULL); RESET search_path; RESET ROLE");
    a = organization("a", 0);
    b = organization("b", letters);
    return !HasFatalFailure();
  }

  Org organization(const std::string& name, int letters) {
    Org o;
    do {
      o.uuid = to_string(new_uuid_v4());
    } while (std::count_if(o.uuid.begin(), o.uuid.end(),
                           [](char c) { return c >= 'a' && c <= 'f'; }) < letters);
    o.path = "path-" + name + "-" + o.uuid.substr(0, 8);
    query("INSERT INTO " + role + ".cx_organization (uuid, custom_path, vl_tenant_id) VALUES "
          "($1::uuid, $2, 7)",
          {boost::json::value(o.uuid), boost::json::value(o.path)});
    query("INSERT INTO " + role + ".cx_roles (uuid, organization_uuid, scopes) VALUES ($1::uuid, "
          "$2::uuid, '[\"variable:write\",\"trace:start\",\"cache:read\"]')",
          {boost::json::value(to_string(new_uuid_v4())), boost::json::value(o.uuid)});
    return o;
  }

  // The console token of a user who owns the organization.
  Headers console(const Org& o) const {
    boost::json::object claims{
        {"exp", managed_mode::testing::now_seconds() + 3600},
        {"email", "user@" + o.path + ".example"},
        {"uuid", o.user},
        {"orgs", boost::json::object{{o.uuid, boost::json::object{{"roles", {"owner"}}}}}}};
    return {{"corvane-jwt", managed_mode::testing::hs256(claims, jwt_secret)}};
  }

  // Starts the node with the settings given beside the defaults, `in_child` run in the child
  // before the program starts (a resource limit); false when it does not serve.
  bool start(std::vector<std::pair<std::string, std::string>> extra = {},
             std::function<void()> in_child = {}) {
    store = std::make_unique<managed_mode::testing::LogStore>();
    env = environment(bundle(true, sealed), *store);
    // The probes' peers listen on loopback, which a run on a managed node may not reach unless
    // the operator names it: these nodes name it, so that the probes meet the structures they
    // probe (the egress probes start theirs with an allow list of their own).
    env.emplace_back("CORVANE__EGRESS_ALLOW", "127.0.0.1,[::1]");
    // A setting given replaces the default of the same name.
    std::erase_if(env, [&](const auto& entry) {
      return std::any_of(extra.begin(), extra.end(),
                         [&](const auto& e) { return e.first == entry.first; });
    });
    for (auto& e : extra) env.push_back(std::move(e));
    port_lock = std::make_unique<managed_mode::testing::ManagedPortLock>();
    auto prepare_child = [to_dir = in_dir(), in_child = std::move(in_child)] {
      to_dir();
      if (in_child) in_child();
    };
    node = std::make_unique<Process>(std::vector<std::string>{}, dir.path(), env, prepare_child);
    const bool up = managed_mode::testing::eventually(
        [] { return call("GET", "/livez").status == 200; }, std::chrono::seconds(60));
    EXPECT_TRUE(up) << node->out() << node->err();
    return up;
  }

  // A setting the node was started with ("" when none).
  std::string setting(std::string_view name) const {
    for (const auto& [key, value] : env) {
      if (key == name) return value;
    }
    return {};
  }

  ~TwoOrganizations() override {
    if (node) {
      node->signal(SIGTERM);
      node->wait(std::chrono::seconds(30));
      node.reset();
    }
    port_lock.reset();
    TearDown();
  }
};

// What the probes write their configurations with.
namespace bj = boost::json;

inline std::string text(const bj::value& v) { return json::to_text(v); }

inline std::string mark(std::string_view what) {
  return "MARK-" + std::string(what) + "-" + to_string(new_uuid_v4()).substr(0, 8);
}

// The text of a configuration of these interfaces, with the root's other members given.
inline std::string configuration(const char* name, bj::object interfaces, bj::object root = {}) {
  root["name"] = name;
  root["interfaces"] = std::move(interfaces);
  return text(root);
}

// An interface on POST `route` running `actions`, with its other members given.
inline bj::object posted(const char* route, bj::array actions, bj::object members = {}) {
  members["method"] = "POST";
  members["route"] = route;
  members["actions"] = std::move(actions);
  return members;
}

// An action on the database entry `entry`: the statement, or for MongoDB a find of every document
// of shop.items.
inline bj::object database_action(const std::string& entry, bool mongo,
                                  std::string statement = "SELECT 1") {
  bj::object action{{"database", entry}};
  if (mongo) {
    action["document_operation"] = bj::object{{"database", "shop"},
                                              {"collection", "items"},
                                              {"operation", "find"},
                                              {"filter", bj::object{}}};
  } else {
    action["query"] = std::move(statement);
  }
  return action;
}

// Calls `request(i)` for i in [0, count) from `threads` threads at once.
template <class F>
void side_by_side(int count, int threads, F request) {
  std::atomic<int> next{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (int i = next++; i < count; i = next++) request(i);
    });
  }
  for (auto& w : workers) w.join();
}

// Every letter-case spelling of a UUID's text in the forms a UUID is read in, up to `count`.
inline std::vector<std::string> spellings(const std::string& uuid, std::size_t count) {
  std::string simple = uuid;
  std::erase(simple, '-');
  std::vector<std::string> out;
  for (const std::string& form : {uuid, simple, "{" + uuid + "}", "urn:uuid:" + uuid}) {
    std::vector<std::size_t> letters;
    for (std::size_t i = 0; i < form.size(); ++i) {
      if (form[i] >= 'a' && form[i] <= 'f' && !(form.starts_with("urn") && i < 9)) {
        letters.push_back(i);
      }
    }
    for (std::uint64_t mask = 0; out.size() < count && mask < (1ull << letters.size()); ++mask) {
      std::string spelled = form;
      for (std::size_t bit = 0; bit < letters.size(); ++bit) {
        if (mask & (1ull << bit)) {
          spelled[letters[bit]] = static_cast<char>(spelled[letters[bit]] - 32);
        }
      }
      out.push_back(std::move(spelled));
    }
  }
  return out;
}

}  // namespace corvane::testing
