#include <gtest/gtest.h>

#include <string>

#include <boost/json.hpp>

#include "core/base64.hpp"
#include "core/s3_address.hpp"
#include "core/uuid.hpp"
#include "object_storage/s3_action.hpp"
#include "support.hpp"
#include "support/loopback_server.hpp"

namespace {

using namespace corvane;
using namespace corvane::object_storage;
using namespace corvane::object_storage::testing;
namespace bj = boost::json;

std::shared_ptr<const config::GlobalConfig> global_with(std::string name,
                                                        config::AwsCredential credential) {
  auto global = std::make_shared<config::GlobalConfig>();
  global->aws_credentials.emplace();
  global->aws_credentials->emplace(std::move(name), std::move(credential));
  return global;
}

config::AwsCredential static_pair(const S3Peer& peer, std::optional<std::string> region = {}) {
  config::AwsCredential c;
  c.access_key_id = peer.access_key_id;
  c.secret_access_key = peer.secret_access_key;
  c.region = std::move(region);
  return c;
}

StorageOptions peer_options(const S3Peer& peer, std::map<std::string, std::string> more = {}) {
  StorageOptions o;
  more.emplace("AWS_ENDPOINT_URL_S3", peer.endpoint);
  o.env = env_of(std::move(more));
  return o;
}

std::string unique_key(std::string prefix) {
  return prefix + "/" + to_string(new_uuid_v4()) + ".bin";
}

config::Aws upload(const S3Peer& peer, const std::string& key, const std::string& bytes) {
  config::Aws aws;
  aws.credential = "main";
  aws.upload_object = config::AwsUploadObject{base64::encode(bytes), peer.bucket, key, std::nullopt};
  return aws;
}

TEST(S3Action, UploadsTheDecodedBytesAndAnswersWhereTheObjectWent) {
  REQUIRE_S3_PEER(peer);
  const std::string key = unique_key("action");
  const std::string bytes("binary\0bytes\xff", 13);
  auto result = run(execute_aws_action(upload(peer, key, bytes), global_with("main", static_pair(peer)),
                                       peer_options(peer)));
  ASSERT_TRUE(result) << result.error();
  // The endpoint override's address of the object, the one it is read back from.
  EXPECT_EQ(bj::serialize(*result), R"({"upload_object":{"url":")" + peer.object_url(key) +
                                        R"("}})");
  const auto got = http_get(peer.object_url(key));
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, bytes);

  // An empty object under a key that needs encoding: the url is the one the upload went to.
  auto empty = upload(peer, "with space/and+plus.txt", "");
  auto second = run(execute_aws_action(
      empty, global_with("main", static_pair(peer, "eu-central-1")), peer_options(peer)));
  ASSERT_TRUE(second) << second.error();
  const std::string url(second->at("upload_object").at("url").as_string());
  EXPECT_EQ(url, peer.object_url("with%20space/and%2Bplus.txt"));
  const auto empty_got = http_get(url);
  EXPECT_EQ(empty_got.status, 200);
  EXPECT_EQ(empty_got.body, "");
}

// The url an upload answers: AWS's form with the client's region, bucket and key as written,
// where the client goes to AWS (its FIPS and dual-stack endpoints too); the object's address at
// the endpoint an override names otherwise, as the upload was sent there.
TEST(S3Action, TheUploadsUrlNamesTheEndpointUsed) {
  struct Case {
    std::optional<std::string> endpoint;
    std::optional<std::string> region;
    bool fips;
    std::string bucket, key, url;
  };
  const Case cases[] = {
      {std::nullopt, "eu-central-1", false, "my-bucket", "notes/a b+c.txt",
       "https://my-bucket.s3.eu-central-1.amazonaws.com/notes/a b+c.txt"},
      {std::nullopt, "us-west-2", true, "my-bucket", "k",
       "https://my-bucket.s3.us-west-2.amazonaws.com/k"},
      {"http://127.0.0.1:9000", "us-east-1", false, "my-bucket", "notes/a b+c.txt",
       "http://127.0.0.1:9000/my-bucket/notes/a%20b%2Bc.txt"},
      {"https://storage.example.com", "eu-west-1", false, "my-bucket", "k",
       "https://my-bucket.storage.example.com/k"},
      {"https://storage.example.com:8443/base", "eu-west-1", false, "my-bucket", "k",
       "https://storage.example.com:8443/base/my-bucket/k"},
      {"https://storage.example.com", "eu-west-1", false, "my.bucket", "k",
       "https://storage.example.com/my.bucket/k"},
  };
  for (const auto& c : cases) {
    S3ClientSettings settings;
    settings.endpoint_url = c.endpoint;
    settings.region = c.region;
    settings.use_fips = c.fips;
    EXPECT_EQ(uploaded_object_url(S3Client(std::move(settings)), c.bucket, c.key), c.url)
        << c.endpoint.value_or("AWS");
  }
}

// The region names the endpoint's host, and no run resolves a credential: a marker the
// configuration-wide pass left there resolves to nothing, and no request goes out under it.
TEST(S3Action, ARegionThatResolvedToNothingSendsNoRequest) {
  config::AwsCredential credential;
  credential.access_key_id = "id";
  credential.secret_access_key = "secret";
  credential.region = "a|env::AWS_REGION_UNSET|";
  config::Aws aws;
  aws.credential = "main";
  aws.upload_object = config::AwsUploadObject{base64::encode("x"), "b", "k", std::nullopt};
  StorageOptions options;
  options.env = env_of({{"AWS_ENDPOINT_URL_S3", "http://127.0.0.1:1"}});
  auto result = run(execute_aws_action(aws, global_with("main", credential), options));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "global.aws_credentials.main.region: the marker a|env::AWS_REGION_UNSET| resolves to "
            "nothing; no connection is made with it");
}

TEST(S3Action, SignedUploadUrlAcceptsAPutWithTheSameAcl) {
  REQUIRE_S3_PEER(peer);
  const std::string key = unique_key("signed");
  config::Aws aws;
  aws.credential = "main";
  aws.get_signed_upload_url = config::AwsGetSignedUploadUrl{peer.bucket, key, "public-read"};
  // Both operations: only the URL is made, nothing is uploaded.
  aws.upload_object = config::AwsUploadObject{base64::encode("x"), peer.bucket, key, std::nullopt};
  const auto before = std::time(nullptr);
  auto result =
      run(execute_aws_action(aws, global_with("main", static_pair(peer)), peer_options(peer)));
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(result->as_object().size(), 1u);
  const std::string url(result->at("signed_upload_url").as_string());
  EXPECT_EQ(http_get(peer.object_url(key)).status, 404);
  EXPECT_TRUE(url.starts_with(peer.object_url(key) + "?X-Amz-Algorithm=AWS4-HMAC-SHA256&"));
  EXPECT_NE(url.find("&X-Amz-Expires=3600&X-Amz-SignedHeaders=host%3Bx-amz-acl&X-Amz-Signature="),
            std::string::npos);
  // Valid from the time of the action for 3600 seconds.
  const std::string date = url.substr(url.find("X-Amz-Date=") + 11, 16);
  EXPECT_GE(date, sigv4::amz_date(before));
  EXPECT_LE(date, sigv4::amz_date(std::time(nullptr)));

  http_client::FetchRequest put;
  put.method = "PUT";
  put.url = url;
  put.headers = {{"x-amz-acl", "public-read"}};
  put.body = "through the signed url";
  EXPECT_EQ(http(put).status, 200);
  EXPECT_EQ(http_get(peer.object_url(key)).body, "through the signed url");
}

TEST(S3Action, PresignTransformUrlFetchesTheObjectAndExpiredOnesAreRefused) {
  REQUIRE_S3_PEER(peer);
  const std::string key = unique_key("presign");
  ASSERT_TRUE(run(execute_aws_action(upload(peer, key, "fetched"),
                                     global_with("main", static_pair(peer)), peer_options(peer))));
  s3::PresignRequest r;
  r.bucket = peer.bucket;
  r.object_key = key;
  r.endpoint = peer.endpoint;
  r.region = "auto";
  r.access_key_id = peer.access_key_id;
  r.secret_access_key = peer.secret_access_key;
  r.expires_secs = 60;
  auto url = s3::presign_object_url(r, std::time(nullptr));
  ASSERT_TRUE(url);
  const auto got = http_get(*url);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "fetched");
  auto expired = s3::presign_object_url(r, std::time(nullptr) - 3600);
  ASSERT_TRUE(expired);
  EXPECT_EQ(http_get(*expired).status, 403);
}

// The kind text leads; the client's cause follows it.
TEST(S3Action, ServiceRefusalsAndTransportFaultsGiveTheKindTextAndItsCause) {
  REQUIRE_S3_PEER(peer);
  auto unknown_key = static_pair(peer);
  unknown_key.access_key_id = "NOT-A-KEY";
  auto refused = run(execute_aws_action(upload(peer, unique_key("refused"), "x"),
                                        global_with("main", unknown_key), peer_options(peer)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "s3: service error: status 403, InvalidAccessKeyId: The AWS Access Key Id you "
            "provided does not exist in our records.");

  auto no_bucket = upload(peer, "k", "x");
  no_bucket.upload_object->bucket = "no-such-bucket-here";
  auto missing = run(execute_aws_action(no_bucket, global_with("main", static_pair(peer)),
                                        peer_options(peer)));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "s3: service error: status 404, NoSuchBucket: The specified bucket does not exist");

  // Nothing listens: the client's attempts end in a dispatch failure.
  StorageOptions closed;
  closed.env = env_of({{"AWS_ENDPOINT_URL_S3", "http://127.0.0.1:1"}, {"AWS_MAX_ATTEMPTS", "1"}});
  auto unreachable = run(execute_aws_action(upload(peer, "k", "x"),
                                            global_with("main", static_pair(peer)), closed));
  ASSERT_FALSE(unreachable);
  // The client's words hold the time the attempt took.
  EXPECT_TRUE(unreachable.error().starts_with(
      "s3: dispatch failure: Failed to connect to 127.0.0.1 port 1 after "))
      << unreachable.error();
  EXPECT_TRUE(unreachable.error().ends_with(" ms: Connection refused")) << unreachable.error();

  StorageOptions bad;
  bad.env = env_of({{"AWS_ENDPOINT_URL_S3", "not a url"}});
  config::Aws sign;
  sign.credential = "main";
  sign.get_signed_upload_url = config::AwsGetSignedUploadUrl{"b", "k", std::nullopt};
  auto construct = run(execute_aws_action(sign, global_with("main", static_pair(peer)), bad));
  ASSERT_FALSE(construct);
  EXPECT_EQ(construct.error(), "failed to construct request: the endpoint is not a URL");
}

// A signed request goes only where it was signed for: a redirect is the service's answer.
TEST(S3Action, RedirectsAreAnswersNotFollowed) {
  corvane::testing::FakeServer elsewhere(
      [](const corvane::testing::SeenRequest&, corvane::testing::Connection& c) { c.reply(200, ""); });
  corvane::testing::FakeServer store(
      [&](const corvane::testing::SeenRequest&, corvane::testing::Connection& c) {
        c.reply(301, "<Error><Code>PermanentRedirect</Code></Error>",
                {{"Location", elsewhere.url("/bucket/k")}});
      });
  auto client = static_s3_client(store.url(""), "auto", "id", "secret");
  auto put = run(client.put_object({"bucket", "k", "x", std::nullopt, std::nullopt}));
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().description(), "service error: status 301, PermanentRedirect");
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST(S3Action, RefusalsComeInTheirOrder) {
  config::AwsCredential keys;
  keys.access_key_id = "id";
  keys.secret_access_key = "secret";
  config::Aws nothing;
  nothing.credential = "main";
  config::Aws unnamed;
  config::Aws other = nothing;
  other.credential = "other";
  config::Aws bad_base64 = nothing;
  bad_base64.upload_object = config::AwsUploadObject{"YWJ", "b", "k", std::nullopt};
  config::Aws bad_symbol = nothing;
  bad_symbol.upload_object = config::AwsUploadObject{"YW*j", "b", "k", std::nullopt};
  auto empty_global = std::make_shared<config::GlobalConfig>();
  auto empty_map = std::make_shared<config::GlobalConfig>();
  empty_map->aws_credentials.emplace();
  const struct {
    const config::Aws* aws;
    std::shared_ptr<const config::GlobalConfig> global;
    const char* error;
  } cases[] = {
      {&unnamed, nullptr, "aws action: credential name not found"},
      {&nothing, nullptr, "aws action: unable to get global credentials"},
      {&nothing, empty_global, "aws action: unable to get global credentials"},
      {&nothing, empty_map, "aws action: unable to find credential"},
      {&other, global_with("main", keys), "aws action: unable to find credential"},
      {&nothing, global_with("main", keys), "aws action: unknown configuration"},
      {&bad_base64, global_with("main", keys), "Invalid padding"},
      {&bad_symbol, global_with("main", keys), "Invalid symbol 42, offset 2."},
  };
  StorageOptions options;
  options.env = env_of({});
  for (const auto& c : cases) {
    auto result = run(execute_aws_action(*c.aws, c.global, options));
    ASSERT_FALSE(result) << c.error;
    EXPECT_EQ(result.error(), c.error);
  }
}

// Where the node's own identity is kept from a run (the managed run modes, or the egress policy
// on any node) a credential without its key pair is refused, though the environment holds the
// node's keys; elsewhere it takes the default chain, as it always did.
TEST(S3Action, ARunNeverTakesTheNodesCredentials) {
  config::AwsCredential only_id;
  only_id.access_key_id = "id";
  only_id.region = "eu-west-1";
  config::Aws sign;
  sign.credential = "main";
  sign.get_signed_upload_url = config::AwsGetSignedUploadUrl{"bucket", "k", std::nullopt};
  StorageOptions options;
  options.env = env_of({{"AWS_ACCESS_KEY_ID", "NODE"}, {"AWS_SECRET_ACCESS_KEY", "node-secret"},
                        {"AWS_REGION", "us-west-2"}});
  const struct {
    bool managed;
    bool policy;
  } kept[] = {{true, false}, {false, true}, {true, true}};
  for (const auto& c : kept) {
    options.managed = c.managed;
    std::optional<ManagedEgress> egress;
    if (c.policy) egress.emplace();
    auto refused = run(execute_aws_action(sign, global_with("main", only_id), options));
    ASSERT_FALSE(refused) << c.managed << c.policy;
    EXPECT_EQ(refused.error(),
              "aws action: credential 'main' names no credentials (access_key_id and "
              "secret_access_key), and a run on this node never uses the node's own (its "
              "environment, files or the instance's metadata)");
    // With its pair the run signs as usual.
    auto paired = only_id;
    paired.secret_access_key = "tenant-secret";
    auto signed_url = run(execute_aws_action(sign, global_with("main", paired), options));
    ASSERT_TRUE(signed_url) << signed_url.error();
    EXPECT_TRUE(std::string(signed_url->at("signed_upload_url").as_string())
                    .starts_with("https://bucket.s3.eu-west-1.amazonaws.com/k?"));
  }

  // A self-hosted node with the policy open: the chain gives the environment's keys and region
  // (the credential's region is not used).
  options.managed = false;
  auto chained = run(execute_aws_action(sign, global_with("main", only_id), options));
  ASSERT_TRUE(chained) << chained.error();
  const std::string url(chained->at("signed_upload_url").as_string());
  EXPECT_TRUE(url.starts_with("https://bucket.s3.us-west-2.amazonaws.com/k?"));
  EXPECT_NE(url.find("X-Amz-Credential=NODE%2F"), std::string::npos);
}

// A run's S3 endpoint is reached only where the egress policy lets it: one on loopback or the
// metadata address is refused, with the policy's reason and without retries, unless allowed.
TEST(S3Action, ARunsEndpointIsCheckedByTheEgressPolicy) {
  corvane::testing::FakeServer store(
      [](const corvane::testing::SeenRequest&, corvane::testing::Connection& c) {
        c.reply(200, "");
      });
  const std::string port = std::to_string(store.port());
  const std::string loopback = "http://127.0.0.1:" + port;
  struct Case {
    std::string endpoint;
    std::string allow;
    std::string outcome;
  };
  const Case cases[] = {
      {loopback, "", "s3: dispatch failure: refused to connect to 127.0.0.1 port " + port +
                         ": a loopback address, which a run on this node may not reach "
                         "(CORVANE__EGRESS)"},
      {"http://169.254.169.254", "127.0.0.1",
       "s3: dispatch failure: refused to connect to 169.254.169.254 port 80: a cloud metadata "
       "address, which a run on this node may not reach (CORVANE__EGRESS)"},
      {loopback, "127.0.0.1:" + port, "ok"},
  };
  config::AwsCredential keys;
  keys.access_key_id = "id";
  keys.secret_access_key = "secret";
  config::Aws put;
  put.credential = "main";
  put.upload_object = config::AwsUploadObject{base64::encode("x"), "bucket", "k", std::nullopt};
  for (const auto& c : cases) {
    ManagedEgress egress(c.allow);
    StorageOptions options;
    options.managed = true;
    options.env = env_of({{"AWS_ENDPOINT_URL_S3", c.endpoint}});
    auto result = run(execute_aws_action(put, global_with("main", keys), options));
    EXPECT_EQ(result ? "ok" : result.error(), c.outcome) << c.endpoint;
  }
  EXPECT_EQ(store.requests().size(), 1u);
}

}  // namespace
