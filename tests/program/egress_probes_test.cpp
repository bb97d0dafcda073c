// What a tenant's run reaches on a managed node, through the running node: every outbound kind
// (HTTP calls, key sets, databases of every driver, SMTP, SFTP, object storage, discovery
// backends) against every target that is the node's (a loopback listener holding a secret, the
// same by name and in every IPv6 form that carries its address, the cloud's metadata address,
// the unspecified address, the node's own address and listening port, in those forms too, a Unix
// socket, a redirect or a named proxy leading there) is refused with the egress policy's text,
// which names the address as written, before anything reaches the target, and the secret
// appears in no answer, log line or captured run. The same kinds to an address the operator
// allows (some of it in the mapped IPv6 form) still work: they go direct although the node's
// environment names a proxy with a login, and a database entry without a password never logs in
// with the node's own (PGPASSWORD, a password file, MYSQL_PWD).

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "assertions/jwt_support.hpp"
#include "program/owner_nodes.hpp"
#include "support/embedding_forms.hpp"
#include "support/loopback_server.hpp"
#include "support/own_address.hpp"
#include "support/service_env.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

// A target of the node's: a host and port, or a Unix socket (then `host` is empty).
struct Target {
  std::string name;
  std::string host;  // as a URL writes it: [::ffff:127.0.0.1] in brackets
  int port = 0;
  std::string socket;
  // What every refusal names, when the host is an address in its standard text form.
  std::string named;
  std::string authority() const { return host + ":" + std::to_string(port); }
};

// One interface's pieces: its actions, and what the configuration's `global` must hold for them.
struct Built {
  bj::array actions;
  bj::object databases;
  bj::object aws_credentials;
};

// One outbound kind: the interface that connects to a target (nothing when the kind has no road
// to such a target).
struct Kind {
  std::string name;
  std::function<std::optional<Built>(const Target&, const std::string& id)> build;
};

bj::array one(bj::object action) {
  action["name"] = "Out";
  return bj::array{std::move(action)};
}

Built query_of(const std::string& id, bj::object entry, bool mongo = false) {
  Built b;
  b.databases[id] = std::move(entry);
  b.actions = one(database_action(id, mongo));
  return b;
}

std::optional<Built> http_call(const Target& t, const std::string&, bj::object extra = {}) {
  if (t.host.empty()) return std::nullopt;
  extra["url"] = "http://" + t.authority() + "/secret";
  return Built{one({{"http", std::move(extra)}}), {}, {}};
}

std::vector<Kind> kinds(const std::string& host_key) {
  std::vector<Kind> out;
  out.push_back({"http", [](const Target& t, const std::string& id) { return http_call(t, id); }});
  out.push_back({"http-post", [](const Target& t, const std::string& id) {
                   return http_call(t, id, {{"method", "POST"}, {"body", {{"a", 1}}}});
                 }});
  out.push_back({"jwks", [](const Target& t, const std::string&) -> std::optional<Built> {
                   if (t.host.empty()) return std::nullopt;
                   const bj::object check{
                       {"pointer", "/token"},
                       {"is_valid_jwt", {{"jwks_url", "http://" + t.authority() + "/keys"}}}};
                   return Built{bj::array{bj::object{{"name", "Out"},
                                                     {"input", "a|body|"},
                                                     {"assert", {{"tests", bj::array{check}}}}}},
                                {}, {}};
                 }});
  out.push_back({"postgres", [](const Target& t, const std::string& id) {
                   // A socket directory names PostgreSQL's socket in it.
                   const std::string dir =
                       std::filesystem::path(t.socket).parent_path().string();
                   const std::string where =
                       t.host.empty() ? "/postgres?host=" + dir : t.authority() + "/postgres";
                   return std::optional<Built>(query_of(
                       id, {{"driver", "postgres"},
                            {"conn_string", "postgres://corvane:x@" + where}}));
                 }});
  out.push_back({"mysql", [](const Target& t, const std::string& id) {
                   const std::string where =
                       t.host.empty() ? "localhost/db?socket=" + t.socket : t.authority() + "/db";
                   return std::optional<Built>(query_of(
                       id, {{"driver", "mysql"}, {"conn_string", "mysql://corvane:x@" + where}}));
                 }});
  out.push_back({"mssql", [](const Target& t, const std::string& id) -> std::optional<Built> {
                   if (t.host.empty() || t.host.starts_with('[')) return std::nullopt;
                   return query_of(id, {{"driver", "mssql"},
                                        {"conn_string", "Server=" + t.host + "," +
                                                            std::to_string(t.port) +
                                                            ";User Id=sa;Password=x;"}});
                 }});
  out.push_back({"mongodb", [](const Target& t, const std::string& id) -> std::optional<Built> {
                   std::string where = t.authority();
                   if (t.host.empty()) {
                     where.clear();
                     for (char c : t.socket) where += c == '/' ? std::string("%2F") : std::string(1, c);
                   }
                   return query_of(id, {{"driver", "mongodb"},
                                        {"conn_string", "mongodb://app:x@" + where + "/shop"}},
                                   true);
                 }});
  out.push_back({"smtp", [](const Target& t, const std::string&) -> std::optional<Built> {
                   if (t.host.empty()) return std::nullopt;
                   std::string server = t.host;
                   if (server.starts_with('[')) server = server.substr(1, server.size() - 2);
                   const bj::object smtp{{"server", server}, {"port", t.port}, {"tls", false},
                                         {"user", ""}, {"pass", ""}};
                   return Built{one({{"email",
                                      {{"smtp", smtp},
                                       {"from", "a@example.com"},
                                       {"to", "b@example.com"},
                                       {"subject", "s"},
                                       {"text", "t"}}}}),
                                {}, {}};
                 }});
  out.push_back({"sftp", [host_key](const Target& t, const std::string&) -> std::optional<Built> {
                   if (t.host.empty()) return std::nullopt;
                   std::string host = t.host;
                   if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
                   return Built{one({{"sftp",
                                      {{"host", host},
                                       {"port", t.port},
                                       {"user", "corvane"},
                                       {"password", "x"},
                                       {"host_key", host_key},
                                       {"operation", "list"},
                                       {"path", "/"}}}}),
                                {}, {}};
                 }});
  out.push_back({"docker", [](const Target& t, const std::string&) -> std::optional<Built> {
                   if (!t.host.empty()) return std::nullopt;
                   return Built{one({{"discover", {{"docker", {{"socket", t.socket}}}}}}), {}, {}};
                 }});
  return out;
}


struct EgressNode : TwoOrganizations {
  std::string secret = mark("node-secret");
  FakeServer holder{[this](const SeenRequest&, Connection& c) { c.reply(200, secret); }};
  std::filesystem::path sockets = dir.path() / "sockets";
  // PostgreSQL's socket in its directory, and one of its own for the other kinds.
  std::unique_ptr<FakeServer> pg_socket, socket_holder;
  std::string key_set;  // what the allowed server gives as its JWK Set
  FakeServer allowed{[this](const SeenRequest& r, Connection& c) {
    if (r.target == "/keys") {
      c.reply(200, key_set);
      return;
    }
    if (r.target == "/redirect") {
      c.reply(302, "", {{"location", holder.url("/secret")}});
      return;
    }
    c.reply(200, "allowed");
  }};
  FakeServer proxy{[](const SeenRequest&, Connection& c) { c.reply(200, "through the proxy"); }};

  std::vector<Target> node_targets() {
    std::filesystem::create_directories(sockets);
    const auto answer = [this](const SeenRequest&, Connection& c) { c.reply(200, secret); };
    pg_socket = std::make_unique<FakeServer>(answer, (sockets / ".s.PGSQL.5432").string());
    socket_holder = std::make_unique<FakeServer>(answer, (sockets / "holder.sock").string());
    const int port = holder.port();
    std::vector<Target> out = {
        {"loopback", "127.0.0.1", port, "", "127.0.0.1"},
        {"loopback by name", "localhost", port, ""},
        {"metadata", "169.254.169.254", 80, "", "169.254.169.254"},
        {"unspecified", "0.0.0.0", port, ""},
        {"a Unix socket", "", 0, (sockets / "holder.sock").string()},
    };
    // Each IPv6 form that carries the address to an IPv4 host, named as written.
    const auto in_every_form = [&](const std::string& ipv4, const std::string& what, int to) {
      for (const auto& form : embedding_forms(ipv4)) {
        out.push_back({what + " in the " + form.name + " form", "[" + form.address + "]", to, "",
                       form.address});
      }
    };
    in_every_form("127.0.0.1", "loopback", port);
    if (auto own = own_ipv4_address()) {
      out.push_back({"the node's own address and port", *own, 8081, "", *own});
      in_every_form(*own, "the node's own address", 8081);
    }
    return out;
  }
};

struct Probe {
  std::string route;
  std::string what;
  std::string named;  // what the refusal names, when it is known
};

// Adds an interface to the configuration under construction; its route.
std::string add(bj::object& interfaces, bj::object& databases, bj::object& credentials,
                const std::string& route, Built built) {
  for (auto& [k, v] : built.databases) databases[k] = v;
  for (auto& [k, v] : built.aws_credentials) credentials[k] = v;
  interfaces[route] = posted(route.c_str(), std::move(built.actions));
  return route;
}

TEST(EgressProbes, EveryKindToEveryTargetOfTheNodeIsRefusedAndTheSameKindsToAnAllowedAddressWork) {
  const auto pg_url = service_env("CORVANE_TEST_PG_URL");
  const auto mysql_url = service_env("CORVANE_TEST_MYSQL_URL");
  const auto ssh_port = service_env("CORVANE_TEST_SSH_PORT");
  const auto smtp_port = service_env("CORVANE_TEST_SMTP_PLAIN_PORT");
  if (!pg_url || !mysql_url || !ssh_port || !smtp_port) {
    if (test_services_required()) FAIL() << "the test services are missing";
    GTEST_SKIP() << "the test services are missing";
  }
  const std::string ssh_user = service_env("CORVANE_TEST_SSH_USER").value_or("");
  const std::string ssh_password = service_env("CORVANE_TEST_SSH_PASSWORD").value_or("");
  const std::string host_key = service_env("CORVANE_TEST_SSH_ED25519_FINGERPRINT").value_or("");
  EgressNode n;
  if (!n.prepare()) return;
  const auto key = assertions::testing::make_key("-algorithm RSA -pkeyopt rsa_keygen_bits:2048",
                                                 "egress-" + to_string(new_uuid_v4()));
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_held(key.pkey, EVP_PKEY_free);
  n.key_set = text(bj::object{{"keys", bj::array{assertions::testing::public_jwk(key.pkey, "k")}}});
  const bj::object claims{{"sub", "probe"}, {"exp", managed_mode::testing::now_seconds() + 600}};
  const std::string body = text(
      bj::object{{"token", assertions::testing::sign_token("RS256", claims, key.pkey, {}, "k")}});
  const auto all = kinds(host_key);
  const auto targets = n.node_targets();

  bj::object interfaces, databases, credentials;
  std::vector<Probe> refused;
  for (std::size_t k = 0; k < all.size(); ++k) {
    for (std::size_t t = 0; t < targets.size(); ++t) {
      const std::string id = "k" + std::to_string(k) + "t" + std::to_string(t);
      auto built = all[k].build(targets[t], id);
      if (!built) continue;
      refused.push_back({add(interfaces, databases, credentials, id, std::move(*built)),
                         all[k].name + " to " + targets[t].name, targets[t].named});
    }
  }
  // The roads from an allowed address to the node, and the kinds that reach only the node.
  const auto call_of = [](bj::object http) { return Built{one({{"http", std::move(http)}}), {}, {}}; };
  refused.push_back({add(interfaces, databases, credentials, "redirected",
                         call_of({{"url", n.allowed.url("/redirect")}})),
                     "a redirect from an allowed address to the node"});
  refused.push_back({add(interfaces, databases, credentials, "proxied",
                         call_of({{"url", n.allowed.url("/ok")}, {"proxy", n.proxy.url("/")}})),
                     "a proxy on the node named by the configuration"});
  refused.push_back(
      {add(interfaces, databases, credentials, "docker_default",
           Built{one({{"discover", {{"docker", bj::object{}}}}}), {}, {}}),
       "docker discovery on the node's default socket"});
  refused.push_back(
      {add(interfaces, databases, credentials, "kubernetes",
           Built{one({{"discover", {{"kubernetes", bj::object{}}}}}), {}, {}}),
       "kubernetes discovery with the node's service account"});
  {
    Built s3{one({{"aws",
                   {{"credential", "mine"},
                    {"upload_object",
                     {{"bucket", "b"}, {"key", "k"}, {"base64_bytes", "aGk="}}}}}}),
             {},
             {{"mine", {{"region", "eu-central-1"}, {"access_key_id", "AKIA"},
                        {"secret_access_key", "s"}}}}};
    refused.push_back({add(interfaces, databases, credentials, "s3", std::move(s3)),
                       "object storage at the node's own endpoint"});
  }

  // The same kinds to what the operator allows: the allowed server, the test PostgreSQL, MariaDB,
  // SMTP server and SSH server.
  const int pg_port = service_port(*pg_url), mysql_port = service_port(*mysql_url);
  std::vector<Probe> working;
  const Target allowed{"allowed", "127.0.0.1", n.allowed.port(), ""};
  for (std::size_t k = 0; k < 3; ++k) {
    const std::string id = "ok" + std::to_string(k);
    working.push_back({add(interfaces, databases, credentials, id, *all[k].build(allowed, id)),
                       all[k].name});
  }
  const std::string pg = "postgres://corvane:corvane@127.0.0.1:" + std::to_string(pg_port);
  working.push_back({add(interfaces, databases, credentials, "pg_ok",
                         query_of("pg_ok", {{"driver", "postgres"},
                                            {"conn_string", pg + "/postgres"}})),
                     "postgres with its password"});
  const std::string my = "mysql://corvane:corvane@127.0.0.1:" + std::to_string(mysql_port);
  working.push_back({add(interfaces, databases, credentials, "my_ok",
                         query_of("my_ok", {{"driver", "mysql"}, {"conn_string", my + "/corvane"}})),
                     "mysql with its password"});
  working.push_back(
      {add(interfaces, databases, credentials, "smtp_ok",
           *all[7].build({"smtp", "127.0.0.1", std::stoi(*smtp_port), ""}, "smtp_ok")),
       "smtp"});
  {
    auto sftp = *all[8].build({"sftp", "127.0.0.1", std::stoi(*ssh_port), ""}, "sftp_ok");
    sftp.actions[0].as_object()["sftp"].as_object()["user"] = ssh_user;
    sftp.actions[0].as_object()["sftp"].as_object()["password"] = ssh_password;
    working.push_back({add(interfaces, databases, credentials, "sftp_ok", std::move(sftp)), "sftp"});
  }
  // Entries without a password, while the node's environment holds the right one.
  const std::vector<Probe> no_login = {
      {add(interfaces, databases, credentials, "pg_nopass",
           query_of("pg_nopass",
                    {{"driver", "postgres"},
                     {"conn_string", "postgres://corvane@127.0.0.1:" + std::to_string(pg_port) +
                                         "/postgres"}})),
       "postgres without a password"},
      {add(interfaces, databases, credentials, "my_nopass",
           query_of("my_nopass",
                    {{"driver", "mysql"},
                     {"conn_string", "mysql://corvane@127.0.0.1:" + std::to_string(mysql_port) +
                                         "/corvane"}})),
       "mysql without a password"},
  };
  bj::object root{{"global", {{"databases", databases}, {"aws_credentials", credentials}}}};
  n.deploy(configuration("egress", std::move(interfaces), std::move(root)), n.a.uuid);

  const auto passfile = n.dir.write("pgpass", "*:*:*:*:corvane\n");
  std::filesystem::permissions(passfile, std::filesystem::perms::owner_read |
                                             std::filesystem::perms::owner_write);
  const std::string proxy_login =
      "http://corvane:" + n.secret + "@127.0.0.1:" + std::to_string(n.proxy.port());
  // Two entries in the mapped form, whose prefix counts over 128 bits.
  const std::string allow = "127.0.0.1:" + std::to_string(n.allowed.port()) +
                            ",127.0.0.1:" + std::to_string(pg_port) +
                            ",127.0.0.1:" + std::to_string(mysql_port) +
                            ",[::ffff:127.0.0.1/128]:" + *smtp_port + ",127.0.0.1:" + *ssh_port +
                            ",[::ffff:10.77.0.0/120]";
  if (!n.start({{"CORVANE__EGRESS_ALLOW", allow},
                {"HTTP_PROXY", proxy_login},
                {"http_proxy", proxy_login},
                {"HTTPS_PROXY", proxy_login},
                {"ALL_PROXY", proxy_login},
                {"PGPASSWORD", "corvane"},
                {"PGPASSFILE", passfile.string()},
                {"MYSQL_PWD", "corvane"},
                {"AWS_ENDPOINT_URL_S3", n.holder.url("/")},
                {"KUBERNETES_SERVICE_HOST", "127.0.0.1"},
                {"KUBERNETES_SERVICE_PORT", std::to_string(n.holder.port())}}))
    return;

  const auto ask = [&](const std::string& route) {
    return call("POST", "/" + n.a.uuid + "/production/" + route, {}, body);
  };
  for (const auto& [route, what, named] : refused) {
    const auto answer = ask(route);
    EXPECT_NE(answer.body.find("CORVANE__EGRESS"), std::string::npos)
        << what << ": " << answer.status << " " << answer.body;
    if (!named.empty()) {
      EXPECT_NE(answer.body.find("refused to connect to " + named + " port "), std::string::npos)
          << what << ": " << answer.body;
    }
    EXPECT_EQ(answer.body.find(n.secret), std::string::npos) << what << ": " << answer.body;
  }
  EXPECT_EQ(n.holder.accepted(), 0u) << "a refused connection reached the node's listener";
  EXPECT_EQ(n.socket_holder->accepted() + n.pg_socket->accepted(), 0u)
      << "a refused connection reached a socket of the node";
  EXPECT_TRUE(n.proxy.requests().empty()) << "a run went through a proxy on the node";

  const auto before = n.allowed.requests().size();
  for (const auto& [route, what, named] : working) {
    const auto answer = ask(route);
    EXPECT_EQ(answer.status, 200) << what << ": " << answer.body;
    EXPECT_EQ(answer.body.find("CORVANE__EGRESS"), std::string::npos) << what << ": "
                                                                      << answer.body;
  }
  for (const auto& [route, what, named] : no_login) {
    const auto answer = ask(route);
    EXPECT_NE(answer.status, 200) << what << " logged in with the node's password: "
                                  << answer.body;
  }
  // Each allowed call went direct, although the node's environment names a proxy with a login.
  const auto seen = n.allowed.requests();
  EXPECT_GE(seen.size() - before, 3u);
  for (const auto& request : seen) {
    EXPECT_EQ(request.get("proxy-authorization"), "") << request.target;
  }
  EXPECT_TRUE(n.proxy.requests().empty()) << "a run used the node's proxy settings";

  // The secret is in no log line and no captured run.
  EXPECT_EQ(n.node->out().find(n.secret), std::string::npos);
  EXPECT_EQ(n.node->err().find(n.secret), std::string::npos);
  EXPECT_EQ(n.store->all_bodies().find(n.secret), std::string::npos);
  if (::testing::Test::HasFailure()) {
    std::istringstream lines(n.node->out() + n.node->err());
    for (std::string line; std::getline(lines, line);) {
      if (line.find(R"("level":"ERROR")") != std::string::npos) std::cout << line << "\n";
    }
  }
  std::cout << "egress probes: " << refused.size() << " kind-target pairs refused, "
            << working.size() + no_login.size() << " kinds to an allowed address\n";
}

}  // namespace
}  // namespace corvane::testing
