// The trace endpoints of a running managed node when the control plane answers but refuses the
// statement that reads a role's scopes: the caller is told the node's text with 500, never the
// database's words (which name the node's role and its tables); the log has them.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "core/json_write.hpp"
#include "core/uuid.hpp"
#include "managed_node.hpp"

namespace corvane::managed_mode {
namespace {

namespace bj = boost::json;
using corvane::testing::Process;
using testing::eventually;
using testing::hs256;
using testing::LogStore;
using testing::ManagedNode;
using testing::ManagedPortLock;
using testing::now_seconds;

TEST_F(ManagedNode, ATraceWhoseScopesTheDatabaseRefusesIsToldWithoutTheDatabasesWords) {
  control_plane();
  const std::string config = deploy(R"({"name":"traced","interfaces":{"t":{"actions":[]}}})");
  const std::string tracer = to_string(new_uuid_v4());
  query("INSERT INTO " + role +
            ".cx_roles (uuid, organization_uuid, scopes) VALUES ($1::uuid, $2::uuid, "
            "'[\"trace:start\"]')",
        {bj::value(tracer), bj::value(org)});

  LogStore store;
  ManagedPortLock port_lock;
  Process node({}, dir.path(), environment(bundle(true), store), in_dir());
  ASSERT_TRUE(eventually(
      [&] {
        return corvane::testing::http_request(8081, "POST", "/" + org + "/production/echo", "{}")
                   .status == 200;
      },
      std::chrono::seconds(30)))
      << node.out() << node.err();

  // A console user whose only role in the organization is the one of the table.
  const std::string headers =
      "application/json\r\ncorvane-jwt: " +
      hs256({{"exp", now_seconds() + 600},
             {"email", "dev@example.com"},
             {"uuid", to_string(new_uuid_v4())},
             {"orgs", bj::object{{org, bj::object{{"roles", {tracer}}}}}}},
            jwt_secret);
  const std::string body = json::to_text(bj::object{{"org_uuid", org}, {"config_uuid", config}});
  const auto ask = [&](const std::string& target) {
    return corvane::testing::http_request(8081, "POST", target, body, headers);
  };
  EXPECT_EQ(ask("/trace").status, 202);

  sql("ALTER TABLE " + role + ".cx_roles RENAME TO cx_roles_away");
  for (const char* target : {"/trace", "/traces"}) {
    SCOPED_TRACE(target);
    const auto answer = ask(target);
    EXPECT_EQ(answer.status, 500) << answer.body;
    EXPECT_EQ(answer.body, R"({"success":false,"msg":"configuration lookup failed"})");
  }
  sql("ALTER TABLE " + role + ".cx_roles_away RENAME TO cx_roles");
  EXPECT_EQ(ask("/traces").status, 200);

  node.signal(SIGTERM);
  EXPECT_EQ(node.wait(std::chrono::seconds(30)), 0) << node.out() << node.err();
  // The database's own words are the operator's.
  const std::string log = node.out() + node.err();
  EXPECT_NE(log.find("\"configuration lookup failed\""), std::string::npos) << log.substr(0, 4000);
  EXPECT_NE(log.find("cx_roles"), std::string::npos) << log.substr(0, 4000);
}

}  // namespace
}  // namespace corvane::managed_mode
