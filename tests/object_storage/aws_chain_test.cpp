/*
 * Checks how AWS credentials, region and endpoint are found, using variable maps, temporary files
 * and loopback servers in place of a real account. Settings are first loaded into a set of
 * sources, and the lookups then work on that set. The servers play STS, a container's credential
 * endpoint and the instance metadata service, and they answer with an error when a request lacks
 * what they expect, so a wrong request surfaces as a failed lookup. Each source hands out its own
 * key id, which tells the tests where the credentials came from. Where an S3 peer is available,
 * one test also signs a real upload with them.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/base64.hpp"
#include "object_storage/aws_credentials.hpp"
#include "object_storage/s3_action.hpp"
#include "support.hpp"
#include "support/loopback_server.hpp"

namespace {

using namespace corvane;
using namespace corvane::object_storage;
using namespace corvane::object_storage::testing;
using corvane::testing::Connection;
using corvane::testing::FakeServer;
using corvane::testing::SeenRequest;

// Runs both steps of a lookup, loading the sources and then resolving credentials from them. The
// map stands in for the process environment. Instance metadata counts as disabled unless the map
// says otherwise, so a lookup that finds nothing fails instead of asking the network.
std::expected<sigv4::Credentials, std::string> chain(std::map<std::string, std::string> vars) {
  auto sources = run(load_aws_sources(env_of(std::move(vars))));
  return run(default_aws_credentials(sources));
}

// The action names both wrapper elements: AssumeRole gives AssumeRoleResponse around
// AssumeRoleResult. Only the key id varies otherwise, so a test can tell which call was answered.
std::string sts_answer(std::string_view action, std::string_view id) {
  return "<" + std::string(action) + "Response xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\"><" +
         std::string(action) + "Result><Credentials><AccessKeyId>" + std::string(id) +
         "</AccessKeyId><SecretAccessKey>sts-secret</SecretAccessKey><SessionToken>sts-token"
         "</SessionToken><Expiration>2030-01-01T00:00:00Z</Expiration></Credentials></" +
         std::string(action) + "Result></" + std::string(action) + "Response>";
}

// Both calls fill the same map, so the second adds to the profiles of the first. The flag selects
// the config file's rules, where a section is written with the word profile before its name.
TEST(AwsProfiles, ConfigAndCredentialsFilesMergeByProfile) {
  std::map<std::string, AwsProfile> profiles;
  // The sso-session and services sections must not become profiles, and indented lines belong to
  // the setting above them. The carriage return after the dev header must not end up in the name.
  parse_aws_profile_text(
      "# comment\n[default]\nregion = eu-west-1\n\n[profile dev]\r\nregion=us-east-2 # inline\n"
      "s3 =\n  addressing_style = path\nrole_arn = arn:aws:iam::1:role/r\n[sso-session x]\n"
      "sso_region = nowhere\n[services s]\ns3 =\n  endpoint_url = http://x\n",
      true, profiles);
  // Key names are lowered on reading. The hash in se#cret is part of the value, whereas the one
  // after us-east-2 follows a space and starts a comment.
  parse_aws_profile_text(
      "[dev]\nAWS_Access_Key_ID = AKID\naws_secret_access_key = se#cret\n[profile odd]\nx = 1\n",
      false, profiles);
  // These are default, dev and the oddly named one from the credentials file.
  ASSERT_EQ(profiles.size(), 3u);
  EXPECT_EQ(profiles["default"], (AwsProfile{{"region", "eu-west-1"}}));
  EXPECT_EQ(profiles["dev"], (AwsProfile{{"aws_access_key_id", "AKID"},
                                         {"aws_secret_access_key", "se#cret"},
                                         {"region", "us-east-2"},
                                         {"role_arn", "arn:aws:iam::1:role/r"},
                                         {"s3", ""}}));
  // The credentials file names its sections without "profile ".
  EXPECT_EQ(profiles["profile odd"], (AwsProfile{{"x", "1"}}));
}

TEST(AwsChain, EnvironmentThenProfileFilesThenCredentialProcess) {
  auto env = chain({{"AWS_ACCESS_KEY_ID", "ENVKEY"}, {"AWS_SECRET_ACCESS_KEY", "env-secret"},
                    {"AWS_SESSION_TOKEN", "env-token"}});
  ASSERT_TRUE(env) << env.error();
  EXPECT_EQ(env->access_key_id, "ENVKEY");
  EXPECT_EQ(env->session_token, "env-token");

  TempDir dir;
  // The files profile has a complete key pair here, so the next lookup can show which file wins
  // for each setting.
  const auto config = dir.file("config",
                               "[profile proc]\ncredential_process = printf "
                               "'{\"Version\":1,\"AccessKeyId\":\"PROC\",\"SecretAccessKey\":\"s\"}'\n"
                               "[profile files]\naws_access_key_id = FROMCONFIG\n"
                               "aws_secret_access_key = c\n");
  const auto credentials = dir.file("credentials", "[files]\naws_access_key_id = FROMCREDS\n");
  // Files are merged setting by setting: the key id comes from the credentials file, while the
  // secret, missing there, is still taken from the config file.
  auto files = chain({{"AWS_CONFIG_FILE", config}, {"AWS_SHARED_CREDENTIALS_FILE", credentials},
                      {"AWS_PROFILE", "files"}});
  ASSERT_TRUE(files) << files.error();
  EXPECT_EQ(files->access_key_id, "FROMCREDS");
  EXPECT_EQ(files->secret_access_key, "c");
  EXPECT_FALSE(files->session_token);

  // This profile has no key pair, so its command is run and the JSON it prints is read as the
  // credentials.
  auto process = chain({{"AWS_CONFIG_FILE", config}, {"AWS_PROFILE", "proc"}});
  ASSERT_TRUE(process) << process.error();
  EXPECT_EQ(process->access_key_id, "PROC");

  // Nothing anywhere: the failure names every source tried, never a secret.
  auto none = chain({});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(),
            "no AWS credentials found: environment: no AWS_ACCESS_KEY_ID and "
            "AWS_SECRET_ACCESS_KEY; instance metadata: disabled by AWS_EC2_METADATA_DISABLED");
}

TEST(AwsChain, WebIdentityAndAssumedRolesGoThroughSts) {
  FakeServer sts([](const SeenRequest& r, Connection& c) {
    if (r.body.find("Action=AssumeRoleWithWebIdentity") != std::string::npos) {
      c.reply(200, sts_answer("AssumeRoleWithWebIdentity", "WEBID"));
    } else if (r.body.find("Action=AssumeRole&") != std::string::npos) {
      c.reply(200, sts_answer("AssumeRole", "ASSUMED"));
    } else {
      c.reply(403, "<ErrorResponse><Error><Code>AccessDenied</Code><Message>no</Message>"
                   "</Error></ErrorResponse>");
    }
  });
  TempDir dir;
  // The file ends in a newline that must not be sent: the expected body below ends right after the
  // token.
  const auto token = dir.file("token", "the-jwt\n");
  auto web = chain({{"AWS_WEB_IDENTITY_TOKEN_FILE", token},
                    {"AWS_ROLE_ARN", "arn:aws:iam::123:role/web"},
                    {"AWS_ROLE_SESSION_NAME", "s1"},
                    {"AWS_ENDPOINT_URL_STS", sts.url()}});
  ASSERT_TRUE(web) << web.error();
  EXPECT_EQ(web->access_key_id, "WEBID");
  EXPECT_EQ(web->session_token, "sts-token");
  auto seen = sts.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body,
            "Action=AssumeRoleWithWebIdentity&Version=2011-06-15&RoleArn=arn%3Aaws%3Aiam%3A%3A123"
            "%3Arole%2Fweb&RoleSessionName=s1&WebIdentityToken=the-jwt");
  // The web identity call carries no signature, since the token is the proof and there is no key
  // pair yet to sign with.
  EXPECT_EQ(seen[0].get("authorization"), "");

  // A profile's role assumed with the key pair of its source profile: a signed STS call.
  const auto config = dir.file(
      "config", "[profile base]\naws_access_key_id = BASE\naws_secret_access_key = b\n"
                "[profile role]\nrole_arn = arn:aws:iam::123:role/r\nsource_profile = base\n"
                "external_id = ext\nregion = eu-west-3\n"
                "[profile loop]\nrole_arn = arn:x\nsource_profile = loop2\n"
                "[profile loop2]\nrole_arn = arn:y\nsource_profile = loop\n");
  // The general endpoint variable redirects STS too, as the service's own variable did above.
  auto assumed = chain({{"AWS_CONFIG_FILE", config}, {"AWS_PROFILE", "role"},
                        {"AWS_ENDPOINT_URL", sts.url()}});
  ASSERT_TRUE(assumed) << assumed.error();
  EXPECT_EQ(assumed->access_key_id, "ASSUMED");
  seen = sts.requests();
  // The server keeps every request it has seen, so the new one is at index 1, after the web
  // identity call.
  ASSERT_EQ(seen.size(), 2u);
  // The source profile's key signs the call, but the region in the signature's scope comes from
  // the profile that names the role.
  EXPECT_TRUE(seen[1].get("authorization")
                  .starts_with("AWS4-HMAC-SHA256 Credential=BASE/"))
      << seen[1].get("authorization");
  EXPECT_NE(seen[1].get("authorization").find("/eu-west-3/sts/aws4_request"), std::string::npos);
  EXPECT_NE(seen[1].body.find("&ExternalId=ext"), std::string::npos);

  // The two profiles name each other as source. The lookup has to give up with an error rather
  // than follow them forever.
  auto looped = chain({{"AWS_CONFIG_FILE", config}, {"AWS_PROFILE", "loop"}});
  ASSERT_FALSE(looped);
  EXPECT_NE(looped.error().find("source_profile chain is too long"), std::string::npos);
}

TEST(AwsChain, ContainerEndpointWithItsAuthorizationToken) {
  FakeServer agent([](const SeenRequest& r, Connection& c) {
    // The header must equal the token exactly, with no scheme in front and without the newline
    // that ends the token file.
    if (r.get("authorization") != "agent-token") return c.reply(401, "");
    // The upload at the end is signed with this pair, so the S3 peer has to accept it.
    c.reply(200, R"({"AccessKeyId":"S3RVER","SecretAccessKey":"S3RVER","Token":"ct",)"
                 R"("Expiration":"2030-01-01T00:00:00Z"})");
  });
  TempDir dir;
  const auto token_file = dir.file("token", "agent-token\n");
  auto creds = chain({{"AWS_CONTAINER_CREDENTIALS_FULL_URI", agent.url("/v2/credentials")},
                      {"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", token_file}});
  ASSERT_TRUE(creds) << creds.error();
  EXPECT_EQ(creds->access_key_id, "S3RVER");
  EXPECT_EQ(creds->session_token, "ct");
  EXPECT_EQ(agent.requests().at(0).target, "/v2/credentials");

  // Plain HTTP to another machine is refused before any request.
  auto remote = chain({{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://10.0.0.1/creds"}});
  ASSERT_FALSE(remote);
  EXPECT_NE(remote.error().find("AWS_CONTAINER_CREDENTIALS_FULL_URI must be https"),
            std::string::npos);

  // The container's credentials sign a real upload.
  auto peer = s3_peer();
  // Without a peer the test ends here, and the checks above still count.
  if (!peer) return;
  config::Aws aws;
  aws.credential = "main";
  // The content is configured as base64 and stored decoded, so the object read back is the plain
  // text.
  aws.upload_object = config::AwsUploadObject{base64::encode("via container"), peer->bucket,
                                              "chain/container.txt", std::nullopt};
  auto global = std::make_shared<config::GlobalConfig>();
  global->aws_credentials.emplace();
  // The named credential is left empty, which makes the upload fall back to the default lookup.
  global->aws_credentials->emplace("main", config::AwsCredential{});
  StorageOptions options;
  // This time the token is given directly in a variable instead of through a file. The endpoint
  // variable sends the upload to the peer.
  options.env = env_of({{"AWS_CONTAINER_CREDENTIALS_FULL_URI", agent.url("/v2/credentials")},
                        {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "agent-token"},
                        {"AWS_REGION", "eu-north-1"},
                        {"AWS_ENDPOINT_URL", peer->endpoint}});
  auto result = run(execute_aws_action(aws, global, options));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(http_get(peer->object_url("chain/container.txt")).body, "via container");
}

// The server enforces the order of the protocol: a PUT obtains a session token, and the reads that
// follow must carry it or get 401.
TEST(AwsChain, InstanceMetadataSpeaksImdsV2) {
  FakeServer imds([](const SeenRequest& r, Connection& c) {
    if (r.method == "PUT" && r.target == "/latest/api/token") {
      // The requested lifetime is 21600 seconds, or six hours.
      if (r.get("x-aws-ec2-metadata-token-ttl-seconds") != "21600") return c.reply(400, "");
      return c.reply(200, "session-token");
    }
    if (r.get("x-aws-ec2-metadata-token") != "session-token") return c.reply(401, "");
    // The role name comes with a newline. Unless it is trimmed, the next path would not match and
    // would end in the 404 below.
    if (r.target == "/latest/meta-data/iam/security-credentials/") return c.reply(200, "node-role\n");
    if (r.target == "/latest/meta-data/iam/security-credentials/node-role") {
      return c.reply(200, R"({"Code":"Success","AccessKeyId":"IMDS","SecretAccessKey":"i",)"
                          R"("Token":"it"})");
    }
    if (r.target == "/latest/meta-data/placement/region") return c.reply(200, "ap-south-1");
    c.reply(404, "");
  });
  // Metadata has to be switched on explicitly here. The endpoint ends in a slash, which must not
  // be doubled when the paths are appended, as the server compares them exactly.
  const std::map<std::string, std::string> vars = {
      {"AWS_EC2_METADATA_DISABLED", "false"},
      {"AWS_EC2_METADATA_SERVICE_ENDPOINT", imds.url("/")}};
  auto creds = chain(vars);
  ASSERT_TRUE(creds) << creds.error();
  EXPECT_EQ(creds->access_key_id, "IMDS");
  EXPECT_EQ(creds->session_token, "it");
  auto sources = run(load_aws_sources(env_of(vars)));
  // No variable or profile sets a region, so it is asked of the metadata service.
  EXPECT_EQ(run(default_aws_region(sources)), "ap-south-1");
  // The same endpoint without the switch: the server is still up, yet no region is found because
  // metadata is disabled.
  auto disabled = env_of({{"AWS_EC2_METADATA_SERVICE_ENDPOINT", imds.url("/")}});
  EXPECT_EQ(run(default_aws_region(run(load_aws_sources(disabled)))), std::nullopt);
}

// The service's own variable beats the general one, which beats the profile's setting. The ignore
// switch drops configured endpoints altogether, and its value is accepted in capitals.
TEST(AwsChain, EndpointOverridesInTheirOrder) {
  TempDir dir;
  const auto config = dir.file("config", "[default]\nendpoint_url = http://profile\n");
  const struct {
    std::map<std::string, std::string> vars;
    std::optional<std::string> endpoint;
  } cases[] = {
      {{}, std::nullopt},
      {{{"AWS_CONFIG_FILE", config}}, "http://profile"},
      {{{"AWS_CONFIG_FILE", config}, {"AWS_ENDPOINT_URL", "http://all"}}, "http://all"},
      {{{"AWS_ENDPOINT_URL", "http://all"}, {"AWS_ENDPOINT_URL_S3", "http://s3"}}, "http://s3"},
      {{{"AWS_ENDPOINT_URL_S3", "http://s3"}, {"AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", "TRUE"}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto sources = run(load_aws_sources(env_of(c.vars)));
    // The service name picks the specific variable, here the one ending in S3.
    EXPECT_EQ(aws_endpoint_override(sources, "S3"), c.endpoint);
  }
}

}  // namespace
