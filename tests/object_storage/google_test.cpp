#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include <boost/json.hpp>

#include "core/base64.hpp"
#include "object_storage/google_action.hpp"
#include "object_storage/google_storage.hpp"
#include "google_fake.hpp"
#include "support.hpp"

namespace {

using namespace corvane;
using namespace corvane::object_storage;
using namespace corvane::object_storage::testing;
namespace bj = boost::json;

// Options whose Google endpoints are the fake's.
StorageOptions fake_options(const FakeGoogle& fake, std::map<std::string, std::string> more = {}) {
  StorageOptions o;
  more.emplace("CORVANE__GOOGLE_TOKEN_URL", fake.token_url());
  more.emplace("CORVANE__GOOGLE_STORAGE_URL", fake.url(""));
  more.emplace("CORVANE__GOOGLE_STS_URL", fake.url("/sts"));
  o.env = env_of(std::move(more));
  return o;
}

std::shared_ptr<const config::GlobalConfig> global_with(const bj::object& document) {
  auto global = std::make_shared<config::GlobalConfig>();
  config::GoogleCredential credential;
  credential.json = bj::serialize(document);
  global->google_credentials.emplace();
  global->google_credentials->emplace("gcs", std::move(credential));
  return global;
}

std::expected<bj::value, std::string> act(const config::Google& google, const bj::object& document,
                                          const StorageOptions& options) {
  return run(execute_google_action(google, global_with(document), options));
}

config::Google with_credential() {
  config::Google g;
  g.credential = "gcs";
  return g;
}

TEST(GoogleKey, DocumentsParseStrictlyAndPrintRedacted) {
  FakeGoogle fake;
  auto doc = fake.key_document();
  doc["client_secret"] = "very-secret";
  doc["refresh_token"] = "refresh-me";
  const std::string text = bj::serialize(doc);
  auto key = parse_service_account_key(text + " \n\t\r\n");
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(key->client_email, kFakeEmail);
  const std::string shown = printable(*key);
  EXPECT_EQ(shown.find("PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(shown.find("very-secret"), std::string::npos);
  EXPECT_EQ(shown.find("refresh-me"), std::string::npos);
  EXPECT_NE(shown.find("private_key: <redacted>"), std::string::npos);
  std::ostringstream streamed;
  streamed << *key;
  EXPECT_EQ(streamed.str(), shown);

  config::GoogleCredential credential;
  credential.json = text;
  credential.private_key = test_key().private_pem;
  credential.client_email = kFakeEmail;
  EXPECT_EQ(config::printable(credential),
            std::string("GoogleCredential { json: <redacted>, client_email: ") + kFakeEmail +
                ", private_key: <redacted> }");

  const struct {
    std::string text;
    std::string error;
  } bad[] = {
      {text + "x", "json error: "},
      {"[1]", "json error: invalid type: expected a credential object"},
      {R"({"client_email":"a"})", "json error: missing field `type`"},
      {R"({"type":"service_account","private_key":5})",
       "json error: invalid type for `private_key`: expected a string"},
      {R"({"type":"service_account","delegates":"x"})",
       "json error: invalid type for `delegates`: expected a list"},
  };
  for (const auto& b : bad) {
    auto parsed = parse_service_account_key(b.text);
    ASSERT_FALSE(parsed) << b.text;
    EXPECT_TRUE(parsed.error().starts_with(b.error)) << parsed.error();
    EXPECT_EQ(parsed.error().find("PRIVATE KEY"), std::string::npos);
  }
}

TEST(GoogleKey, JsonWinsOverFileAndFilesAreRefusedWhenManaged) {
  FakeGoogle fake;
  TempDir dir;
  const auto path = dir.file("key.json", bj::serialize(fake.key_document()));
  StorageOptions options;
  options.env = env_of({});
  config::GoogleCredential both;
  both.json = R"({"type":"authorized_user"})";
  both.file = "/nonexistent/key.json";
  EXPECT_EQ(run(load_google_credential(both, options))->type, "authorized_user");
  config::GoogleCredential file;
  file.file = path;
  EXPECT_EQ(run(load_google_credential(file, options))->client_email, kFakeEmail);
  file.file = dir.path.string() + "/missing.json";
  EXPECT_EQ(run(load_google_credential(file, options)).error(),
            "GOOGLE_APPLICATION_CREDENTIALS or default credentials is required: No such file or "
            "directory (os error 2)");
  EXPECT_EQ(run(load_google_credential(config::GoogleCredential{}, options)).error(),
            "file or json should be defined for authentication");
  // A run kept from the node's identity, by its run mode or the egress policy, reads no file.
  file.file = path;
  for (const bool managed : {true, false}) {
    options.managed = managed;
    std::optional<ManagedEgress> egress;
    if (!managed) egress.emplace();
    EXPECT_EQ(run(load_google_credential(file, options)).error(),
              "google credential `file` is a file of the node, and a run on this node never uses "
              "the node's own credentials (its environment, files or the instance's metadata): "
              "give the key document as `json`")
        << managed;
  }
}

TEST(GoogleAction, RefusalsComeInTheirOrder) {
  FakeGoogle fake;
  const auto options = fake_options(fake);
  config::Google unnamed;
  EXPECT_EQ(run(execute_google_action(unnamed, nullptr, options)).error(),
            "google action: credential name not found");
  const auto g = with_credential();
  EXPECT_EQ(run(execute_google_action(g, nullptr, options)).error(),
            "google action: unable to get global credentials");
  EXPECT_EQ(run(execute_google_action(g, std::make_shared<config::GlobalConfig>(), options)).error(),
            "google action: unable to get global credentials");
  auto other = g;
  other.credential = "GCS";  // names match exactly
  EXPECT_EQ(run(execute_google_action(other, global_with(fake.key_document()), options)).error(),
            "google action: unable to find credential");
  EXPECT_EQ(act(g, fake.key_document(), options).error(), "google action: unknown configuration");
  auto broken = fake.key_document();
  broken.erase("type");
  EXPECT_EQ(act(g, broken, options).error(), "json error: missing field `type`");
  EXPECT_TRUE(fake.requests().empty());
}

TEST(GoogleAction, SignedUploadUrlVerifiesAndExpiresAfterTenMinutes) {
  FakeGoogle fake;
  const auto options = fake_options(fake);
  auto g = with_credential();
  g.get_signed_upload_url = config::GoogleGetSignedUploadUrl{"media", "dir/a b.txt"};
  // With every other operation as well: only the URL, no upload and no token.
  g.upload_object = config::GoogleUploadObject{base64::encode("x"), "media", "other"};
  g.create_token = config::CreateToken{};
  auto result = act(g, fake.key_document(), options);
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(result->as_object().size(), 1u);
  const std::string url(result->at("signed_upload_url").as_string());
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_TRUE(url.starts_with(fake.url("/media/dir/a%20b.txt?X-Goog-Algorithm=GOOG4-RSA-SHA256"
                                       "&X-Goog-Credential=uploader%40corvane-test.iam."
                                       "gserviceaccount.com%2F")))
      << url;
  EXPECT_NE(url.find("%2Fauto%2Fstorage%2Fgoog4_request&X-Goog-Date="), std::string::npos);
  EXPECT_NE(url.find("&X-Goog-Expires=600&X-Goog-SignedHeaders=host&X-Goog-Signature="),
            std::string::npos);

  auto put = [&](std::int64_t offset) {
    fake.clock_offset = offset;
    http_client::FetchRequest r;
    r.method = "PUT";
    r.url = url;
    r.body = "signed bytes";
    return http(r).status;
  };
  EXPECT_EQ(put(590), 200);
  EXPECT_EQ(fake.stored().at("media/dir/a%20b.txt"), "signed bytes");
  EXPECT_EQ(put(605), 400);  // past the 600 seconds
  http_client::FetchRequest get;
  get.method = "GET";
  get.url = url;
  EXPECT_EQ(http(get).status, 404);  // signed for PUT only
}

TEST(GoogleAction, SignedUrlNeedsTheSignerAndItsKey) {
  FakeGoogle fake;
  const auto options = fake_options(fake);
  auto g = with_credential();
  g.get_signed_upload_url = config::GoogleGetSignedUploadUrl{"media", "k"};
  auto no_key = fake.key_document();
  no_key.erase("private_key");
  auto empty_key = fake.key_document();
  empty_key["private_key"] = "";
  auto no_email = fake.key_document();
  no_email.erase("client_email");
  no_email.erase("private_key");
  auto bad_key = fake.key_document();
  bad_key["private_key"] = "-----BEGIN PRIVATE KEY-----\nnot a key\n-----END PRIVATE KEY-----\n";
  const struct {
    bj::object document;
    std::string error;
  } cases[] = {
      {no_key, "invalid option No default sign_by is found"},
      {empty_key, "invalid option No keys present"},
      {no_email, "invalid option No default google_access_id is found"},
      {bad_key, "cert error by: the private key is not an RSA private key in PEM form"},
  };
  for (const auto& c : cases) EXPECT_EQ(act(g, c.document, options).error(), c.error);
}

TEST(GoogleAction, UploadReturnsTheMetadataInItsOrder) {
  FakeGoogle fake;
  const auto options = fake_options(fake);
  auto g = with_credential();
  g.upload_object = config::GoogleUploadObject{base64::encode("hello gcs"), "media", "a/b c.txt"};
  auto result = act(g, fake.key_document(), options);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(fake.stored().at("media/a/b c.txt"), "hello gcs");
  const auto& meta = result->at("upload_object").as_object();
  std::vector<std::string> names;
  for (const auto& [name, _] : meta) names.emplace_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "selfLink", "metageneration", "contentType", "size", "timeCreated",
                       "crc32c", "md5Hash", "etag", "updated", "storageClass",
                       "timeStorageClassUpdated", "metadata", "name", "id", "bucket",
                       "generation", "owner"}));
  EXPECT_EQ(meta.at("size"), 9);
  EXPECT_EQ(meta.at("generation"), 1700000000000000);
  EXPECT_EQ(bj::serialize(meta.at("owner")), R"({"entity":"user-x","entityId":"id-1"})");

  // An empty object, then the service's refusals.
  g.upload_object->base64_bytes = "";
  auto empty = act(g, fake.key_document(), options);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_FALSE(empty->at("upload_object").as_object().contains("size"));
  const struct {
    std::string bucket;
    std::string base64;
    std::string error;
  } failures[] = {
      {"media", "aGk", "Invalid padding"},
      {"denied", "aGk=", "caller does not have storage.objects.create access"},
      {"broken", "aGk=", "Request failed: HTTP status 502 detail=bad gateway"},
  };
  for (const auto& f : failures) {
    g.upload_object = config::GoogleUploadObject{f.base64, f.bucket, "k"};
    EXPECT_EQ(act(g, fake.key_document(), options).error(), f.error);
  }
  // A key the token endpoint refuses.
  auto stranger = fake.key_document();
  stranger["client_email"] = "stranger@corvane-test.iam.gserviceaccount.com";
  g.upload_object = config::GoogleUploadObject{"aGk=", "media", "k"};
  EXPECT_EQ(act(g, stranger, options).error(),
            "token source failed: Unexpected token response: status=400, error=invalid_grant, "
            "description=Invalid issuer or lifetime");
}

TEST(GoogleAction, MetadataKeepsOnlyPresentMembersInTheFixedOrder) {
  const auto resource = bj::parse(R"({
      "customTime":"2024-01-01T00:00:00Z","name":"n","generation":"0","size":"12",
      "contentEncoding":"gzip","etag":"","eventBasedHold":false,"temporaryHold":null,
      "acl":[{"role":"OWNER","entity":"user-a","generation":"3","projectTeam":{"team":"owners",
              "projectNumber":"42"},"extra":1}],
      "customerEncryption":{"keySha256":"k","encryptionAlgorithm":"AES256"},"unknown":1})");
  EXPECT_EQ(bj::serialize(object_metadata(resource.as_object())),
            R"({"contentEncoding":"gzip","acl":[{"entity":"user-a","generation":3,)"
            R"("projectTeam":{"projectNumber":"42","team":"owners"},"role":"OWNER"}],)"
            R"("size":12,"eventBasedHold":false,"name":"n",)"
            R"("customerEncryption":{"encryptionAlgorithm":"AES256","keySha256":"k"},)"
            R"("customTime":"2024-01-01T00:00:00Z"})");
}

TEST(GoogleTokens, ServiceAccountFlows) {
  FakeGoogle fake;
  const auto options = fake_options(fake);
  auto g = with_credential();
  g.create_token = config::CreateToken{std::nullopt, std::vector<std::string>{"s1", "s2"},
                                       std::nullopt, std::nullopt};
  auto bearer = act(g, fake.key_document(), options);
  ASSERT_TRUE(bearer) << bearer.error();
  EXPECT_TRUE(std::string(bearer->as_string()).starts_with("Bearer ya29.fake-"));
  auto assertion = fake.last_assertion();
  ASSERT_TRUE(assertion);
  EXPECT_EQ(assertion->claims.at("scope").as_string(), "s1 s2");
  EXPECT_EQ(assertion->claims.at("aud").as_string(), fake.token_url());
  EXPECT_EQ(assertion->header.at("kid").as_string(), "kid-1");

  // An audience alone: a self-signed JWT for it, no endpoint asked.
  const auto asked = fake.requests().size();
  g.create_token = config::CreateToken{"https://api.example/", std::nullopt, std::nullopt, false};
  auto self_signed = act(g, fake.key_document(), options);
  ASSERT_TRUE(self_signed) << self_signed.error();
  EXPECT_EQ(fake.requests().size(), asked);
  auto jwt = verified_jwt(std::string(self_signed->as_string()).substr(7));
  ASSERT_TRUE(jwt);
  EXPECT_EQ(jwt->claims.at("aud").as_string(), "https://api.example/");
  EXPECT_EQ(jwt->claims.at("sub").as_string(), kFakeEmail);

  // An identity token for the audience.
  g.create_token->use_id_token = true;
  EXPECT_EQ(act(g, fake.key_document(), options)->as_string(),
            "Bearer id-token-for-https://api.example/");

  auto no_key = fake.key_document();
  no_key.erase("private_key");
  auto bad_key = fake.key_document();
  bad_key["private_key"] = "nonsense";
  auto unreachable = fake.key_document();
  unreachable["token_uri"] = "http://127.0.0.1:1/token";
  const struct {
    config::CreateToken settings;
    bj::object document;
    std::string error;
  } failures[] = {
      {{std::nullopt, std::nullopt, std::nullopt, std::nullopt}, fake.key_document(),
       "scopes is required if the audience is none"},
      {{std::nullopt, std::vector<std::string>{}, std::nullopt, false}, fake.key_document(),
       "scopes is required if the audience is none"},
      {{std::nullopt, std::nullopt, std::nullopt, true}, fake.key_document(),
       "No target_audience Found in the private claims"},
      {{std::nullopt, std::vector<std::string>{"s"}, std::nullopt, std::nullopt}, no_key,
       "Private Key is required"},
      {{std::nullopt, std::vector<std::string>{"s"}, std::nullopt, std::nullopt}, bad_key,
       "jwt error: the private key is not an RSA private key in PEM form"},
  };
  for (const auto& f : failures) {
    g.create_token = f.settings;
    EXPECT_EQ(act(g, f.document, options).error(), f.error);
  }
  g.create_token = config::CreateToken{std::nullopt, std::vector<std::string>{"s"}, std::nullopt,
                                       std::nullopt};
  auto down = act(g, unreachable, options);
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().starts_with("http error: ")) << down.error();
}

TEST(GoogleTokens, UserImpersonatedAndUnknownKinds) {
  FakeGoogle fake;
  const auto options = fake_options(fake);
  auto g = with_credential();
  g.create_token = config::CreateToken{std::nullopt, std::vector<std::string>{"s"}, std::nullopt,
                                       std::nullopt};
  const bj::object user{{"type", "authorized_user"},
                        {"client_id", "cid"},
                        {"client_secret", "user-secret"},
                        {"refresh_token", "refresh-1"},
                        {"token_uri", fake.token_url()}};
  EXPECT_TRUE(std::string(act(g, user, options)->as_string()).starts_with("Bearer user-token-"));
  auto wrong = user;
  wrong["refresh_token"] = "stale";
  EXPECT_EQ(act(g, wrong, options).error(),
            "Unexpected token response: status=400, error=invalid_grant, description=Bad Request");
  auto no_refresh = user;
  no_refresh.erase("refresh_token");
  EXPECT_EQ(act(g, no_refresh, options).error(),
            "refresh token is required for user account credentials");

  const std::string iam = fake.url("/v1/projects/-/serviceAccounts/");
  const bj::object impersonated{
      {"type", "impersonated_service_account"},
      {"service_account_impersonation_url", iam + "target@p.iam.gserviceaccount.com:generateAccessToken"},
      {"delegates", bj::array{"d@p.iam.gserviceaccount.com"}},
      {"source_credentials", fake.key_document()}};
  EXPECT_TRUE(
      std::string(act(g, impersonated, options)->as_string()).starts_with("Bearer imp-token-"));
  const auto calls = fake.requests();
  const auto& call = calls.back();
  EXPECT_TRUE(call.get("authorization").starts_with("Bearer ya29.fake-"));
  EXPECT_EQ(call.body,
            R"({"delegates":["d@p.iam.gserviceaccount.com"],"scope":["s"],"lifetime":"3600s"})");
  g.create_token = config::CreateToken{"aud-1", std::nullopt, std::nullopt, true};
  EXPECT_EQ(act(g, impersonated, options)->as_string(), "Bearer imp-id-aud-1");
  auto refused = impersonated;
  refused["service_account_impersonation_url"] = iam + "refused@p.iam.gserviceaccount.com:generateAccessToken";
  g.create_token = config::CreateToken{std::nullopt, std::vector<std::string>{"s"}, std::nullopt,
                                       std::nullopt};
  EXPECT_EQ(act(g, refused, options).error(),
            "unexpected impersonation token response : status=403, detail={\"error\":{\"code\":403,"
            "\"message\":\"Permission iam.serviceAccounts.getAccessToken denied\"}}");
  EXPECT_EQ(act(g, bj::object{{"type", "gdch_service_account"}}, options).error(),
            "unsupported account gdch_service_account");
}

TEST(GoogleTokens, ExternalAccountSources) {
  FakeGoogle fake;
  TempDir dir;
  auto g = with_credential();
  g.create_token = config::CreateToken{std::nullopt, std::vector<std::string>{"s"}, std::nullopt,
                                       std::nullopt};
  auto external = [&](bj::object source) {
    return bj::object{{"type", "external_account"},
                      {"audience", "//iam.googleapis.com/projects/1/locations/global/"
                                   "workloadIdentityPools/p/providers/q"},
                      {"subject_token_type", "urn:ietf:params:oauth:token-type:jwt"},
                      {"token_url", fake.url("/sts")},
                      {"credential_source", std::move(source)}};
  };
  const auto options = fake_options(fake, {{"GOOGLE_EXTERNAL_ACCOUNT_ALLOW_EXECUTABLES", "1"}});

  const auto file = dir.file("subject", "subject-ok");
  EXPECT_TRUE(std::string(act(g, external({{"file", file}}), options)->as_string())
                  .starts_with("Bearer sts-token-"));
  const auto json_file = dir.file("subject.json", R"({"id_token":"subject-ok"})");
  EXPECT_TRUE(act(g, external({{"file", json_file},
                               {"format", {{"type", "json"}, {"subject_token_field_name", "id_token"}}}}),
                  options));
  auto bad_subject = act(g, external({{"file", dir.file("bad", "nope")}}), options);
  EXPECT_EQ(bad_subject.error(), "Unexpected token response: status=400, error=invalid_grant, "
                                 "description=The subject token is invalid.");
  EXPECT_TRUE(act(g, external({{"file", dir.path.string() + "/none"}}), options)
                  .error()
                  .starts_with("external account error : cannot read credential_source.file: "));

  // A URL source with its headers; then the token impersonates a service account.
  corvane::testing::FakeServer subject_server(
      [](const corvane::testing::SeenRequest& r, corvane::testing::Connection& c) {
        c.reply(r.get("metadata") == "True" ? 200 : 403, "subject-ok");
      });
  auto by_url = external({{"url", subject_server.url("/token")}, {"headers", {{"Metadata", "True"}}}});
  by_url["service_account_impersonation_url"] =
      fake.url("/v1/projects/-/serviceAccounts/t@p.iam.gserviceaccount.com:generateAccessToken");
  EXPECT_TRUE(std::string(act(g, by_url, options)->as_string()).starts_with("Bearer imp-token-"));
  auto without_header = external({{"url", subject_server.url("/token")}});
  EXPECT_EQ(act(g, without_header, options).error(),
            "external account error : Server responded with error status is 403");

  // An executable source, allowed only by the variable Google's libraries also ask for.
  const auto script = dir.file(
      "token.sh",
      "#!/bin/sh\n[ \"$GOOGLE_EXTERNAL_ACCOUNT_INTERACTIVE\" = 0 ] || exit 3\n"
      "printf '{\"version\":1,\"success\":true,\"token_type\":\"%s\",\"id_token\":\"subject-ok\"}' "
      "\"$GOOGLE_EXTERNAL_ACCOUNT_TOKEN_TYPE\"\n");
  ::chmod(script.c_str(), 0755);
  const auto by_program = external({{"executable", {{"command", script + " --flag"}}}});
  EXPECT_TRUE(act(g, by_program, options)) << act(g, by_program, options).error();
  EXPECT_EQ(act(g, by_program, fake_options(fake)).error(),
            "external account error : executables need GOOGLE_EXTERNAL_ACCOUNT_ALLOW_EXECUTABLES=1");

  // AWS: a GetCallerIdentity request signed with the environment's keys.
  auto aws = external({{"environment_id", "aws1"},
                       {"regional_cred_verification_url",
                        "https://sts.{region}.amazonaws.com?Action=GetCallerIdentity&Version=2011-06-15"}});
  aws["subject_token_type"] = "urn:ietf:params:aws:token-type:aws4_request";
  const auto aws_options = fake_options(
      fake, {{"AWS_ACCESS_KEY_ID", "AWSKEY"}, {"AWS_SECRET_ACCESS_KEY", "aws-secret"},
             {"AWS_REGION", "eu-west-2"}});
  auto by_aws = act(g, aws, aws_options);
  EXPECT_TRUE(by_aws) << by_aws.error();

  // A run kept from the node's identity (the managed run modes, or the egress policy on a
  // self-hosted node) is refused every source.
  auto managed = options;
  managed.managed = true;
  const struct {
    bj::object document;
    std::string source;
  } refused[] = {{external({{"file", file}}), "credential_source.file"},
                 {by_url, "credential_source.url"},
                 {by_program, "credential_source.executable"},
                 {aws, "credential_source.environment_id"}};
  const std::string why =
      " takes its subject token from the node, and a run on this node never uses the node's own "
      "credentials (its environment, files or the instance's metadata)";
  for (const auto& r : refused) {
    EXPECT_EQ(act(g, r.document, managed).error(), "external account error : " + r.source + why);
    ManagedEgress egress;
    EXPECT_EQ(act(g, r.document, options).error(), "external account error : " + r.source + why);
  }
}

TEST(GoogleTokens, RawGrantPostsTheFixedAssertion) {
  FakeGoogle fake;
  const auto options = fake_options(fake);
  auto g = with_credential();
  g.create_token_raw = config::CreateToken{std::nullopt, std::vector<std::string>{"a", "b"},
                                           "ignored@x", true};
  auto doc = fake.key_document();
  doc["token_uri"] = "http://127.0.0.1:1/never";  // the raw grant does not read it
  auto token = act(g, doc, options);
  ASSERT_TRUE(token) << token.error();
  EXPECT_TRUE(std::string(token->as_string()).starts_with("ya29.fake-"));
  const auto sent = fake.requests().back();
  EXPECT_EQ(sent.target, "/token");
  EXPECT_TRUE(sent.body.starts_with(
      "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion="));
  auto jwt = fake.last_assertion();
  ASSERT_TRUE(jwt);
  EXPECT_EQ(jwt->header_text, R"({"typ":"JWT","alg":"RS256"})");
  const auto iat = jwt->claims.at("iat").as_int64();
  EXPECT_EQ(jwt->claims_text, std::string(R"({"iss":")") + kFakeEmail +
                                  R"(","scope":"a b","aud":"","exp":)" +
                                  std::to_string(iat + 3600) + R"(,"iat":)" +
                                  std::to_string(iat) + "}");

  // Without scopes the scope is empty and the grant is still sent; the raw answer may lack
  // token_type and expires_in.
  g.create_token_raw = config::CreateToken{"aud", std::nullopt, std::nullopt, std::nullopt};
  ASSERT_TRUE(act(g, doc, options));
  EXPECT_EQ(fake.last_assertion()->claims.at("scope").as_string(), "");

  auto stranger = doc;
  stranger["client_email"] = "stranger@x";
  EXPECT_EQ(act(g, stranger, options).error(), "error decoding response body");
  auto no_key = doc;
  no_key.erase("private_key");
  EXPECT_EQ(act(g, no_key, options).error(),
            "the private key is not an RSA private key in PEM form");
  auto down = act(g, doc, fake_options(fake, {{"CORVANE__GOOGLE_TOKEN_URL", "http://127.0.0.1:1/token"}}));
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().starts_with("error sending request")) << down.error();
}

}  // namespace
