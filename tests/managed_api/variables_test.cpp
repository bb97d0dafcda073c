// Hosted variables and secrets against the control-plane tables: the console creates and updates
// them (with audit rows), an API key reads them back byte for byte within its role's visibility,
// and no secret, key or token reaches a log line; an unreachable database answers 503.

#include <gtest/gtest.h>

#include "managed_api/variables.hpp"
#include "support.hpp"
#include "support/tcp_relay.hpp"

namespace corvane::managed_api {
namespace {

using testing::body_of;
using testing::call;
using testing::Console;

// What one test needs to act for a fresh organization: two roles, two API keys that differ only in
// having a role, and a signed console token. Each call of make_org uses new UUIDs, so tests can
// share the database without seeing each other's rows.
struct Org {
  std::string uuid;
  std::string writer_role;
  std::string other_role;
  std::string key_without_role;
  std::string key_with_role;
  std::string token;
};

// Inserts the organization first, then its roles, then the keys that refer to a role, and signs
// the token last, when the ids it must carry are known.
Org make_org(testing::ControlPlane& plane) {
  auto& console = Console::instance();
  Org org;
  org.uuid = plane.organization(console);
  org.writer_role = testing::new_uuid();
  org.other_role = testing::new_uuid();
  // Only writer_role holds variable:write. The other role exists in the organization with an
  // unrelated scope.
  plane.query("INSERT INTO cx_roles (uuid, organization_uuid, scopes) VALUES "
              "($1::uuid, $3::uuid, '[\"variable:write\"]'), ($2::uuid, $3::uuid, '[\"cache:read\"]')",
              {boost::json::value(org.writer_role), boost::json::value(org.other_role),
               boost::json::value(org.uuid)});
  org.key_without_role = testing::new_uuid();
  org.key_with_role = testing::new_uuid();
  // The first key gets a NULL role, the second the writer role, which is what lets the tests tell
  // role-bound visibility from public visibility.
  plane.query("INSERT INTO cx_api_keys (api_key, organization_uuid, role_uuid) VALUES "
              "($1::uuid, $3::uuid, NULL), ($2::uuid, $3::uuid, $4::uuid)",
              {boost::json::value(org.key_without_role), boost::json::value(org.key_with_role),
               boost::json::value(org.uuid), boost::json::value(org.writer_role)});
  // The claims name this organization alone and hold the writer role by its UUID, so the right to
  // write has to come from the scopes in that role's row. The token expires an hour after signing.
  org.token = console.sign(Console::claims(org.uuid, {org.writer_role}));
  return org;
}

// Sends the body through the router with the organization's own token. The organization in the
// body may differ from the one in the token, which the refusal tests use.
http_server::HttpResponse post_variables(const Org& org, const boost::json::object& body,
                                         std::string method = "POST") {
  return call(method, "/variables",
              {{"content-type", "application/json"}, {"corvane-jwt", org.token}},
              json::to_text(body));
}

// Reads a variable the way an API client does, with the key in the body and no console token. It
// returns the parsed body without the status, so callers that care about the status use call
// directly.
boost::json::value fetch(const Org& org, const std::string& api_key, const std::string& name) {
  return body_of(call("POST", "/variable", {{"content-type", "application/json"}},
                      json::to_text(boost::json::object{
                          {"org_uuid", org.uuid}, {"api_key", api_key}, {"name", name}})));
}

// Follows two variables, one plain and one sealed, through create, read, update and audit, and
// finally searches the log. The steps depend on each other: the update needs the uuid read from
// the stored row, and the audit check counts the writes made before it.
TEST(ManagedVariables, CreateUpdateAndReadBackWithAuditRows) {
  REQUIRE_CONTROL_PLANE(plane);
  auto& lines = corvane::testing::LogLines::get();
  // Cleared before make_org, so that the log search at the end also covers lines written while the
  // keys and the token are made.
  lines.clear();
  Org org = make_org(plane);
  // A two-byte UTF-8 character, quotes and a newline, so that damage by escaping or re-encoding on
  // the way in or out would show.
  const std::string secret = "s3cr\xc3\xa9t \"value\" with\nbytes";

  auto saved = post_variables(org, {{"name", "plain"}, {"org_uuid", org.uuid},
                                    {"value", "hello"}, {"permission", "PUBLIC"}});
  EXPECT_EQ(saved.status, 202u);
  // Success is a boolean here, unlike the string "false" of the house-style refusals.
  EXPECT_EQ(saved.body, R"({"msg":"added successfully","success":true})");
  auto sealed = post_variables(org, {{"name", "token"}, {"org_uuid", org.uuid}, {"value", secret},
                                     {"encrypt", true}, {"permission", "ROLE_PRIVATE"},
                                     {"role_uuid", org.writer_role}});
  EXPECT_EQ(sealed.status, 202u) << sealed.body;

  // The plain variable is visible to every key; the role-bound secret only to its role's key.
  auto plain = fetch(org, org.key_without_role, "plain").as_object();
  EXPECT_EQ(plain.at("result"), "hello");
  EXPECT_EQ(plain.at("success"), true);
  // A UUID in text form has 36 characters: 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(plain.at("key_uuid").as_string().size(), 36u);
  EXPECT_EQ(testing::text_of(fetch(org, org.key_with_role, "token").at("result")), secret);
  // A key without the role gets the same message as a key that does not exist, so the answer does
  // not reveal that the variable is there.
  EXPECT_EQ(fetch(org, org.key_without_role, "token").at("msg"),
            "variable not found for this organization and key");
  EXPECT_EQ(fetch(org, testing::new_uuid(), "plain").at("msg"),
            "variable not found for this organization and key");

  // The stored secret: 16- and 24-character nonce and tag, ciphertext not the value.
  auto rows = plane.query(
      "SELECT uuid::text AS uuid, value, nonce, tag, encrypted, role_uuid::text AS role FROM "
      "cx_variables WHERE organization_uuid = $1::uuid AND name = 'token'",
      {boost::json::value(org.uuid)});
  // Fatal, because the next line takes the first row.
  ASSERT_EQ(rows.size(), 1u);
  const auto& row = rows[0].as_object();
  // The lengths fit base64 text: 12 bytes give 16 characters, and 16 bytes give 24 with padding.
  EXPECT_EQ(row.at("nonce").as_string().size(), 16u);
  EXPECT_EQ(row.at("tag").as_string().size(), 24u);
  EXPECT_NE(row.at("value").as_string(), secret);
  EXPECT_EQ(testing::text_of(row.at("role")), org.writer_role);

  // An update by uuid, then a PUT of a uuid that names no row.
  const std::string uuid(row.at("uuid").as_string());
  // The uuid in the body selects the row to change. The new value is sealed again, and the read
  // below must return "second" in place of the old text.
  auto updated = post_variables(org, {{"uuid", uuid}, {"name", "token"}, {"org_uuid", org.uuid},
                                      {"value", "second"}, {"encrypt", true},
                                      {"permission", "ROLE_PRIVATE"},
                                      {"role_uuid", org.writer_role}}, "PUT");
  EXPECT_EQ(updated.status, 202u) << updated.body;
  EXPECT_EQ(fetch(org, org.key_with_role, "token").at("result"), "second");
  // The uuid is well formed but matches no row. PUT must then fail with 400 and not create the
  // variable.
  auto nothing = post_variables(org, {{"uuid", testing::new_uuid()}, {"name", "x"},
                                      {"org_uuid", org.uuid}, {"value", "v"},
                                      {"permission", "PUBLIC"}}, "PUT");
  EXPECT_EQ(nothing.status, 400u);
  EXPECT_EQ(nothing.body, R"({"msg":"failed to add","success":false})");

  auto audit = plane.query(
      "SELECT action, target_type, target_name, actor_user_uuid::text AS actor FROM cx_audit_log "
      "WHERE organization_uuid = $1::uuid ORDER BY id",
      {boost::json::value(org.uuid)});
  // Two creates and one update make three rows. The PUT that matched nothing leaves no row, so
  // failed writes are not recorded as changes. Ordering by id puts the rows in the order of the
  // writes.
  ASSERT_EQ(audit.size(), 3u);
  EXPECT_EQ(audit[0].at("action"), "variable.create");
  // The action name follows the encrypt flag: the plain variable is logged as variable.create, the
  // sealed one as secret.create.
  EXPECT_EQ(audit[1].at("action"), "secret.create");
  EXPECT_EQ(audit[1].at("target_type"), "secret");
  EXPECT_EQ(audit[2].at("action"), "secret.update");
  // The actor is the `uuid` claim that Console::claims puts in the token, not anything from the
  // request body.
  EXPECT_EQ(audit[2].at("actor"), "0b1c7d2e-4f6a-4b8c-9d0e-1f2a3b4c5d6e");

  // Nothing secret in any line logged meanwhile.
  const std::string logged = lines.text(0);
  auto& console = Console::instance();
  // Covers both values of the secret, the console's key material, the signed token and both API
  // keys. On failure the leaked text is printed to show which one it was.
  for (const std::string& secret_text :
       {secret, std::string("second"), console.mvkey, console.jwt_secret, console.nonce,
        org.token, org.key_with_role, org.key_without_role}) {
    EXPECT_EQ(logged.find(secret_text), std::string::npos) << secret_text;
  }
}

// Starts from one valid body and spoils one thing at a time, so that each refusal can be traced to
// a single cause. Then come the refusals by method, token and organization, and last those of the
// fetch endpoint.
TEST(ManagedVariables, RefusalsOfBothEndpoints) {
  REQUIRE_CONTROL_PLANE(plane);
  Org org = make_org(plane);
  auto base = boost::json::object{{"name", "n"}, {"org_uuid", org.uuid}, {"value", "v"},
                                  {"permission", "PUBLIC"}};
  // Returns a changed copy and leaves base as it was. A null value removes the member, so this
  // helper cannot be used to send a JSON null.
  auto with = [&](std::string_view name, boost::json::value value) {
    auto copy = base;
    if (value.is_null()) {
      copy.erase(name);
    } else {
      copy[name] = std::move(value);
    }
    return copy;
  };
  // Permission names are case-sensitive, so "public" is refused. ROLE_PRIVATE needs a role_uuid,
  // and the base body has none. A wrong type, as in name 5, gives the reader's own message.
  const std::pair<boost::json::object, std::string> cases[] = {
      {with("value", nullptr),
       "Either 'value' must be provided, or both 'value_staging' and 'value_production' must be "
       "provided"},
      {with("permission", "public"), "Invalid permission type"},
      {with("permission", "ROLE_PRIVATE"), "role_uuid missing"},
      {with("role_uuid", "abc"), ""},  // PUBLIC: the role still goes to the scope check
      {with("org_uuid", "abc"), "bad organization_uuid"},
      {with("name", 5), "invalid type: integer `5`, expected a string"},
  };
  for (const auto& [body, message] : cases) {
    auto response = post_variables(org, body);
    EXPECT_EQ(response.status, 400u) << json::to_text(body);
    EXPECT_EQ(testing::text_of(body_of(response).at("msg")), message) << json::to_text(body);
  }
  auto role_abc = with("permission", "ROLE_PRIVATE");
  // The same malformed role as in the table, but under ROLE_PRIVATE, where it is named in the
  // message; under PUBLIC the message was empty.
  role_abc["role_uuid"] = "abc";
  EXPECT_EQ(body_of(post_variables(org, role_abc)).at("msg"), "bad role_uuid");
  // DELETE is answered with "accepted" even though the body is a complete, valid variable.
  EXPECT_EQ(post_variables(org, {{"name", "n"}, {"org_uuid", org.uuid}, {"value", "v"},
                                 {"permission", "PUBLIC"}}, "DELETE").body,
            R"({"msg":"accepted"})");
  // Without a token the answer is "forbidden", although the empty object would also fail for its
  // missing fields: the token is judged first.
  EXPECT_EQ(call("POST", "/variables", {{"content-type", "application/json"}}, "{}").body,
            R"({"msg":"forbidden","success":"false"})");
  EXPECT_EQ(call("GET", "/variables", {{"corvane-jwt", org.token}}).body,
            R"({"msg":"","success":"false"})");
  // The token lists only its own organization, so a body that names another one is refused with
  // 403 even though every other field is valid.
  auto other_org = boost::json::object(base);
  other_org["org_uuid"] = testing::new_uuid();
  EXPECT_EQ(post_variables(org, other_org).status, 403u);
  // An owner of an organization the control plane has no key for.
  Org stranger = org;
  auto secret_body = boost::json::object(base);
  // The id is written into the body before the token is signed, because the claims below read it
  // back from there; both must name the same organization. Holding "owner" passes the permission
  // check, and encrypt then makes the organization's key necessary, which does not exist for this
  // new id.
  secret_body["org_uuid"] = testing::new_uuid();
  secret_body["encrypt"] = true;
  stranger.token = Console::instance().sign(Console::claims(
      std::string(secret_body["org_uuid"].as_string()), {"owner"}));
  EXPECT_EQ(body_of(post_variables(stranger, secret_body)).at("msg"), "customer key unavailable");

  // The fetch side.
  EXPECT_EQ(call("POST", "/variable", {{"content-type", "text/plain"}}, "{}").status, 415u);
  // No content type and no body gives the empty bad-request reply, not the 415 of a wrong content
  // type.
  EXPECT_EQ(call("POST", "/variable").body, R"({"msg":"","success":"false"})");
  // Here the organization id is valid and only the API key is malformed. When both are malformed,
  // as in the next check, the organization is reported first.
  EXPECT_EQ(fetch(org, "abc", "n").at("msg"), "bad data");
  EXPECT_EQ(body_of(call("POST", "/variable", {{"content-type", "application/json"}},
                         R"({"org_uuid":"abc","api_key":"abc","name":"n"})"))
                .at("msg"),
            "bad organization uuid");
  EXPECT_EQ(body_of(call("POST", "/variable", {{"content-type", "application/json"}},
                         R"(["a","b"])"))
                .at("msg"),
            "invalid length 2, expected struct VariablePOST with 3 elements");
  // The handler is called directly because the shared router is built for the managed server mode.
  // In Server mode the answer is "unsupported" even though "a" and "b" are not UUIDs, so the mode
  // is checked before the ids.
  auto self_hosted = testing::run(handle_variable_fetch(
      "POST", boost::json::parse(R"({"org_uuid":"a","api_key":"b","name":"c"})"), RunMode::Server));
  EXPECT_EQ(self_hosted.body, R"({"success":false,"msg":"unsupported"})");
}

// The database's refusals of a write: a role that is not one of the organization's is named as
// such; a database that cannot be reached answers 503 on both endpoints, without its own text.
TEST(ManagedVariables, DatabaseRefusalsAndOutages) {
  REQUIRE_CONTROL_PLANE(plane);
  Org org = make_org(plane);
  Org owner = org;
  // The owner role gets the request past the permission check, so that the role named in the body
  // is what causes the refusal.
  owner.token = Console::instance().sign(Console::claims(org.uuid, {"owner"}));
  // A well-formed UUID with no row in cx_roles, so it passes the format check that "abc" fails.
  const std::string stray_role = testing::new_uuid();
  // Run with and without encryption, since both kinds of write must give the same answer.
  for (bool encrypt : {false, true}) {
    auto refused = post_variables(owner, {{"name", "r"}, {"org_uuid", org.uuid}, {"value", "v"},
                                          {"encrypt", encrypt}, {"permission", "ROLE_PRIVATE"},
                                          {"role_uuid", stray_role}});
    EXPECT_EQ(refused.status, 400u) << encrypt;
    EXPECT_EQ(refused.body, R"({"msg":"invalid role","success":"false"})") << encrypt;
  }

  // The relay stands between a second pool and the real database, so the connection can be cut
  // without stopping the server that other tests use.
  corvane::testing::TcpRelay relay(corvane::testing::TcpRelay::port_in(plane.url()));
  // The pool has to be opened while the relay still runs. If this fails, the test ends before the
  // control-plane pool is replaced, so nothing needs restoring.
  auto through = testing::run(postgres::pg_pool_from_url(relay.through(plane.url())));
  ASSERT_TRUE(through) << through.error();
  set_control_plane_pool(*through);
  // From here on the installed pool leads nowhere, and the requests below meet an outage rather
  // than a refusal by the database.
  relay.stop();
  const std::string unavailable =
      R"({"success":false,"msg":"variable store unavailable, try again later"})";
  for (bool encrypt : {false, true}) {
    auto lost = post_variables(owner, {{"name", "n"}, {"org_uuid", org.uuid}, {"value", "v"},
                                       {"encrypt", encrypt}, {"permission", "PUBLIC"}});
    EXPECT_EQ(lost.status, 503u) << encrypt;
    EXPECT_EQ(lost.body, unavailable) << encrypt;
  }
  auto fetched = call("POST", "/variable", {{"content-type", "application/json"}},
                      json::to_text(boost::json::object{
                          {"org_uuid", org.uuid}, {"api_key", org.key_without_role}, {"name", "n"}}));
  // The same status and body as for the writes, so a client can tell an outage from the "variable
  // not found" answer.
  EXPECT_EQ(fetched.status, 503u);
  EXPECT_EQ(fetched.body, unavailable);
  // The pool is shared by the whole process and ControlPlane installs it only once, so without
  // this line later tests would keep using the dead relay. The write that follows, like the plain
  // one refused with 503 above, now succeeds.
  set_control_plane_pool(plane.pool());
  EXPECT_EQ(post_variables(owner, {{"name", "n"}, {"org_uuid", org.uuid}, {"value", "v"},
                                   {"permission", "PUBLIC"}}).status,
            202u);
}

}  // namespace
}  // namespace corvane::managed_api
