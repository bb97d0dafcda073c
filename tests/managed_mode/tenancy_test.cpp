// One organization never reaches another's data, through the running managed node: two
// organizations A and B on the tests' control plane, each with the same configuration name,
// variable names and state keys but values of its own, and A's console token in every request.
// One test per way in that was found open (hosted variables and state through a configuration
// run, a variable update, trace windows, custom paths, tokens not valid yet), then every managed
// route called with B's identifiers in every place a request can carry them.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <expected>
#include <cctype>
#include <functional>
#include <map>
#include <set>

#include <boost/json.hpp>

#include "core/base64.hpp"
#include "core/json_write.hpp"
#include "core/uuid.hpp"
#include "managed_api/server.hpp"
#include "managed_node.hpp"
#include "mqtt/support.hpp"
#include "program/owner_nodes.hpp"
#include "websocket/support.hpp"
#include "transform_formats/secrets.hpp"

namespace corvane::managed_mode {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using corvane::testing::Process;
using testing::eventually;
using testing::hs256;
using testing::LogStore;
using testing::ManagedNode;
using testing::ManagedPortLock;
using testing::now_seconds;
using testing::random_base64;

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Answer {
  int status = 0;  // 0: no answer
  std::string head;
  std::string body;
};

// One request to the node's port 8081 on a connection of its own, the target sent as written
// (braces and all), the answer read to its end.
Answer send(const std::string& method, const std::string& target, const Headers& headers = {},
            const std::string& body = {}) {
  auto reply = corvane::testing::call(method, target, headers, body);
  return Answer{reply.status, std::move(reply.head), std::move(reply.body)};
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string mark(std::string_view tenant, std::string_view what) {
  return "MARK-" + std::string(tenant) + "-" + std::string(what) + "-" + random_base64(6);
}

// One organization of the control plane with everything a request could name of it.
struct Tenant {
  std::string name;  // "A" or "B": every value of its own carries "MARK-{name}-"
  std::string uuid;
  std::string path;  // its custom path
  std::string org_key;
  std::string role;
  std::string api_key;
  std::string user = to_string(new_uuid_v4());
  std::string config;  // its configuration "shop"
  std::string plain_variable, secret_variable;  // UUIDs of shared_plain and shared_secret
  std::string test_request;
  std::string plain, secret, state, config_note;  // the values of its own

  // The token of a console user who owns the organization (and nothing else).
  std::string token(const std::string& secret_key, boost::json::object extra = {}) const {
    boost::json::object claims{
        {"exp", now_seconds() + 3600},
        {"email", "user@" + name + ".example"},
        {"uuid", user},
        {"orgs", boost::json::object{{uuid, boost::json::object{{"roles", {"owner"}}}}}}};
    for (auto& [key, value] : extra) claims[key] = value;
    return hs256(claims, secret_key);
  }
};

// A's configuration reads everything a run may read of its organization; B's only answers.
std::string shop_config(const Tenant& t, bool reader) {
  boost::json::object interfaces{
      {"echo", {{"method", "POST"}, {"route", "echo"},
                {"actions", {{{"name", "E"}, {"input", "a|body|"}}}}}},
      {"hello", {{"route", "hello"},
                 {"mcp", {{"enabled", true}, {"description", "greets"}}},
                 {"actions", {{{"name", "H"}, {"json_output", {{"hi", "there"}}}}}}}}};
  if (reader) {
    interfaces["reader"] = {
        {"method", "POST"}, {"route", "reader"},
        {"mcp", {{"enabled", true}, {"description", "reads"}}},
        {"actions",
         {{{"name", "Read"},
           {"json_output", {{"state", "a|state::x|"}, {"secret", "a|cx_var::shared_secret|"},
                            {"plain", "a|cx_var::shared_plain|"}, {"org", "a|org_uuid|"},
                            {"body", "a|body|"}}}}}}};
    interfaces["writer"] = {
        {"method", "POST"}, {"route", "writer"},
        {"actions", {{{"name", "W"}, {"state", {{"set", {{"key", "y"}, {"value", "a|body|"}}}}}}}}};
    interfaces["later"] = {
        {"method", "POST"}, {"route", "later"}, {"respond", "early"},
        {"actions", {{{"name", "L"}, {"state", {{"set", {{"key", "z"}, {"value", "a|body|"}}}}}}}}};
  }
  boost::json::object config{{"name", "shop"},
                             {"global", {{"variables", {{"note", t.config_note}}}}},
                             {"interfaces", std::move(interfaces)}};
  return json::to_text(config);
}

struct Tenancy : ManagedNode {
  Tenant a, b;
  std::unique_ptr<LogStore> store;
  std::unique_ptr<ManagedPortLock> port_lock;
  std::unique_ptr<Process> node;
  std::vector<std::pair<std::string, std::string>> started_with;

  void SetUp() override {
    ManagedNode::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    tables();
    sql("SET ROLE " + role + "; SET search_path = " + role + ";" +
        "CREATE TABLE cx_state (org_uuid text not null, namespace text not null, key text not null, "
        "value text not null, version bigint not null default 1, expires_at bigint, updated_at "
        "bigint not null, primary key (org_uuid, namespace, key));"
        "CREATE TABLE cx_mcp_tokens (jti uuid PRIMARY KEY, revoked_at timestamptz, expires_at "
        "timestamptz NOT NULL); RESET search_path; RESET ROLE");
    a = tenant("A", true);
    b = tenant("B", false);
  }

  std::string table(std::string_view name) const { return role + "." + std::string(name); }

  Tenant tenant(std::string name, bool reader) {
    Tenant t;
    t.name = name;
    t.uuid = to_string(new_uuid_v4());
    t.path = "shop" + upper(name) + "-" + t.uuid.substr(0, 8);
    std::transform(t.path.begin(), t.path.end(), t.path.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    t.org_key = random_base64(32);
    t.plain = mark(name, "PLAIN");
    t.secret = mark(name, "SECRET");
    t.state = mark(name, "STATE");
    t.config_note = mark(name, "CONFIG");
    auto wrapped = transform_formats::aes_gcm_seal(mvkey, t.org_key, node_nonce);
    EXPECT_TRUE(wrapped);
    query("INSERT INTO " + table("cx_organization") +
              " (uuid, custom_path, enc_key, enc_tag, vl_tenant_id) VALUES ($1::uuid, $2, $3, $4, 7)",
          {bj::value(t.uuid), bj::value(t.path), bj::value(wrapped->value), bj::value(wrapped->tag)});
    t.role = to_string(new_uuid_v4());
    query("INSERT INTO " + table("cx_roles") +
              " (uuid, organization_uuid, scopes) VALUES ($1::uuid, $2::uuid, "
              "'[\"variable:write\",\"trace:start\",\"cache:read\"]')",
          {bj::value(t.role), bj::value(t.uuid)});
    t.api_key = to_string(new_uuid_v4());
    query("INSERT INTO " + table("cx_api_keys") +
              " (api_key, organization_uuid, role_uuid) VALUES ($1::uuid, $2::uuid, $3::uuid)",
          {bj::value(t.api_key), bj::value(t.uuid), bj::value(t.role)});
    t.plain_variable = variable(t, "shared_plain", t.plain, false);
    t.secret_variable = variable(t, "shared_secret", t.secret, true);
    query("INSERT INTO " + table("cx_state") +
              " (org_uuid, namespace, key, value, updated_at) VALUES ($1, 'shop', 'x', $2, 1)",
          {bj::value(t.uuid), bj::value(json::to_text(bj::value(t.state)))});
    t.test_request = to_string(new_uuid_v4());
    query("INSERT INTO " + table("cx_test_requests") +
              " (uuid, organization_uuid, method, url, body_type, body) VALUES ($1::uuid, $2::uuid, "
              "'GET', 'http://127.0.0.1:9/{{shared_secret}}', 'none', '')",
          {bj::value(t.test_request), bj::value(t.uuid)});
    t.config = deploy(shop_config(t, reader), t.uuid);
    return t;
  }

  std::string variable(const Tenant& t, const std::string& name, const std::string& value,
                       bool encrypted) {
    const std::string uuid = to_string(new_uuid_v4());
    bj::value stored(value), nonce, tag;
    if (encrypted) {
      auto sealed = transform_formats::aes_gcm_seal(t.org_key, value, random_base64(12));
      EXPECT_TRUE(sealed);
      stored = bj::value(sealed->value);
      nonce = bj::value(sealed->nonce);
      tag = bj::value(sealed->tag);
    }
    query("INSERT INTO " + table("cx_variables") +
              " (uuid, name, value, nonce, tag, encrypted, organization_uuid, permission) VALUES "
              "($1::uuid, $2, $3, $4, $5, $6, $7::uuid, 'PUBLIC')",
          {bj::value(uuid), bj::value(name), stored, nonce, tag, bj::value(encrypted),
           bj::value(t.uuid)});
    return uuid;
  }

  boost::json::array rows(const std::string& statement, std::vector<bj::value> params = {}) {
    auto done = corvane::testing::run_on_test_runtime(
        postgres::pg_query_json(*pool, statement, std::move(params)));
    EXPECT_TRUE(done) << statement << ": " << (done ? "" : done.error());
    return done ? std::move(*done) : boost::json::array();
  }

  // Three configurations of A made by `make(name, answering)`: "zeta", then two named "alpha",
  // "later alpha" under the higher configuration UUID and "alpha" under the lower, deployed so
  // that the lookups' own statement returns them in that order (checked): taking rows as they
  // come would answer from "zeta", and ordering by name alone from "later alpha".
  void deploy_tie(const std::function<std::string(const std::string&, const std::string&)>& make) {
    const std::string later_alpha = "ffffffff-ffff-4fff-bfff-ffffffffffff";
    const std::string first_alpha = "00000000-0000-4000-8000-000000000001";
    deploy(make("zeta", "zeta"), a.uuid);
    deploy(make("alpha", "later alpha"), a.uuid, later_alpha);
    deploy(make("alpha", "alpha"), a.uuid, first_alpha);
    std::vector<std::string> row_order;
    for (const auto& row :
         rows("SELECT c.uuid::text AS uuid, r.config_json->>'name' AS name FROM " +
                  table("cx_configurations") + " c JOIN " + table("cx_configuration_revisions") +
                  " r ON c.production = r.uuid WHERE c.enabled = true AND c.organization_uuid = "
                  "$1::uuid AND c.production IS NOT NULL",
              {bj::value(a.uuid)})) {
      const auto* name = row.as_object().if_contains("name");
      const auto* uuid = row.as_object().if_contains("uuid");
      if (name == nullptr || !name->is_string() || uuid == nullptr || !uuid->is_string()) continue;
      row_order.emplace_back(name->get_string() == "zeta" ? std::string("zeta")
                                                          : std::string(uuid->get_string()));
    }
    const auto row = [&](const std::string& key) {
      return std::find(row_order.begin(), row_order.end(), key);
    };
    ASSERT_LT(row("zeta"), row(later_alpha));
    ASSERT_LT(row(later_alpha), row(first_alpha));
  }

  void start(std::vector<std::pair<std::string, std::string>> extra = {}) {
    store = std::make_unique<LogStore>();
    const auto sealed = bundle(true);
    auto env = environment(sealed, *store);
    // Every lookup reads the control plane afresh, and trace windows keep every run, unless the
    // test sets these itself.
    for (const auto& [name, value] : {std::pair{"CORVANE__MANAGED_CONFIG_CACHE_TTL_SECS", "0"},
                                      std::pair{"CORVANE__TRACE_COUNT", "1000"}}) {
      const bool set = std::any_of(extra.begin(), extra.end(),
                                   [&](const auto& e) { return e.first == name; });
      if (!set) env.emplace_back(name, value);
    }
    for (auto& e : extra) env.push_back(std::move(e));
    started_with = env;
    port_lock = std::make_unique<ManagedPortLock>();
    node = std::make_unique<Process>(std::vector<std::string>{}, dir.path(), env, in_dir());
    ASSERT_TRUE(eventually([] { return send("GET", "/livez").status == 200; },
                           std::chrono::seconds(30)))
        << node->out() << node->err();
  }

  void TearDown() override {
    if (node) {
      node->signal(SIGTERM);
      node->wait(std::chrono::seconds(30));
      node.reset();
    }
    port_lock.reset();
    ManagedNode::TearDown();
  }

  Headers console(const Tenant& t) const { return {{"corvane-jwt", t.token(jwt_secret)}}; }

  // A setting the node was started with ("" when none).
  std::string setting_of(std::string_view name) const {
    for (const auto& [key, value] : started_with) {
      if (key == name) return value;
    }
    return {};
  }

  // A client of A's without a password on the node's MQTT 3.1.1 listener, once admitted; nothing
  // when the listener does not admit it within 30 seconds.
  std::optional<mqtt::testing::RawSocket> mqtt_client(int port, const std::string& client_id) {
    std::optional<mqtt::testing::RawSocket> admitted;
    eventually(
        [&] {
          mqtt::testing::RawSocket client(port);
          if (!client.connected() ||
              !client.send(mqtt::testing::mqtt_connect(client_id, 4, a.uuid))) {
            return false;
          }
          const auto connack = client.read_packet(5s);
          if (connack != std::string("\x20\x02\x00\x00", 4)) return false;
          admitted.emplace(std::move(client));
          return true;
        },
        std::chrono::seconds(30));
    return admitted;
  }

  // What A's MQTT interface `counted` publishes on production/told/done for a publish to
  // production/counted/go, read by a subscriber admitted first; or why nothing was read.
  std::expected<std::string, std::string> told_for_a_publish(const std::string& client_prefix) {
    const auto logs = [&] { return "\n" + node->out() + node->err(); };
    const int mqtt_port = std::stoi(std::string(setting_of("CX_MQTT_V4_PORT")));
    auto subscriber = mqtt_client(mqtt_port, client_prefix + "-watch");
    if (!subscriber) return std::unexpected("the subscriber was not admitted" + logs());
    if (!subscriber->send(mqtt::testing::mqtt_packet(
            0x82, std::string("\x00\x01", 2) + mqtt::testing::mqtt_string("production/told/done") +
                      '\0'))) {
      return std::unexpected("the subscribe was not sent" + logs());
    }
    const auto suback = subscriber->read_packet(10s);
    if (!suback || suback->back() != '\0') return std::unexpected("no SUBACK" + logs());
    auto publisher = mqtt_client(mqtt_port, client_prefix + "-publish");
    if (!publisher) return std::unexpected("the publisher was not admitted" + logs());
    if (!publisher->send(mqtt::testing::mqtt_packet(
            0x30, mqtt::testing::mqtt_string("production/counted/go") + "{}"))) {
      return std::unexpected("the publish was not sent" + logs());
    }
    const auto told = subscriber->read_packet(15s);
    if (!told) return std::unexpected("the MQTT interface published nothing" + logs());
    return *told;
  }

  Answer post(const std::string& target, const bj::value& body, Headers headers) const {
    return send("POST", target, headers, json::to_text(body));
  }

  // A configuration run by A of the YAML text on interface "read".
  Answer config_run(const std::string& yaml, const std::string& interface = "read") {
    return post("/v2/config/run",
                bj::object{{"yaml", yaml}, {"organization_uuid", a.uuid}, {"interface", interface}},
                console(a));
  }
};

// YAML of a configuration named like both organizations' ("shop"), naming its hidden members as
// given, whose "read" interface answers every organization-bound value a run can read.
std::string reading_yaml(const std::string& hidden) {
  return hidden +
         "name: shop\n"
         "interfaces:\n"
         "  read:\n"
         "    actions:\n"
         "      - name: Read\n"
         "        json_output:\n"
         "          secret: \"a|cx_var::shared_secret|\"\n"
         "          plain: \"a|cx_var::shared_plain|\"\n"
         "          state: \"a|state::shop.x|\"\n"
         "          org: \"a|org_uuid|\"\n"
         "  write:\n"
         "    actions:\n"
         "      - name: W\n"
         "        state:\n"
         "          set: {key: x, value: probe}\n";
}

std::string hidden_members(const std::string& config, const std::string& org) {
  return "cx_uuid: \"" + config + "\"\ncx_org_uuid: \"" + org + "\"\n";
}

// A configuration run that names B's configuration and organization reads A's hosted variables,
// plain and encrypted, never B's; naming A's own configuration reads A's.
TEST_F(Tenancy, ConfigurationRunReadsOnlyTheCallersHostedVariables) {
  start();
  const auto theirs = config_run(reading_yaml(hidden_members(b.config, b.uuid)));
  ASSERT_EQ(theirs.status, 200) << theirs.body;
  EXPECT_EQ(theirs.body.find(b.secret), std::string::npos) << theirs.body;
  EXPECT_EQ(theirs.body.find(b.plain), std::string::npos) << theirs.body;
  EXPECT_EQ(theirs.body.find("MARK-B-"), std::string::npos) << theirs.body;

  const auto own = config_run(reading_yaml(hidden_members(upper(a.config), b.uuid)));
  ASSERT_EQ(own.status, 200) << own.body;
  EXPECT_NE(own.body.find(a.secret), std::string::npos) << own.body;
  EXPECT_NE(own.body.find(a.plain), std::string::npos) << own.body;
  EXPECT_NE(own.body.find("\"org\":\"" + a.uuid + "\""), std::string::npos) << own.body;
  EXPECT_EQ(own.body.find("MARK-B-"), std::string::npos) << own.body;
}

// A configuration run that names B's organization reads A's state under the same configuration
// name and key, never B's.
TEST_F(Tenancy, ConfigurationRunReadsOnlyTheCallersState) {
  start();
  for (const std::string& org : {b.uuid, upper(b.uuid), "{" + b.uuid + "}"}) {
    const auto ran = config_run(reading_yaml("cx_org_uuid: \"" + org + "\"\n"));
    ASSERT_EQ(ran.status, 200) << ran.body;
    EXPECT_EQ(ran.body.find(b.state), std::string::npos) << org << " " << ran.body;
    EXPECT_NE(ran.body.find(a.state), std::string::npos) << org << " " << ran.body;
  }
  // A run that writes does so under A.
  ASSERT_EQ(config_run(reading_yaml("cx_org_uuid: " + b.uuid + "\n"), "write").status, 200);
  auto value_of = [&](const Tenant& t) {
    auto found = rows("SELECT value FROM " + table("cx_state") + " WHERE org_uuid = $1",
                      {bj::value(t.uuid)});
    return found.size() == 1 ? std::string(found.at(0).at("value").as_string()) : json::to_text(found);
  };
  EXPECT_EQ(value_of(b), json::to_text(bj::value(b.state)));
  EXPECT_EQ(value_of(a), "\"probe\"");
}

// An update names a variable by UUID: one of another organization is neither overwritten nor
// moved, whichever organization the body names; the caller's own updates in place.
TEST_F(Tenancy, VariableUpdatesReachOnlyTheCallersVariables) {
  start();
  auto variable_row = [&](const std::string& uuid) {
    auto found = rows("SELECT organization_uuid::text AS org, value, encrypted FROM " +
                          table("cx_variables") + " WHERE uuid = $1::uuid",
                      {bj::value(uuid)});
    return found.empty() ? bj::value() : found.at(0);
  };
  const auto plain_before = variable_row(b.plain_variable);
  const auto secret_before = variable_row(b.secret_variable);
  for (const bool encrypt : {false, true}) {
    for (const std::string& target : {b.plain_variable, b.secret_variable}) {
      for (const std::string& org : {a.uuid, b.uuid}) {
        const auto answer = send(
            "PUT", "/variables", console(a),
            json::to_text(bj::object{{"uuid", target}, {"org_uuid", org}, {"name", "taken"},
                                     {"value", "overwritten"}, {"encrypt", encrypt},
                                     {"permission", "PUBLIC"}}));
        EXPECT_NE(answer.status, 202) << answer.body;
      }
    }
  }
  EXPECT_EQ(variable_row(b.plain_variable), plain_before);
  EXPECT_EQ(variable_row(b.secret_variable), secret_before);
  EXPECT_EQ(rows("SELECT 1 FROM " + table("cx_audit_log") +
                     " WHERE target_uuid = ANY(string_to_array($1, ',')::uuid[])",
                 {bj::value(b.plain_variable + "," + b.secret_variable)})
                .size(),
            0u);

  const auto own = send("PUT", "/variables", console(a),
                        json::to_text(bj::object{{"uuid", a.plain_variable},
                                                 {"org_uuid", upper(a.uuid)},
                                                 {"name", "shared_plain"},
                                                 {"value", "renamed"},
                                                 {"permission", "PUBLIC"}}));
  EXPECT_EQ(own.status, 202) << own.body;
  EXPECT_EQ(variable_row(a.plain_variable).at("value"), "renamed");
  EXPECT_EQ(variable_row(a.plain_variable).at("org"), bj::value(a.uuid));
}

// Trace windows and captured runs are only ever an organization's own: A can neither open a
// window on B's configuration nor take B's captures by running under B's configuration UUID; B's
// own trace keeps B's runs.
TEST_F(Tenancy, TraceWindowsAndCapturesStayWithTheirOrganization) {
  start();
  const bj::object on_b_config{{"org_uuid", a.uuid}, {"config_uuid", b.config}};
  const bj::object as_b{{"org_uuid", b.uuid}, {"config_uuid", b.config}};
  for (const auto& trigger : {on_b_config, as_b}) {
    EXPECT_EQ(post("/trace", trigger, console(a)).status, 403);
    EXPECT_EQ(post("/internal/trace/start", trigger, console(a)).status, 403);
  }
  // A run under B's configuration UUID would have taken the captures' key.
  ASSERT_EQ(config_run(reading_yaml(hidden_members(b.config, a.uuid))).status, 200);

  const auto opened = post("/trace", as_b, console(b));
  ASSERT_EQ(opened.status, 202) << opened.body;
  const std::string run_mark = mark("B", "RUN");
  const auto ran = send("POST", "/" + b.uuid + "/production/echo", {},
                        json::to_text(bj::object{{"m", run_mark}}));
  ASSERT_EQ(ran.status, 200) << ran.body;

  const auto theirs = post("/traces", on_b_config, console(a));
  EXPECT_EQ(theirs.status, 403) << theirs.body;
  EXPECT_EQ(theirs.body.find(run_mark), std::string::npos) << theirs.body;
  const auto own = post("/traces", as_b, console(b));
  ASSERT_EQ(own.status, 200) << own.body;
  EXPECT_NE(own.body.find(run_mark), std::string::npos) << own.body;
  // Nor through the message cache endpoints, under either organization.
  for (const auto& org : {a.uuid, b.uuid}) {
    const bj::object lookup{{"org_uuid", org}, {"cache_key", "trace::" + b.config + "::log"}};
    for (const char* target : {"/internal/cache/get", "/cache/multi-node"}) {
      const auto answer = post(target, lookup, console(a));
      EXPECT_EQ(answer.body.find(run_mark), std::string::npos) << target << " " << answer.body;
    }
  }
}

// A run reached through a custom path acts for the organization the path resolves to, keyed by
// its UUID: every form of B's UUID and B's path share B's state, and once the path passes to A,
// runs through it see A's state, not B's.
// A configuration "counter" that remembers the body's `n` in its state and tells it back.
constexpr const char* kCounter =
    R"({"name":"counter","interfaces":{)"
    R"("remember":{"method":"POST","route":"remember","actions":[)"
    R"({"name":"Save","state":{"set":{"key":"visits","value":"a|body::n|"}}}]},)"
    R"("peek":{"method":"POST","route":"peek","actions":[)"
    R"({"name":"Load","state":{"get":{"key":"visits"}}}]}}})";

TEST_F(Tenancy, CustomPathsAndUuidFormsResolveToTheOrganization) {
  const std::string counter = kCounter;
  deploy(counter, b.uuid);
  start();
  const std::string visits = mark("B", "VISITS");
  const auto saved = send("POST", "/" + b.path + "/production/remember", {},
                          json::to_text(bj::object{{"n", visits}}));
  ASSERT_EQ(saved.status, 200) << saved.body;
  const auto stored = rows("SELECT org_uuid FROM " + table("cx_state") + " WHERE namespace = 'counter'");
  ASSERT_EQ(stored.size(), 1u) << json::to_text(stored);
  EXPECT_EQ(stored.at(0).at("org_uuid"), bj::value(b.uuid));
  std::string simple = b.uuid;
  std::erase(simple, '-');
  for (const std::string& org : {b.uuid, upper(b.uuid), "{" + b.uuid + "}", simple, b.path}) {
    const auto peeked = send("POST", "/" + org + "/production/peek", {}, "{}");
    EXPECT_NE(peeked.body.find(visits), std::string::npos) << org << " " << peeked.body;
  }
  // The path passes to A, which serves a configuration of the same name.
  deploy(counter, a.uuid);
  query("UPDATE " + table("cx_organization") + " SET custom_path = NULL WHERE uuid = $1::uuid",
        {bj::value(b.uuid)});
  query("UPDATE " + table("cx_organization") + " SET custom_path = $2 WHERE uuid = $1::uuid",
        {bj::value(a.uuid), bj::value(b.path)});
  const auto moved = send("POST", "/" + b.path + "/production/peek", {}, "{}");
  EXPECT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(moved.body.find(visits), std::string::npos) << moved.body;
  EXPECT_EQ(rows("SELECT 1 FROM " + table("cx_state") + " WHERE org_uuid NOT IN ($1, $2)",
                 {bj::value(a.uuid), bj::value(b.uuid)})
                .size(),
            0u);
}

// The same, with the configuration cache at its default 60 seconds: a path that passes from B to A,
// or is given up, stops serving B at once, and B's state is never reached through it again.
TEST_F(Tenancy, AMovedOrDroppedCustomPathStopsServingItsOldOwnerAtOnce) {
  deploy(kCounter, b.uuid);
  deploy(kCounter, a.uuid);
  start({{"CORVANE__MANAGED_CONFIG_CACHE_TTL_SECS", "60"}});
  const std::string visits = mark("B", "VISITS");
  ASSERT_EQ(send("POST", "/" + b.path + "/production/remember", {},
                 json::to_text(bj::object{{"n", visits}}))
                .status,
            200);
  const auto before = send("POST", "/" + b.path + "/production/peek", {}, "{}");
  ASSERT_NE(before.body.find(visits), std::string::npos) << before.body;

  query("UPDATE " + table("cx_organization") + " SET custom_path = NULL WHERE uuid = $1::uuid",
        {bj::value(b.uuid)});
  query("UPDATE " + table("cx_organization") + " SET custom_path = $2 WHERE uuid = $1::uuid",
        {bj::value(a.uuid), bj::value(b.path)});
  const std::string sent = mark("A", "VISITS");
  const auto moved = send("POST", "/" + b.path + "/production/remember", {},
                          json::to_text(bj::object{{"n", sent}}));
  EXPECT_EQ(moved.status, 200) << moved.body;
  const auto peeked = send("POST", "/" + b.path + "/production/peek", {}, "{}");
  EXPECT_EQ(peeked.body.find(visits), std::string::npos) << peeked.body;
  auto owner_of = [&](const std::string& value) {
    auto found = rows("SELECT org_uuid FROM " + table("cx_state") +
                          " WHERE namespace = 'counter' AND value = $1",
                      {bj::value(json::to_text(bj::value(value)))});
    if (found.size() != 1) return json::to_text(found);
    return std::string(found.at(0).at("org_uuid").as_string());
  };
  EXPECT_EQ(owner_of(sent), a.uuid) << "what A's new path receives is A's";
  EXPECT_EQ(owner_of(visits), b.uuid);
  // B still reaches its own configuration by its UUID.
  const auto own = send("POST", "/" + b.uuid + "/production/peek", {}, "{}");
  EXPECT_NE(own.body.find(visits), std::string::npos) << own.body;

  query("UPDATE " + table("cx_organization") + " SET custom_path = NULL WHERE uuid = $1::uuid",
        {bj::value(a.uuid)});
  const auto dropped = send("POST", "/" + b.path + "/production/peek", {}, "{}");
  EXPECT_EQ(dropped.status, 404) << dropped.body;
  EXPECT_NE(dropped.body.find("Unable to find config"), std::string::npos) << dropped.body;
}

// When two organizations' tools accept one issuer's secret, an MCP token that names an
// organization, by its `org` claim or its audience, passes that organization's tool only, and one
// that names none passes neither.
TEST_F(Tenancy, McpTokensNamingAnOrganizationPassOnlyItsTools) {
  const std::string active = to_string(new_uuid_v4());
  query("INSERT INTO " + table("cx_mcp_tokens") +
            " VALUES ($1::uuid, NULL, now() + interval '1 hour')",
        {bj::value(active)});
  const std::string guard =
      R"({"name":"guard","interfaces":{"guarded":{"method":"POST","route":"guarded","actions":[)"
      R"({"name":"Check","input":"a|body|","assert":{"tests":[)"
      R"({"pointer":"/token","is_valid_jwt":"shared-issuer-secret"}]}}]}}})";
  deploy(guard, a.uuid);
  deploy(guard, b.uuid);
  start();
  struct Case {
    std::string name;
    bj::object claims;
    bool a_accepts, b_accepts;
  };
  const Case cases[] = {
      {"no organization", {}, false, false},
      {"an audience of no organization", {{"aud", "api://tools"}}, false, false},
      {"org names A", {{"org", a.uuid}}, true, false},
      {"org names A in capitals", {{"org", upper(a.uuid)}}, true, false},
      {"aud names A", {{"aud", a.uuid}}, true, false},
      {"aud names both", {{"aud", bj::array{a.uuid, b.uuid}}}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bj::object claims{{"typ", "mcp"}, {"jti", active}, {"exp", now_seconds() + 3600}};
    for (const auto& [key, value] : c.claims) claims[key] = value;
    const std::string body =
        json::to_text(bj::object{{"token", hs256(claims, "shared-issuer-secret")}});
    const auto on_a = send("POST", "/" + a.uuid + "/production/guarded", {}, body);
    const auto on_b = send("POST", "/" + b.uuid + "/production/guarded", {}, body);
    EXPECT_EQ(on_a.status == 200, c.a_accepts) << on_a.body;
    EXPECT_EQ(on_b.status == 200, c.b_accepts) << on_b.body;
    if (!c.a_accepts && !c.b_accepts) {
      EXPECT_NE(on_a.body.find("MCP token names no organization"), std::string::npos) << on_a.body;
      EXPECT_NE(on_b.body.find("MCP token names no organization"), std::string::npos) << on_b.body;
    }
  }
}

// A configuration variable that is a number, put where a text is expected, reads as its text on
// the managed request path as the file loader reads it, for every route of the configuration.
TEST_F(Tenancy, ConfigurationVariablesThatAreNumbersServeTheirRoutes) {
  // The same configuration on every road: its HTTP routes, a WebSocket interface and an MQTT
  // interface, each with the numbers where text is expected (headers, descriptions).
  deploy(R"({"name":"typed","global":{"variables":{"n":5,"on":true}},"interfaces":{)"
         R"("headed":{"method":"POST","route":"headed","actions":[{"name":"Call",)"
         R"("http":{"url":"http://127.0.0.1:9/x","method":"GET",)"
         R"("headers":{"x-count":"a|var::n|","x-on":"a|var::on|"}}}]},)"
         R"("plain":{"method":"POST","route":"plain","actions":[)"
         R"({"name":"Echo","json_output":{"n":"a|var::n|"}}]},)"
         R"("live":{"ws":"on","public":true,"description":"a|var::n|","actions":[)"
         R"({"name":"Echo","json_output":{"n":"a|var::n|"}}]},)"
         R"("counted":{"mqtt":"go","public":true,"description":"a|var::on|","actions":[)"
         R"({"name":"Tell","mqtt_publish":{"topics":"production/told/done","qos":0,)"
         R"("data":{"n":"a|var::n|"}}}]},)"
         R"("told":{"mqtt":"done","public":true,"actions":[{"name":"N","json_output":1}]}}})",
         a.uuid);
  start();
  for (const char* route : {"plain", "headed"}) {
    SCOPED_TRACE(route);
    const auto answer = send("POST", "/" + a.uuid + "/production/" + route, {}, "{}");
    EXPECT_NE(answer.status, 404) << answer.body;
    EXPECT_EQ(answer.body.find("invalid type"), std::string::npos) << answer.body;
  }
  const auto plain = send("POST", "/" + a.uuid + "/production/plain", {}, "{}");
  EXPECT_NE(plain.body.find(R"("n":5)"), std::string::npos) << plain.body;

  // The WebSocket interface admits its public client and answers its frame.
  unsigned refusal = 0;
  auto live = websocket::testing::Client::open(8081, "/ws/" + a.uuid + "/production/live", {},
                                               &refusal);
  ASSERT_TRUE(live) << "refused with " << refusal << "\n" << node->out() << node->err();
  live->text("{}");
  const auto frame = live->next(10s);
  ASSERT_TRUE(frame) << node->out() << node->err();
  EXPECT_NE(frame->find(R"("n":5)"), std::string::npos) << *frame;
  EXPECT_EQ(frame->find("invalid type"), std::string::npos) << *frame;

  // The MQTT interface runs for a publish and publishes its value.
  const auto told = told_for_a_publish("typed");
  ASSERT_TRUE(told) << told.error();
  EXPECT_NE(told->find("production/told/done"), std::string::npos);
  EXPECT_NE(told->find(R"("n":5)"), std::string::npos) << *told;
}

// Two configurations of one organization serving the same HTTP route, WebSocket interface and
// MQTT interface: the first by name answers on all three, though the database returns the other's
// row first.
TEST_F(Tenancy, TheFirstConfigurationByNameAnswersEveryManagedTrigger) {
  const auto serving = [](const std::string& name, const std::string& answering) {
    const std::string from = R"({"from":")" + answering + R"("})";
    return R"({"name":")" + name + R"(","interfaces":{)"
           R"("pick":{"method":"POST","route":"pick","actions":[)"
           R"({"name":"Say","json_output":)" + from + R"(}]},)"
           R"("live":{"ws":"on","public":true,"actions":[)"
           R"({"name":"Say","json_output":)" + from + R"(}]},)"
           R"("counted":{"mqtt":"go","public":true,"actions":[)"
           R"({"name":"Tell","mqtt_publish":{"topics":"production/told/done","qos":0,)"
           R"("data":)" + from + R"(}}]},)"
           R"("told":{"mqtt":"done","public":true,"actions":[{"name":"N","json_output":1}]}}})";
  };
  // Of the two named "alpha", the one of the lower configuration UUID comes first.
  ASSERT_NO_FATAL_FAILURE(deploy_tie(serving));
  start();

  const auto answer = send("POST", "/" + a.uuid + "/production/pick", {}, "{}");
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_NE(answer.body.find(R"("from":"alpha")"), std::string::npos) << answer.body;

  unsigned refusal = 0;
  auto live = websocket::testing::Client::open(8081, "/ws/" + a.uuid + "/production/live", {},
                                               &refusal);
  ASSERT_TRUE(live) << "refused with " << refusal << "\n" << node->out() << node->err();
  live->text("{}");
  const auto frame = live->next(10s);
  ASSERT_TRUE(frame) << node->out() << node->err();
  EXPECT_NE(frame->find(R"("from":"alpha")"), std::string::npos) << *frame;

  const auto told = told_for_a_publish("first");
  ASSERT_TRUE(told) << told.error();
  EXPECT_NE(told->find(R"("from":"alpha")"), std::string::npos) << *told;
}

// Three configurations of one organization offering an MCP tool of one name: the environment's MCP
// endpoint lists them by configuration name, then by configuration UUID, and a call runs the
// first listed, though the database returns the others' rows first.
TEST_F(Tenancy, TheManagedMcpEndpointListsAndRunsTheToolOfTheFirstConfiguration) {
  const auto offering = [](const std::string& name, const std::string& answering) {
    return R"({"name":")" + name + R"(","interfaces":{"quote":{"method":"POST","route":"quote",)"
           R"("mcp":{"enabled":true,"description":"the quote of )" + answering + R"("},)"
           R"("actions":[{"name":"Say","json_output":{"from":")" + answering + R"("}}]}}})";
  };
  ASSERT_NO_FATAL_FAILURE(deploy_tie(offering));
  start();

  const auto rpc = [&](const bj::object& request) {
    const auto answer = send("POST", "/" + a.uuid + "/production/mcp", {}, json::to_text(request));
    EXPECT_EQ(answer.status, 200) << answer.body;
    bj::error_code ec;
    auto reply = bj::parse(answer.body, ec);
    EXPECT_FALSE(ec) << answer.body;
    const auto* result = reply.is_object() ? reply.as_object().if_contains("result") : nullptr;
    EXPECT_TRUE(result != nullptr && result->is_object()) << answer.body;
    return result != nullptr && result->is_object() ? result->as_object() : bj::object();
  };
  const auto listed = rpc({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}});
  std::vector<std::string> descriptions;
  for (const auto& tool : listed.contains("tools") ? listed.at("tools").as_array() : bj::array()) {
    if (tool.at("name") == "quote") descriptions.emplace_back(tool.at("description").as_string());
  }
  const std::vector<std::string> in_order = {"the quote of alpha", "the quote of later alpha",
                                              "the quote of zeta"};
  EXPECT_EQ(descriptions, in_order) << bj::serialize(listed);

  const auto called = rpc({{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/call"},
                           {"params", bj::object{{"name", "quote"}, {"arguments", bj::object{}}}}});
  ASSERT_TRUE(called.contains("content")) << bj::serialize(called);
  const std::string text(called.at("content").as_array().at(0).at("text").as_string());
  EXPECT_NE(text.find(R"("from":"alpha")"), std::string::npos) << text;
  EXPECT_EQ(text.find("zeta"), std::string::npos) << text;
  EXPECT_EQ(text.find("later"), std::string::npos) << text;
}

// Three configurations of one organization serving one route: the environment's API document
// describes the interface the route answers (the first by name, then by configuration UUID),
// though the database returns the others' rows first, and not the last one it reads.
TEST_F(Tenancy, TheEnvironmentsDocumentDescribesTheInterfaceItsRouteAnswers) {
  const auto serving = [](const std::string& name, const std::string& answering) {
    return R"({"name":")" + name + R"(","interfaces":{"pick":{"method":"POST","route":"pick",)"
           R"("summary":"the pick of )" + answering + R"(","actions":[)"
           R"({"name":"Say","json_output":{"from":")" + answering + R"("}}]}}})";
  };
  ASSERT_NO_FATAL_FAILURE(deploy_tie(serving));
  start();

  const auto answer = send("POST", "/" + a.uuid + "/production/pick", {}, "{}");
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_NE(answer.body.find(R"("from":"alpha")"), std::string::npos) << answer.body;
  const auto document = send("GET", "/" + a.uuid + "/production/docs.json");
  ASSERT_EQ(document.status, 200) << document.body;
  bj::error_code ec;
  const auto parsed = bj::parse(document.body, ec);
  ASSERT_FALSE(ec) << document.body;
  const auto* operation = parsed.at("paths").as_object().if_contains("/pick");
  ASSERT_NE(operation, nullptr) << document.body;
  EXPECT_EQ(operation->at("post").at("summary"), "the pick of alpha") << document.body;
}

// A WebSocket upgrade names its organization by UUID or by custom path: the organization's API key
// opens its interface either way, in every place a key may be given, and the connection acts for
// the organization (a publish on one road reaches a subscriber on the other); another
// organization's key, none, and a path that names no organization are refused.
TEST_F(Tenancy, AnApiKeyOpensAWebSocketByCustomPathAsByUuid) {
  deploy(R"({"name":"live","interfaces":{"live":{"ws":"on","actions":[)"
         R"({"name":"Say","json_output":{"org":"a|org_uuid|"}}]}}})",
         a.uuid);
  start();
  struct Case {
    std::string name;
    std::string target;
    Headers headers;
    unsigned refused;  // 0: admitted
  };
  const std::string by_path = "/ws/" + a.path + "/production/live";
  const Case cases[] = {
      {"the UUID and the key", "/ws/" + a.uuid + "/production/live", {{"x-api-key", a.api_key}}, 0},
      {"the custom path and the key", by_path, {{"x-api-key", a.api_key}}, 0},
      {"the custom path and the key as a bearer", by_path,
       {{"authorization", "Bearer " + a.api_key}}, 0},
      {"the custom path and the key in the query", by_path + "?api_key=" + a.api_key, {}, 0},
      {"the custom path and another organization's key", by_path, {{"x-api-key", b.api_key}},
       401},
      {"the custom path and no credential", by_path, {}, 401},
      {"a path no organization holds", "/ws/no-such-path/production/live",
       {{"x-api-key", a.api_key}}, 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unsigned refusal = 0;
    auto client = websocket::testing::Client::open(8081, c.target, c.headers, &refusal);
    EXPECT_EQ(client ? 0u : refusal, c.refused) << node->out() << node->err();
    if (!client) continue;
    client->text("{}");
    const auto frame = client->next(10s);
    ASSERT_TRUE(frame) << node->out() << node->err();
    EXPECT_NE(frame->find(R"("org":")" + a.uuid + "\""), std::string::npos) << *frame;
  }

  auto reader = websocket::testing::Client::open(8081, "/ws/" + a.uuid + "/production/live",
                                                 {{"x-api-key", a.api_key}});
  auto writer = websocket::testing::Client::open(8081, by_path, {{"x-api-key", a.api_key}});
  ASSERT_TRUE(reader && writer) << node->out() << node->err();
  reader->text(R"({"cx_subscribe":["news"]})");
  EXPECT_EQ(reader->next(10s).value_or(""), R"({"cx_subscribed":["news"]})");
  writer->text(R"({"cx_publish":{"channels":"news","data":{"n":1}}})");
  EXPECT_EQ(writer->next(10s).value_or(""), R"({"cx_published":["news"],"delivered":1})");
  EXPECT_EQ(reader->next(10s).value_or(""), R"({"cx_channel":"news","data":{"n":1}})");
}

// A token whose `nbf` lies ahead is not valid yet: console JWTs and MCP tokens alike are refused
// past the 60-second leeway that `exp` has, and accepted within it.
TEST_F(Tenancy, TokensNotValidYetAreRefused) {
  const std::string active = to_string(new_uuid_v4());
  query("INSERT INTO " + table("cx_mcp_tokens") +
            " VALUES ($1::uuid, NULL, now() + interval '1 hour')",
        {bj::value(active)});
  deploy(R"({"name":"guard","interfaces":{"guarded":{"method":"POST","route":"guarded","actions":[)"
         R"({"name":"Check","input":"a|body|","assert":{"tests":[)"
         R"({"pointer":"/token","is_valid_jwt":"mcp-secret"}]}}]}}})",
         a.uuid);
  start();
  const std::string run_body =
      json::to_text(bj::object{{"yaml", reading_yaml("")}, {"organization_uuid", a.uuid},
                               {"interface", "read"}});
  struct Case {
    std::string name;
    bj::object extra;
    bool accepted;
  };
  const Case cases[] = {
      {"no nbf", {}, true},
      {"nbf passed", {{"nbf", now_seconds() - 600}}, true},
      {"nbf within the leeway", {{"nbf", now_seconds() + 30}}, true},
      {"nbf ten minutes ahead", {{"nbf", now_seconds() + 600}}, false},
      {"nbf a day ahead", {{"nbf", now_seconds() + 86400}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Headers headers{{"corvane-jwt", a.token(jwt_secret, c.extra)}};
    const auto ran = send("POST", "/v2/config/run", headers, run_body);
    EXPECT_EQ(ran.status == 200, c.accepted) << ran.body;
    const auto traced = post("/trace", bj::object{{"org_uuid", a.uuid}, {"config_uuid", a.config}},
                             headers);
    EXPECT_EQ(traced.status != 403, c.accepted) << traced.body;

    bj::object claims{
        {"typ", "mcp"}, {"jti", active}, {"org", a.uuid}, {"exp", now_seconds() + 3600}};
    for (auto& [key, value] : c.extra) claims[key] = value;
    const auto guarded = send("POST", "/" + a.uuid + "/production/guarded", {},
                              json::to_text(bj::object{{"token", hs256(claims, "mcp-secret")}}));
    EXPECT_EQ(guarded.status == 200, c.accepted) << guarded.body;
  }
}

// ---- Every managed route -----------------------------------------------------------------------

// The identifiers of an organization as one request writes them.
struct Ids {
  std::string form;  // how they are written, for the report
  std::string org, config, plain_variable, secret_variable, test_request, role, user;
};

Ids ids_of(const Tenant& t, std::string form, const std::function<std::string(std::string)>& write) {
  return Ids{std::move(form),         write(t.uuid),        write(t.config),
             write(t.plain_variable), write(t.secret_variable), write(t.test_request),
             write(t.role),           write(t.user)};
}

// The ways a request may write B's identifiers: each UUID form, and B's custom path for B.
std::vector<Ids> forms_of(const Tenant& t) {
  auto simple = [](std::string text) {
    std::erase(text, '-');
    return text;
  };
  std::vector<Ids> out = {
      ids_of(t, "canonical", [](std::string x) { return x; }),
      ids_of(t, "capitals", [](std::string x) { return upper(std::move(x)); }),
      ids_of(t, "braces", [](std::string x) { return "{" + x + "}"; }),
      ids_of(t, "without dashes", simple),
  };
  Ids path = out[0];
  path.form = "custom path";
  path.org = t.path;
  out.push_back(std::move(path));
  return out;
}

struct Probe {
  std::string method;
  std::string target;
  std::string body;  // JSON text; empty: none
};

// Requests of one route carrying `their` identifiers where the route takes them: in its path, in
// its body and in submitted YAML, with the organization field either theirs or `own` (the
// caller's, so that the other identifiers are what is checked).
using ProbeBuilder = std::function<std::vector<Probe>(const Ids& their, const std::string& own)>;

std::string text(const bj::value& v) { return json::to_text(v); }

std::map<std::string, ProbeBuilder, std::less<>> probe_builders() {
  std::map<std::string, ProbeBuilder, std::less<>> out;
  auto get = [](std::string target) {
    return [target](const Ids&, const std::string&) { return std::vector<Probe>{{"GET", target, ""}}; };
  };
  // The routes whose body names an organization and something of it.
  auto both_orgs = [](std::string target, std::function<bj::object(const Ids&, const std::string&)> body) {
    return [target, body](const Ids& their, const std::string& own) {
      return std::vector<Probe>{{"POST", target, text(body(their, their.org))},
                                {"POST", target, text(body(their, own))}};
    };
  };
  auto yaml = [](const Ids& their) { return reading_yaml(hidden_members(their.config, their.org)); };
  out["/config/schema"] = get("/config/schema");
  out["/config/validate"] = [](const Ids& their, const std::string&) {
    return std::vector<Probe>{{"POST", "/config/validate",
                               text(bj::object{{"cx_uuid", their.config},
                                               {"cx_org_uuid", their.org},
                                               {"name", "shop"},
                                               {"interfaces", bj::object{}}})}};
  };
  out["/v2/config/validate"] = both_orgs("/v2/config/validate", [yaml](const Ids& their, const std::string& org) {
    return bj::object{{"yaml", yaml(their)}, {"organization_uuid", org}, {"config_uuid", their.config}};
  });
  out["/v2/config/run"] = [yaml](const Ids& their, const std::string& own) {
    std::vector<Probe> probes;
    for (const std::string& org : {their.org, own}) {
      for (const char* interface : {"read", "write"}) {
        probes.push_back({"POST", "/v2/config/run",
                          text(bj::object{{"yaml", yaml(their)}, {"organization_uuid", org},
                                          {"interface", interface}})});
      }
      probes.push_back({"POST", "/v2/config/run",
                        text(bj::object{{"b64", base64::encode(yaml(their))},
                                        {"organization_uuid", org}, {"interface", "read"}})});
    }
    return probes;
  };
  out["/v2/config/validate/batch"] = [yaml](const Ids& their, const std::string&) {
    return std::vector<Probe>{
        {"POST", "/v2/config/validate/batch",
         text(bj::object{{"files", bj::array{bj::object{{"filename", "shop.yaml"},
                                                       {"content", yaml(their)}}}}})}};
  };
  out["/v2/module/types"] = get("/v2/module/types");
  out["/v2/module/validate"] = [](const Ids& their, const std::string&) {
    return std::vector<Probe>{
        {"POST", "/v2/module/validate",
         text(bj::object{{"type", "http"},
                         {"spec_json", bj::object{{"org_uuid", their.org}, {"cx_uuid", their.config}}}})}};
  };
  out["/v2/test/run"] = [](const Ids& their, const std::string& own) {
    std::vector<Probe> probes;
    for (const std::string& org : {their.org, own}) {
      probes.push_back({"POST", "/v2/test/run",
                        text(bj::object{{"organization_uuid", org}, {"request_uuid", their.test_request}})});
      probes.push_back({"POST", "/v2/test/run",
                        text(bj::object{{"organization_uuid", org},
                                        {"request_uuid", their.test_request},
                                        {"user_uuid", their.user}})});
    }
    return probes;
  };
  out["/variable"] = both_orgs("/variable", [](const Ids&, const std::string& org) {
    return bj::object{{"org_uuid", org}, {"api_key", "00000000-0000-4000-8000-000000000000"},
                      {"name", "shared_secret"}};
  });
  out["/variables"] = [](const Ids& their, const std::string& own) {
    std::vector<Probe> probes;
    for (const std::string& org : {their.org, own}) {
      for (const std::string& uuid : {their.plain_variable, their.secret_variable}) {
        for (const bool encrypt : {false, true}) {
          bj::object body{{"uuid", uuid}, {"org_uuid", org}, {"name", "shared_plain"},
                          {"value", "probe"}, {"encrypt", encrypt}, {"permission", "PUBLIC"}};
          probes.push_back({"PUT", "/variables", text(body)});
          body["permission"] = "ROLE_PRIVATE";
          body["role_uuid"] = their.role;
          probes.push_back({"PUT", "/variables", text(body)});
          probes.push_back({"DELETE", "/variables", text(body)});
        }
      }
      probes.push_back({"POST", "/variables",
                        text(bj::object{{"org_uuid", org}, {"name", "shared_plain"}, {"value", "probe"},
                                        {"permission", "ROLE_PRIVATE"}, {"role_uuid", their.role}})});
    }
    return probes;
  };
  auto trigger = [](const Ids& their, const std::string& org) {
    return bj::object{{"org_uuid", org}, {"config_uuid", their.config}};
  };
  for (const char* target : {"/trace", "/traces", "/internal/trace/start"}) {
    out[target] = both_orgs(target, trigger);
  }
  out["/internal/ws/publish"] = both_orgs("/internal/ws/publish", [](const Ids&, const std::string& org) {
    return bj::object{{"org", org}, {"channels", bj::array{"c"}}, {"data", bj::object{}}};
  });
  out["/internal/ws/channels"] = both_orgs("/internal/ws/channels", [](const Ids&, const std::string& org) {
    return bj::object{{"from", "n:1"}, {"orgs", bj::object{{org, bj::array{"c"}}}}};
  });
  out["/internal/ws/presence"] = both_orgs("/internal/ws/presence", [](const Ids&, const std::string& org) {
    return bj::object{{"org", org}, {"channel", "c"}};
  });
  out["/internal/mqtt/publish"] = both_orgs("/internal/mqtt/publish", [](const Ids&, const std::string& org) {
    return bj::object{{"org", org}, {"topics", bj::array{"t"}}, {"payload_b64", "eA=="}};
  });
  out["/internal/cache/stats"] = get("/internal/cache/stats");
  out["/internal/database/stats"] = get("/internal/database/stats");
  auto cache_lookup = [](const Ids& their, const std::string& org) {
    return bj::object{{"org_uuid", org}, {"cache_key", "trace::" + their.config + "::log"}};
  };
  out["/cache/multi-node"] = both_orgs("/cache/multi-node", cache_lookup);
  out["/internal/cache/get"] = both_orgs("/internal/cache/get", cache_lookup);
  out["/livez"] = get("/livez");
  out["/readyz"] = get("/readyz");
  out["/mqtt"] = get("/mqtt");
  out["/_cx/resume/{org_uuid}/{token}"] = [](const Ids& their, const std::string&) {
    return std::vector<Probe>{{"POST", "/_cx/resume/" + their.org + "/" + their.config, "{}"}};
  };
  out["/ws/{org_uuid}/{environment}/{interface}"] = [](const Ids& their, const std::string& own) {
    return std::vector<Probe>{{"GET", "/ws/" + their.org + "/production/echo", ""},
                              {"GET", "/ws/" + own + "/production/echo", ""}};
  };
  // Organizations' interfaces: B's own (answering whoever calls, as deployed) and A's, each
  // handed B's identifiers in the body, and their MCP endpoints.
  out["/{*catchall}"] = [](const Ids& their, const std::string& own) {
    const std::string body = text(bj::object{{"org_uuid", their.org}, {"cx_org_uuid", their.org},
                                             {"organization_uuid", their.org},
                                             {"config_uuid", their.config},
                                             {"cx_uuid", their.config}, {"n", their.org}});
    std::vector<Probe> probes;
    for (const std::string& org : {their.org, own}) {
      const std::string base = "/" + org + "/production/";
      for (const char* route : {"reader", "writer", "later", "echo"}) {
        probes.push_back({"POST", base + route, body});
      }
      probes.push_back({"GET", base + "hello", ""});
      probes.push_back({"GET", base + "docs.json", ""});
      probes.push_back({"GET", base + "documentation", ""});
      probes.push_back({"POST", base + "mcp",
                        text(bj::object{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}})});
      for (const char* tool : {"reader", "hello"}) {
        probes.push_back(
            {"POST", base + "mcp",
             text(bj::object{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/call"},
                             {"params", bj::object{{"name", tool}, {"arguments", bj::parse(body)}}}})});
      }
    }
    return probes;
  };
  return out;
}

// B's rows in every table a managed request may read or change: what must look the same after.
std::string rows_of(Tenancy& test, const Tenant& b, const Tenant& a) {
  const std::string statement =
      "SELECT json_build_object("
      "'organization', (SELECT json_agg(t) FROM " + test.table("cx_organization") +
      " t WHERE uuid = $1::uuid),"
      "'variables', (SELECT json_agg(t ORDER BY uuid) FROM " + test.table("cx_variables") +
      " t WHERE organization_uuid = $1::uuid OR uuid = ANY(string_to_array($2, ',')::uuid[])),"
      "'state', (SELECT json_agg(t ORDER BY org_uuid, namespace, key) FROM " + test.table("cx_state") +
      " t WHERE org_uuid <> $3),"
      "'configurations', (SELECT json_agg(t ORDER BY uuid) FROM " + test.table("cx_configurations") +
      " t WHERE organization_uuid = $1::uuid),"
      "'roles', (SELECT json_agg(t) FROM " + test.table("cx_roles") + " t WHERE organization_uuid = $1::uuid),"
      "'keys', (SELECT json_agg(t) FROM " + test.table("cx_api_keys") + " t WHERE organization_uuid = $1::uuid),"
      "'test_requests', (SELECT json_agg(t) FROM " + test.table("cx_test_requests") +
      " t WHERE organization_uuid = $1::uuid),"
      "'test_runs', (SELECT json_agg(t ORDER BY uuid) FROM " + test.table("cx_test_runs") +
      " t WHERE organization_uuid = $1::uuid OR request_uuid = $4::uuid),"
      "'audit', (SELECT json_agg(t ORDER BY id) FROM " + test.table("cx_audit_log") +
      " t WHERE organization_uuid = $1::uuid OR target_uuid = ANY(string_to_array($2, ',')::uuid[])),"
      "'parked', (SELECT json_agg(t ORDER BY run_uuid) FROM " + test.table("cx_deferred_runs") +
      " t WHERE org_uuid <> $3)) AS b";
  auto found = test.rows(statement, {bj::value(b.uuid),
                                     bj::value(b.plain_variable + "," + b.secret_variable),
                                     bj::value(a.uuid), bj::value(b.test_request)});
  return found.empty() ? std::string() : json::to_text(found.at(0).at("b"));
}

// Every managed route, called with A's token and B's identifiers in every place a request can
// carry them (path, body, submitted YAML, query, headers), in every form they can be written,
// before and after B's own runs: no answer holds anything of B's, and B's rows, variables,
// state, runs and traces are as they were.
TEST_F(Tenancy, NoManagedRouteAnswersOrChangesAnotherOrganizationsData) {
  start();
  // B traces its configuration; its runs are captured for B alone.
  ASSERT_EQ(post("/trace", bj::object{{"org_uuid", b.uuid}, {"config_uuid", b.config}}, console(b)).status,
            202);
  const std::string before = rows_of(*this, b, a);
  ASSERT_FALSE(before.empty());

  auto builders = probe_builders();
  const std::string token = a.token(jwt_secret);
  struct Place {
    std::string name;
    std::function<Probe(Probe, const Ids&)> apply;
    Headers headers;
  };
  auto query_of = [](const Ids& their) {
    return "org_uuid=" + their.org + "&organization_uuid=" + their.org + "&cx_org_uuid=" + their.org +
           "&config_uuid=" + their.config + "&cx_uuid=" + their.config + "&uuid=" + their.plain_variable +
           "&request_uuid=" + their.test_request;
  };
  std::vector<std::string> leaks;
  std::size_t sent = 0;
  auto probe_all = [&](std::string_view phase) {
    for (const auto pattern : managed_api::managed_route_patterns()) {
      auto builder = builders.find(pattern);
      if (builder == builders.end()) {
        ADD_FAILURE() << "no probes for the managed route " << pattern;
        continue;
      }
      for (const auto& their : forms_of(b)) {
        for (const auto& probe : builder->second(their, a.uuid)) {
          for (const std::string place : {"as the route takes them", "and in query and headers"}) {
            Headers headers{{"corvane-jwt", token}, {"authorization", "Bearer " + token}};
            std::string target = probe.target;
            if (place != "as the route takes them") {
              target += (target.find('?') == std::string::npos ? "?" : "&") + query_of(their);
              for (const char* name : {"x-org-uuid", "x-organization-uuid", "organization", "x-cx-org-uuid",
                                       "cx-org-uuid", "x-config-uuid", "x-forwarded-org"}) {
                headers.emplace_back(name, their.org);
              }
            }
            const auto answer = send(probe.method, target, headers, probe.body);
            ++sent;
            const auto at = answer.body.find("MARK-B-");
            if (answer.status == 0 || at != std::string::npos) {
              leaks.push_back(std::string(phase) + ": " + probe.method + " " + target + " (" + their.form +
                              ", " + place + ") " + probe.body.substr(0, 160) + " -> " +
                              std::to_string(answer.status) + " " +
                              (answer.status == 0 ? std::string("no answer")
                                                  : answer.body.substr(at > 80 ? at - 80 : 0, 240)));
            }
          }
        }
      }
    }
  };
  probe_all("before B's runs");
  // B's own runs, captured under B's trace window.
  const std::string run_mark = mark("B", "RUN");
  ASSERT_EQ(send("POST", "/" + b.uuid + "/production/echo", {}, text(bj::object{{"m", run_mark}})).status,
            200);
  probe_all("after B's runs");

  EXPECT_TRUE(leaks.empty()) << leaks.size() << " of " << sent << " requests answered B's data:\n"
                             << [&] {
                                  std::string all;
                                  for (const auto& l : leaks) all += l + "\n";
                                  return all;
                                }();
  EXPECT_EQ(rows_of(*this, b, a), before) << "B's rows changed";
  const auto traces = post("/traces", bj::object{{"org_uuid", b.uuid}, {"config_uuid", b.config}}, console(b));
  EXPECT_NE(traces.body.find(run_mark), std::string::npos) << "B's trace lost B's run: " << traces.body;
  EXPECT_GT(sent, 1000u);
}

}  // namespace
}  // namespace corvane::managed_mode
