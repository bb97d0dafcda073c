// The console JWT and role scopes: tokens signed by the test console pass, every other token is
// refused with the documented texts, and scopes come from real cx_roles rows.

#include <gtest/gtest.h>

#include "managed_api/console_jwt.hpp"
#include "support.hpp"

namespace corvane::managed_api {
namespace {

using testing::Console;
using testing::run;

// Runs the check to its end and folds both outcomes into one string, so a table row can hold
// either "ok" or the exact refusal text. The decoded claims are dropped here. The bundle is a
// pointer so that a test can pass a different one, or null.
std::string verdict(const http_server::HeaderList& headers,
                    const core::DecryptedConfig* bundle = &Console::instance().bundle) {
  auto claims = run(verify_jwt_header(headers, bundle));
  return claims ? "ok" : claims.error();
}

TEST(ConsoleJwt, AcceptsTheConsolesTokensAndRefusesEveryOther) {
  auto& console = Console::instance();
  const std::string org = testing::new_uuid();
  auto claims = Console::claims(org, {"owner"});
  // Works on a copy, so each row differs from the good token in a single claim and no row changes
  // the claims of the next.
  auto with = [&](std::string_view name, boost::json::value value) {
    auto copy = claims;
    copy[name] = std::move(value);
    return copy;
  };
  auto without = [&](std::string_view name) {
    auto copy = claims;
    copy.erase(name);
    return copy;
  };
  const std::string good = console.sign(claims);
  // Each row pairs a header list with the expected verdict. The time rows bracket a tolerance of
  // about a minute: an "exp" 59 seconds past still passes and 61 seconds past does not, while an
  // "nbf" 30 seconds ahead passes and 600 ahead does not. An "aud" that is a string or an array of
  // strings is refused, but the number 5 passes. Times are taken while the table is built, before
  // the loop verifies any token.
  const std::pair<http_server::HeaderList, std::string> cases[] = {
      {{{"corvane-jwt", good}}, "ok"},
      {{{"Corvane-JWT", good}}, "ok"},
      {{}, "token missing"},
      {{{"corvane-jwt", good + "\x80"}}, "failed to convert header to a str"},
      {{{"corvane-jwt", "Bearer " + good}}, "Unknown error"},
      {{{"corvane-jwt", "abc"}}, "Invalid token"},
      {{{"corvane-jwt", "abc.def"}}, "Invalid token"},
      {{{"corvane-jwt", "a.b.c"}}, "Unknown error"},
      {{{"corvane-jwt", console.sign(claims, "HS256", "another key")}}, "Unknown error"},
      {{{"corvane-jwt", console.sign(claims, "HS384")}}, "Unknown error"},
      {{{"corvane-jwt", console.sign(claims, "none")}}, "Unknown error"},
      {{{"corvane-jwt", console.sign(with("exp", Console::now() - 59))}}, "ok"},
      {{{"corvane-jwt", console.sign(with("exp", Console::now() - 61))}}, "Unknown error"},
      {{{"corvane-jwt", console.sign(without("exp"))}}, "Unknown error"},
      {{{"corvane-jwt", console.sign(with("exp", 1.5))}}, "Unknown error"},
      {{{"corvane-jwt", console.sign(with("exp", -1))}}, "Unknown error"},
      {{{"corvane-jwt", console.sign(with("aud", "console"))}}, "Unknown error"},
      {{{"corvane-jwt", console.sign(with("aud", boost::json::array{"a"}))}}, "Unknown error"},
      {{{"corvane-jwt", console.sign(with("aud", 5))}}, "ok"},
      {{{"corvane-jwt", console.sign(with("nbf", Console::now() + 600))}}, "Unknown error"},
      {{{"corvane-jwt", console.sign(with("nbf", Console::now() + 30))}}, "ok"},
      {{{"corvane-jwt", console.sign(with("nbf", Console::now() - 600))}}, "ok"},
      {{{"corvane-jwt", console.sign(with("name", "x"))}}, "ok"},
      {{{"corvane-jwt", console.sign(without("orgs"))}}, "Unknown error"},
  };
  for (const auto& [headers, expected] : cases) {
    // The row without headers has no element 0 to print, so the failure message uses a placeholder
    // for it.
    EXPECT_EQ(verdict(headers), expected)
        << (headers.empty() ? std::string("(no header)") : headers[0].value);
  }
  // Without a "jwt_secret" in the bundle, or without a bundle, nothing passes.
  core::DecryptedConfig no_secret;
  // The bundle is readable and has a key, just not the one looked up, and the token is the one
  // accepted above. The refusal therefore comes from the lookup of the secret.
  no_secret.value = boost::json::object{{"mvkey", console.mvkey}};
  EXPECT_EQ(verdict({{"corvane-jwt", good}}, &no_secret), "Unknown error");
  core::DecryptedConfig empty_secret;
  empty_secret.value = boost::json::object{{"jwt_secret", ""}};
  EXPECT_EQ(verdict({{"corvane-jwt", console.sign(claims, "HS256", "")}}, &empty_secret),
            "Unknown error");
  EXPECT_EQ(verdict({{"corvane-jwt", good}}, nullptr), "Unknown error");
}

// The token's organizations are UUIDs: a request names one in any text form, a name that is no
// UUID grants nothing, and two spellings of one UUID grant the roles of both.
TEST(ConsoleJwt, GrantedOrganizationsAreComparedAsUuids) {
  auto& console = Console::instance();
  const std::string org = testing::new_uuid();
  std::string upper = org;
  // The cast to unsigned char matters because toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto claims = Console::claims(org, {"owner"});
  // As text this key differs from the first one, so the JSON object keeps both and merging them is
  // left to the decoder.
  claims["orgs"].as_object()["{" + upper + "}"] = boost::json::object{{"roles", {"r2"}}};
  claims["orgs"].as_object()["acme"] = boost::json::object{{"roles", {"owner"}}};
  auto decoded = decode_console_jwt(console.sign(claims), &console.bundle, Console::now());
  ASSERT_TRUE(decoded) << decoded.error();
  // Three keys went in: the two spellings collapse into one entry and "acme" is dropped, although
  // it lists the owner role.
  EXPECT_EQ(decoded->orgs.size(), 1u);
  std::string simple = org;
  std::erase(simple, '-');
  for (const std::string& named : {org, upper, simple, "urn:uuid:" + org}) {
    auto granted = granted_organization(*decoded, named);
    ASSERT_TRUE(granted) << named;
    // Whatever form was asked for, the answer carries the lower-case hyphenated text. The roles
    // are joined in key order: "owner" from the first spelling, "r2" from the second.
    EXPECT_EQ(granted->text, org);
    EXPECT_EQ(granted->grant->roles, (std::vector<std::string>{"owner", "r2"}));
  }
  // The first name is a key of the token itself but no UUID; the last call below asks for a
  // well-formed UUID that the token does not list.
  EXPECT_FALSE(granted_organization(*decoded, "acme"));
  EXPECT_FALSE(granted_organization(*decoded, ""));
  EXPECT_FALSE(granted_organization(*decoded, testing::new_uuid()));
}

TEST(ConsoleJwt, RoleScopesFromTheRolesTable) {
  REQUIRE_CONTROL_PLANE(plane);
  const std::string org = testing::new_uuid();
  const std::string writer = testing::new_uuid();
  const std::string reader_text = testing::new_uuid();
  const std::string bad_text = testing::new_uuid();
  const std::string missing = testing::new_uuid();
  const std::string elsewhere = testing::new_uuid();
  // Covers the shapes the scopes column can take: a JSON array for `writer`, a JSON string whose
  // text is an array for `reader_text`, and a string that does not parse for `bad_text`. $4 is
  // shared, so these three belong to `org`, while `elsewhere` gets a random organization.
  // `missing` is deliberately not inserted.
  plane.query("INSERT INTO cx_roles (uuid, organization_uuid, scopes) VALUES "
              "($1::uuid, $4::uuid, '[\"variable:write\"]'), "
              "($2::uuid, $4::uuid, to_jsonb('[\"cache:read\"]'::text)), "
              "($3::uuid, $4::uuid, to_jsonb('[\"cache:read\"] x'::text)), "
              "($5::uuid, $6::uuid, '[\"variable:write\"]')",
              {boost::json::value(writer), boost::json::value(reader_text),
               boost::json::value(bad_text), boost::json::value(org), boost::json::value(elsewhere),
               boost::json::value(testing::new_uuid())});
  // Takes the whole path from a signed token to the decision. The token grants its roles in `org`,
  // while `org_asked` may name another organization or another spelling.
  auto decide = [&](boost::json::array roles, std::string org_asked, std::string scope,
                    std::optional<std::string> assign = std::nullopt) -> std::string {
    auto claims = decode_console_jwt(
        Console::instance().sign(Console::claims(org, std::move(roles))),
        &Console::instance().bundle, Console::now());
    EXPECT_TRUE(claims.has_value());
    auto decision = run(require_role_scope(*claims, org_asked, scope, assign));
    // Two layers come back: an error with its text, or a plain yes or no. "refused" is thus a
    // regular answer, not a failure.
    if (!decision) return decision.error().text;
    return *decision ? "granted" : "refused";
  };
  // The owner needs no cx_roles row, and the role to assign is not checked as a UUID either.
  EXPECT_EQ(decide({"owner"}, org, "trace:start", "any-role"), "granted");
  EXPECT_EQ(decide({writer}, org, "variable:write"), "granted");
  // The organization is compared as a UUID, whatever its form.
  std::string upper = org;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(decide({writer}, "{" + upper + "}", "variable:write"), "granted");
  // A role of another organization grants nothing here, whatever its scopes.
  EXPECT_EQ(decide({elsewhere}, org, "variable:write"),
            "Failed to validate roles: No data returned for role " + elsewhere);
  EXPECT_EQ(decide({writer}, org, "trace:start"), "refused");
  EXPECT_EQ(decide({writer}, testing::new_uuid(), "variable:write"), "refused");
  EXPECT_EQ(decide({reader_text}, org, "cache:read"), "granted");
  // Scopes that cannot be parsed count as no scopes; the request is refused without an error.
  EXPECT_EQ(decide({bad_text}, org, "cache:read"), "refused");
  EXPECT_EQ(decide({writer}, org, "variable:write", missing),
            "user has no permission to assign this role");
  // Holding the role to be assigned does not make up for a missing scope.
  EXPECT_EQ(decide({writer}, org, "trace:start", writer), "refused");
  // One role that is found is enough to silence the error for the other; its scopes then decide.
  // Only when no role is found, as in the next case, are the messages joined with "; " in the
  // token's order.
  EXPECT_EQ(decide({missing, writer}, org, "cache:read"), "refused");
  const std::string other = testing::new_uuid();
  EXPECT_EQ(decide({missing, other}, org, "cache:read"),
            "Failed to validate roles: No data returned for role " + missing +
                "; No data returned for role " + other);
  auto not_uuid = decide({"not-a-uuid"}, org, "cache:read");
  EXPECT_TRUE(not_uuid.starts_with("Failed to validate roles: Failed to query role not-a-uuid: "))
      << not_uuid;

  // Without the control-plane pool even an owner is not granted; an empty `orgs` is refused
  // before the pool is looked at.
  auto pool = control_plane_pool();
  // The pool is shared by the process, so the saved value is put back at the end for the tests
  // that follow.
  set_control_plane_pool(std::nullopt);
  EXPECT_EQ(decide({"owner"}, org, "variable:write"), "db pool unavailable");
  Claims nobody;
  auto refused = run(require_role_scope(nobody, org, "variable:write", std::nullopt));
  ASSERT_TRUE(refused.has_value());
  // A plain refusal with the pool still unset, where the owner above got the pool error.
  EXPECT_FALSE(*refused);
  set_control_plane_pool(pool);
}

}  // namespace
}  // namespace corvane::managed_api
