// A control-plane outage through the running managed node: the node's control plane on a
// PostgreSQL of the test's own (scripts/services/postgres.sh), which the test stops and starts
// again. Every way in that reads the control plane is asked while it is down and once it is back:
// down, each answers that the server is unavailable, in its own protocol and with nothing of the
// database's text; up, the same requests are answered as ever.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <functional>

#include <boost/json.hpp>

#include "core/json_write.hpp"
#include "core/uuid.hpp"
#include "managed_node.hpp"
#include "support/loopback_server.hpp"
#include "transform_formats/secrets.hpp"
#include "mqtt/support.hpp"
#include "websocket/support.hpp"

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

// The managed node's fixture over a PostgreSQL server of its own, up at the start.
struct ControlPlaneOutage : ManagedNode {
  corvane::testing::TempDir state;
  std::string server_dir;  // set once the server may be running

  void SetUp() override {
    // The suite's PostgreSQL tells that the server binaries are there; the node never sees it.
    REQUIRE_PG_URL(shared);
    (void)shared;
    // The server runs as an unprivileged user when the tests run as root: it must reach its
    // directory.
    ASSERT_EQ(::chmod(state.path().c_str(), 0755), 0);
    server_dir = (state.path() / "pg").string();
    const std::string output = script("start");
    ASSERT_NE(output.find("CORVANE_TEST_PG_URL="), std::string::npos) << output;
    const auto quote = output.find('\'');
    connect_to(output.substr(quote + 1, output.rfind('\'') - quote - 1));
  }

  void TearDown() override {
    ManagedNode::TearDown();
    pool.reset();
    if (!server_dir.empty()) script("stop");
  }

  // What `postgres.sh COMMAND <server_dir>` wrote, its errors included.
  std::string script(const std::string& command) const {
    const std::string line = "bash " + source_dir() + "/scripts/services/postgres.sh " + command +
                             " " + server_dir + " 2>&1";
    std::string out;
    if (FILE* pipe = ::popen(line.c_str(), "r")) {
      char buffer[512];
      while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
      if (::pclose(pipe) != 0) out += "\n(failed)";
    }
    return out;
  }
  static std::string source_dir() {
    const char* root = std::getenv("CORVANE_SOURCE_DIR");
    return root ? root : ".";
  }
};

// One way in and how it answered: an HTTP status, or for MQTT the CONNACK's return (3.1.1) or
// reason (5) code; and the text the client was given.
struct Answer {
  int code = -1;
  std::string text;
};

// A 5.0 CONNECT with a user name and a password (clean, keep-alive 60, no properties).
std::string mqtt5_login_connect(std::string_view client_id, std::string_view user,
                                std::string_view password) {
  using mqtt::testing::mqtt_string;
  std::string body = mqtt_string("MQTT") + '\x05' + '\xC2' + std::string("\x00\x3c", 2) + '\0';
  body += mqtt_string(client_id) + mqtt_string(user) + mqtt_string(password);
  return mqtt::testing::mqtt_packet(0x10, body);
}

// The code a CONNACK carries (the byte after its acknowledge flags), -1 for no CONNACK.
Answer connack(const std::optional<std::string>& packet) {
  if (!packet || packet->size() < 4 || static_cast<unsigned char>((*packet)[0]) != 0x20) {
    return {-1, packet.value_or("")};
  }
  return {static_cast<unsigned char>((*packet)[3]), *packet};
}

Answer over_tcp(int port, const std::string& connect) {
  mqtt::testing::RawSocket client(port);
  if (!client.connected() || !client.send(connect)) return {};
  return connack(client.read_packet(10s));
}

// The CONNACK of a CONNECT sent over MQTT-over-WebSocket on the managed port.
Answer over_mqtt_path(const std::string& connect) {
  unsigned refusal = 0;
  auto link = websocket::testing::Client::open(8081, "/mqtt", {}, &refusal, "mqtt");
  if (!link) return Answer{static_cast<int>(refusal), "upgrade refused"};
  link->binary(connect);
  return connack(link->next(10s));
}

TEST_F(ControlPlaneOutage, EveryWayInAnswersUnavailableWithoutTheDatabasesTextThenServesAgain) {
  tables();
  const std::string custom_path = "outage-" + org.substr(0, 8);
  query("INSERT INTO " + role +
            ".cx_organization (uuid, custom_path, vl_tenant_id) VALUES ($1::uuid, $2, 77)",
        {bj::value(org), bj::value(custom_path)});
  const std::string config = deploy(kShop);
  deploy(R"({"name":"live","interfaces":{"live":{"ws":"on","actions":[)"
         R"({"name":"Echo","json_output":{"n":1}}]}}})");
  deploy(R"({"name":"open","interfaces":{"open":{"ws":"on","public":true,"actions":[)"
         R"({"name":"Echo","json_output":{"n":1}}]}}})");
  const std::string key = to_string(new_uuid_v4());
  query("INSERT INTO " + role + ".cx_api_keys (api_key, organization_uuid) VALUES ($1::uuid, $2::uuid)",
        {bj::value(key), bj::value(org)});
  const std::string test_request = to_string(new_uuid_v4());
  query("INSERT INTO " + role +
            ".cx_test_requests (uuid, organization_uuid, collection_uuid, method, url, body_type, "
            "body) VALUES ($1::uuid, $2::uuid, $3::uuid, 'GET', 'http://127.0.0.1:9/', 'none', '')",
        {bj::value(test_request), bj::value(org), bj::value(to_string(new_uuid_v4()))});

  const std::string tracer = to_string(new_uuid_v4());
  query("INSERT INTO " + role +
            ".cx_roles (uuid, organization_uuid, scopes) VALUES ($1::uuid, $2::uuid, "
            "'[\"trace:start\"]')",
        {bj::value(tracer), bj::value(org)});

  LogStore store;
  auto env = environment(bundle(true), store);
  env.emplace_back("CORVANE__MANAGED_CONFIG_CACHE_TTL_SECS", "0");
  int v4_port = 0, v5_port = 0;
  for (const auto& [name, value] : env) {
    if (name == "CX_MQTT_V4_PORT") v4_port = std::stoi(value);
    if (name == "CX_MQTT_V5_PORT") v5_port = std::stoi(value);
  }
  ManagedPortLock port_lock;
  Process node({}, dir.path(), env, in_dir());
  const std::string route = "/" + org + "/production/echo";
  ASSERT_TRUE(eventually(
      [&] { return corvane::testing::http_request(8081, "POST", route, "{}").status == 200; },
      std::chrono::seconds(30)))
      << node.out() << node.err();

  // The headers of a console user holding `granted` in the organization.
  auto console = [&](const std::string& granted) {
    return "application/json\r\ncorvane-jwt: " +
           hs256({{"exp", now_seconds() + 600},
                  {"email", "dev@example.com"},
                  {"uuid", to_string(new_uuid_v4())},
                  {"orgs", bj::object{{org, bj::object{{"roles", {granted}}}}}}},
                 jwt_secret);
  };
  auto post = [&](const std::string& target, const bj::object& body,
                  const std::string& granted = "owner") {
    auto answer = corvane::testing::http_request(8081, "POST", target, json::to_text(body),
                                                 console(granted));
    return Answer{answer.status, answer.body};
  };
  const std::string ws_route = "/ws/" + org + "/production/live";
  int client = 0;
  auto client_id = [&] { return "outage-" + std::to_string(++client); };
  // Each way in, what it answers while the control plane is down, and once it is back.
  struct Way {
    std::string name;
    std::function<Answer()> ask;
    int down;
    int up;
  };
  const Way ways[] = {
      // A name the environment already holds: refused once the deployed names are known.
      {"config validation",
       [&] {
         return post("/v2/config/validate",
                     {{"yaml", "name: shop\ninterfaces:\n  other:\n    actions: []\n"},
                      {"organization_uuid", org}});
       },
       503, 409},
      {"documentation",
       [&] {
         auto answer =
             corvane::testing::http_request(8081, "GET", "/" + org + "/production/docs.json");
         // Up, the document names the deployed route.
         const bool lists = answer.body.find("echo") != std::string::npos;
         return Answer{answer.status == 200 && !lists ? 0 : answer.status, answer.body};
       },
       503, 200},
      {"test run",
       [&] { return post("/v2/test/run", {{"organization_uuid", org}, {"request_uuid", test_request}}); },
       503, 200},
      {"trace", [&] { return post("/trace", {{"org_uuid", org}, {"config_uuid", config}}); }, 503,
       202},
      // A role whose scopes are read from the control plane.
      {"trace by a role's scope",
       [&] { return post("/trace", {{"org_uuid", org}, {"config_uuid", config}}, tracer); }, 503,
       202},
      {"WebSocket upgrade with the organization's API key",
       [&] {
         auto refused = websocket::testing::plain_request(8081, ws_route, {{"x-api-key", key}});
         return Answer{static_cast<int>(refused.status), refused.body};
       },
       503, 101},
      {"WebSocket upgrade by custom path with the organization's API key",
       [&] {
         auto refused = websocket::testing::plain_request(
             8081, "/ws/" + custom_path + "/production/live", {{"x-api-key", key}});
         return Answer{static_cast<int>(refused.status), refused.body};
       },
       503, 101},
      // Which organization a custom path names is the control plane's to say, with or without a
      // key.
      {"anonymous WebSocket upgrade by custom path",
       [&] {
         auto refused = websocket::testing::plain_request(
             8081, "/ws/" + custom_path + "/production/open", {});
         return Answer{static_cast<int>(refused.status), refused.body};
       },
       503, 101},
      // Whether the interface wants a credential is the control plane's to say.
      {"anonymous WebSocket upgrade of a public interface",
       [&] {
         auto refused = websocket::testing::plain_request(8081, "/ws/" + org + "/production/open",
                                                          {});
         return Answer{static_cast<int>(refused.status), refused.body};
       },
       503, 101},
      {"MQTT 3.1.1 login over TCP",
       [&] { return over_tcp(v4_port, mqtt::testing::mqtt_login_connect(client_id(), org, key)); },
       0x03, 0x00},
      {"MQTT 5 login over TCP",
       [&] { return over_tcp(v5_port, mqtt5_login_connect(client_id(), org, key)); }, 0x88, 0x00},
      {"MQTT 3.1.1 login over /mqtt",
       [&] { return over_mqtt_path(mqtt::testing::mqtt_login_connect(client_id(), org, key)); },
       0x03, 0x00},
  };

  // The MQTT listeners come up after the HTTP routes: each admits an organization's client
  // without a password (which asks the control plane nothing) before the outage begins.
  const std::pair<const char*, std::function<Answer()>> listeners[] = {
      {"3.1.1", [&] { return over_tcp(v4_port, mqtt::testing::mqtt_connect(client_id(), 4, org)); }},
      {"5", [&] { return over_tcp(v5_port, mqtt::testing::mqtt_connect(client_id(), 5, org)); }},
      {"/mqtt", [&] { return over_mqtt_path(mqtt::testing::mqtt_connect(client_id(), 4, org)); }}};
  for (const auto& [name, admits] : listeners) {
    ASSERT_TRUE(eventually([&] { return admits().code == 0; }, std::chrono::seconds(30)))
        << name << "\n" << node.out() << node.err();
  }

  ASSERT_EQ(script("down"), "");
  const auto went_down = std::chrono::steady_clock::now();
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    const Answer answer = way.ask();
    EXPECT_EQ(answer.code, way.down) << answer.text;
    for (const std::string& secret : {role, pg_port, std::string("127.0.0.1"),
                                      std::string("db pool unavailable")}) {
      EXPECT_EQ(answer.text.find(secret), std::string::npos) << secret << ": " << answer.text;
    }
    if (answer.code == 503) {
      const std::string told = way.name.starts_with("WebSocket")
                                   ? "API key check unavailable, try again later"
                                   : "configuration store unavailable, try again later";
      EXPECT_NE(answer.text.find(told), std::string::npos) << answer.text;
    }
  }
  std::cout << "asked every way in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - went_down).count()
            << " ms into the outage\n";

  ASSERT_EQ(script("up"), "");
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    Answer answer;
    // The node's sessions of before the outage are gone: it may take a connection or two.
    EXPECT_TRUE(eventually([&] { return (answer = way.ask()).code == way.up; },
                           std::chrono::seconds(30)))
        << answer.code << ": " << answer.text;
  }
  node.signal(SIGTERM);
  EXPECT_EQ(node.wait(std::chrono::seconds(30)), 0) << node.out() << node.err();
  // The database's own text is the operator's, in the log.
  const std::string log = node.out() + node.err();
  EXPECT_NE(log.find("\"configuration store unavailable\""), std::string::npos) << log.substr(0, 4000);
  EXPECT_NE(log.find("WS auth query failed"), std::string::npos);
  EXPECT_NE(log.find("MQTT bad query"), std::string::npos);
}


// The lines at WARN or ERROR in a stretch of the node's log.
std::size_t warnings_in(std::string_view log) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < log.size();) {
    auto end = log.find('\n', at);
    if (end == std::string_view::npos) end = log.size();
    const auto line = log.substr(at, end - at);
    if (line.find(R"("level":"WARN")") != std::string_view::npos ||
        line.find(R"("level":"ERROR")") != std::string_view::npos) {
      ++count;
    }
    at = end + 1;
  }
  return count;
}

// With the configurations cached, an organization's hosted variables are still read from the
// control plane: while it is down, what needs one is answered unavailable with the node's text,
// never run with null in the value's place (a guard would admit a request that sends nothing, a
// call would go out as "Bearer null"); what needs none is served from the cache, and the outage
// is logged a few lines in all, however many requests meet it.
TEST_F(ControlPlaneOutage, AHostedVariableItCannotGiveIsAnsweredUnavailableNeverNull) {
  tables();
  const std::string org_key = random_base64(32);
  const auto wrapped = transform_formats::aes_gcm_seal(mvkey, org_key, node_nonce);
  ASSERT_TRUE(wrapped);
  const std::string custom_path = "vars-" + org.substr(0, 8);
  query("INSERT INTO " + role +
            ".cx_organization (uuid, custom_path, enc_key, enc_tag, vl_tenant_id) VALUES "
            "($1::uuid, $2, $3, $4, 77)",
        {bj::value(org), bj::value(custom_path), bj::value(wrapped->value),
         bj::value(wrapped->tag)});
  const std::string other = to_string(new_uuid_v4());
  query("INSERT INTO " + role + ".cx_organization (uuid, vl_tenant_id) VALUES ($1::uuid, 78)",
        {bj::value(other)});
  const auto sealed = transform_formats::aes_gcm_seal(org_key, "secret-of-A", random_base64(12));
  ASSERT_TRUE(sealed);
  const std::string insert =
      "INSERT INTO " + role +
      ".cx_variables (uuid, name, value, nonce, tag, encrypted, organization_uuid, permission) "
      "VALUES ($1::uuid, $2, $3, $4, $5, $6, $7::uuid, 'PUBLIC')";
  query(insert, {bj::value(to_string(new_uuid_v4())), bj::value("plain"), bj::value("plain-of-A"),
                 nullptr, nullptr, bj::value(false), bj::value(org)});
  query(insert, {bj::value(to_string(new_uuid_v4())), bj::value("secret"),
                 bj::value(sealed->value), bj::value(sealed->nonce), bj::value(sealed->tag),
                 bj::value(true), bj::value(org)});

  // The upstream the call goes to, which tells what it was sent.
  std::mutex seen_lock;
  std::vector<std::string> authorizations;
  corvane::testing::FakeServer upstream{
      [&](const corvane::testing::SeenRequest& request, corvane::testing::Connection& c) {
        {
          std::lock_guard guard(seen_lock);
          authorizations.push_back(request.get("authorization"));
        }
        c.reply(200, "{}", {{"content-type", "application/json"}});
      }};
  const std::string vars_json = json::to_text(bj::object{
      {"name", "vars"},
      {"interfaces",
       {{"show",
         {{"method", "POST"},
          {"route", "show"},
          {"actions",
           {{{"name", "Show"},
             {"json_output", {{"plain", "a|cx_var::plain|"}, {"secret", "a|cx_var::secret|"}}}}}}}},
        {"guarded",
         {{"method", "POST"},
          {"route", "guarded"},
          {"actions",
           {{{"name", "Check"},
             {"input", "a|headers|"},
             {"assert",
              {{"tests", {{{"pointer", "/x-t"}, {"is_equal_to", "a|cx_var::secret|"}}}}}}}}}}},
        {"call",
         {{"method", "POST"},
          {"route", "call"},
          {"actions",
           {{{"name", "Call"},
             {"http",
              {{"url", upstream.url("/hook")},
               {"method", "POST"},
               {"headers", {{"authorization", "Bearer a|cx_var::secret|"}}}}}}}}}}}}});
  const std::string vars = deploy(vars_json);
  deploy(R"({"name":"hello","interfaces":{"hello":{"method":"POST","route":"hello","actions":[)"
         R"({"name":"Hi","json_output":{"n":1}}]}}})",
         other);

  LogStore store;
  auto env = environment(bundle(true), store);
  const std::string upstream_url = upstream.url("");
  env.emplace_back("CORVANE__EGRESS_ALLOW", upstream_url.substr(upstream_url.find("127.0.0.1")));
  ManagedPortLock port_lock;
  Process node({}, dir.path(), env, in_dir());
  auto post = [&](const std::string& route, const std::string& headers = "application/json",
                  const std::string& owner = {}) {
    return corvane::testing::http_request(
        8081, "POST", "/" + (owner.empty() ? org : owner) + "/production/" + route, "{}", headers);
  };
  ASSERT_TRUE(eventually([&] { return post("show").status == 200; }, std::chrono::seconds(30)))
      << node.out() << node.err();
  const std::string console =
      "application/json\r\ncorvane-jwt: " +
      hs256({{"exp", now_seconds() + 600},
             {"email", "dev@example.com"},
             {"uuid", to_string(new_uuid_v4())},
             {"orgs", bj::object{{org, bj::object{{"roles", {"owner"}}}}}}},
            jwt_secret);
  auto config_run = [&] {
    const std::string yaml = "cx_uuid: " + vars +
                             "\nname: vars\ninterfaces:\n  show:\n    actions:\n      - name: Show\n"
                             "        json_output: {plain: \"a|cx_var::plain|\"}\n";
    return corvane::testing::http_request(
        8081, "POST", "/v2/config/run",
        json::to_text(bj::object{{"yaml", yaml}, {"organization_uuid", org}, {"interface", "show"}}),
        console);
  };

  // Up, every route reads its values and the upstream is sent the secret.
  const auto shown = post("show");
  EXPECT_NE(shown.body.find(R"({"plain":"plain-of-A","secret":"secret-of-A"})"), std::string::npos)
      << shown.body;
  EXPECT_EQ(post("guarded", "application/json\r\nx-t: secret-of-A").status, 200);
  EXPECT_NE(post("guarded").status, 200);
  EXPECT_EQ(post("call").status, 200);
  {
    std::lock_guard guard(seen_lock);
    EXPECT_EQ(authorizations, std::vector<std::string>{"Bearer secret-of-A"});
  }
  const auto ran = config_run();
  EXPECT_EQ(ran.status, 200);
  EXPECT_NE(ran.body.find("plain-of-A"), std::string::npos) << ran.body;
  EXPECT_EQ(post("hello", "application/json", other).status, 200);

  ASSERT_EQ(script("down"), "");
  struct Way {
    std::string name;
    std::function<corvane::testing::HttpAnswer()> ask;
  };
  const Way ways[] = {
      {"json_output of two hosted variables", [&] { return post("show"); }},
      {"a route guarded by a hosted secret, asked without the header",
       [&] { return post("guarded"); }},
      {"an http call with a hosted secret", [&] { return post("call"); }},
      {"the configuration run", config_run},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    const auto answer = way.ask();
    EXPECT_EQ(answer.status, 503) << answer.body;
    EXPECT_NE(answer.body.find("configuration store unavailable, try again later"),
              std::string::npos)
        << answer.body;
    for (const std::string& leak : {role, pg_port, std::string("null"),
                                    std::string("db pool unavailable"), std::string("of-A")}) {
      EXPECT_EQ(answer.body.find(leak), std::string::npos) << leak << ": " << answer.body;
    }
  }
  {
    std::lock_guard guard(seen_lock);
    EXPECT_EQ(authorizations.size(), 1u) << "nothing is sent without the secret";
  }
  // The other organization's route needs nothing of the control plane.
  EXPECT_EQ(post("hello", "application/json", other).status, 200);

  // Many requests meet the outage; the log tells it a few times, its cause among them.
  const std::size_t before = node.err().size();
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(post("show").status, 503);
    EXPECT_EQ(websocket::testing::plain_request(8081, "/ws/" + custom_path + "/production/live", {})
                  .status,
              503u);
  }
  const std::string burst = node.err().substr(before);
  EXPECT_LE(warnings_in(burst), 6u) << burst.substr(0, 8000);
  // The first line of the outage names its cause: the variable the run could not read, and the
  // database's own text.
  const std::string log = node.err();
  const auto first = log.find(R"("message":"configuration store unavailable")");
  ASSERT_NE(first, std::string::npos) << log.substr(0, 8000);
  const std::string line = log.substr(first, log.find('\n', first) - first);
  EXPECT_NE(line.find(R"("error":"hosted variable ')"), std::string::npos) << line;
  EXPECT_EQ(line.find("try again later"), std::string::npos) << line;

  ASSERT_EQ(script("up"), "");
  corvane::testing::HttpAnswer again;
  EXPECT_TRUE(eventually([&] { return (again = post("show")).status == 200; },
                         std::chrono::seconds(30)))
      << again.status << ": " << again.body;
  EXPECT_NE(again.body.find("secret-of-A"), std::string::npos) << again.body;
  node.signal(SIGTERM);
  EXPECT_EQ(node.wait(std::chrono::seconds(30)), 0) << node.out() << node.err();
}

}  // namespace
}  // namespace corvane::managed_mode
