#include <gtest/gtest.h>

#include <string>

#include "core/s3_address.hpp"
#include "core/hmac.hpp"
#include "core/sigv4.hpp"

namespace {

using namespace corvane;

// The key pair and instant of AWS's published S3 signing examples: 2013-05-24T00:00:00Z.
constexpr std::time_t kExampleTime = 1369353600;
const sigv4::Credentials kExampleKeys{"AKIAIOSFODNN7EXAMPLE",
                                      "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", std::nullopt};
const sigv4::Scope kS3East{"us-east-1", "s3"};

std::string authorization(const sigv4::HeaderList& headers) {
  for (const auto& [name, value] : headers)
    if (name == "Authorization") return value;
  return "";
}

struct HeaderExample {
  const char* name;
  sigv4::Request request;
  std::string payload;
  const char* signed_headers;
  const char* signature;
};

// AWS's published examples of header signing for S3 (GET with a range, PUT with a body and a
// storage class, the bucket sub-resource and a listing query).
TEST(SigV4, HeaderSigningMatchesThePublishedS3Examples) {
  const std::string host = "examplebucket.s3.amazonaws.com";
  const HeaderExample examples[] = {
      {"get object", {"GET", host, "/test.txt", {}, {{"Range", "bytes=0-9"}}}, "",
       "host;range;x-amz-content-sha256;x-amz-date",
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"put object",
       {"PUT", host, "/test%24file.text", {},
        {{"Date", "Fri, 24 May 2013 00:00:00 GMT"}, {"x-amz-storage-class", "REDUCED_REDUNDANCY"}}},
       "Welcome to Amazon S3.", "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class",
       "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"bucket lifecycle", {"GET", host, "/", {{"lifecycle", ""}}, {}}, "",
       "host;x-amz-content-sha256;x-amz-date",
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"list objects", {"GET", host, "/", {{"max-keys", "2"}, {"prefix", "J"}}, {}}, "",
       "host;x-amz-content-sha256;x-amz-date",
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (const auto& e : examples) {
    const auto headers = sigv4::sign_headers(e.request, crypto::sha256_hex(e.payload), kExampleKeys,
                                             kS3East, kExampleTime);
    const std::string auth = authorization(headers);
    EXPECT_EQ(auth, "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/"
                    "aws4_request, SignedHeaders=" +
                        std::string(e.signed_headers) + ", Signature=" + e.signature)
        << e.name;
  }
}

TEST(SigV4, AddedHeadersCarryTheDateHashAndSessionToken) {
  auto keys = kExampleKeys;
  keys.session_token = "token/with+chars";
  const sigv4::Request request{"GET", "h", "/", {}, {}};
  const auto headers = sigv4::sign_headers(request, "abc", keys, kS3East, kExampleTime);
  ASSERT_EQ(headers.size(), 4u);
  EXPECT_EQ(headers[0], (std::pair<std::string, std::string>{"x-amz-date", "20130524T000000Z"}));
  EXPECT_EQ(headers[1], (std::pair<std::string, std::string>{"x-amz-content-sha256", "abc"}));
  EXPECT_EQ(headers[2],
            (std::pair<std::string, std::string>{"x-amz-security-token", "token/with+chars"}));
  EXPECT_NE(headers[3].second.find("SignedHeaders=host;x-amz-content-sha256;x-amz-date;"
                                   "x-amz-security-token,"),
            std::string::npos);
  // Without the S3 content header (STS and other services).
  const auto plain = sigv4::sign_headers(request, "abc", kExampleKeys, kS3East, kExampleTime, false);
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_NE(plain[1].second.find("SignedHeaders=host;x-amz-date,"), std::string::npos);
}

TEST(SigV4, CanonicalRequestFoldsAndJoinsHeaderValues) {
  const auto c = sigv4::canonical_request(
      "GET", "/", "", {{"Host", "h"}, {"X-A", "  a   b  "}, {"x-a", "c"}, {"B", "1"}}, "p");
  EXPECT_EQ(c.request, "GET\n/\n\nb:1\nhost:h\nx-a:a b,c\n\nb;host;x-a\np");
  EXPECT_EQ(c.signed_headers, "b;host;x-a");
  EXPECT_EQ(sigv4::canonical_query({{"b", "2"}, {"a b", "x/y"}, {"a", ""}}),
            "a=&a%20b=x%2Fy&b=2");
}

// The published presigned GET example.
TEST(SigV4, PresignedUrlMatchesThePublishedExample) {
  s3::PresignRequest r;
  r.bucket = "examplebucket";
  r.object_key = "test.txt";
  r.endpoint = "https://s3.amazonaws.com";
  r.region = "us-east-1";
  r.access_key_id = kExampleKeys.access_key_id;
  r.secret_access_key = kExampleKeys.secret_access_key;
  r.expires_secs = 86400;
  auto url = s3::presign_object_url(r, kExampleTime);
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(*url,
            "https://examplebucket.s3.amazonaws.com/test.txt"
            "?X-Amz-Algorithm=AWS4-HMAC-SHA256"
            "&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request"
            "&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host"
            "&X-Amz-Signature=aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
}

TEST(SigV4, PresignRefusesInOrder) {
  s3::PresignRequest r;
  r.bucket = "b";
  r.object_key = "k";
  r.endpoint = "http://127.0.0.1:9000";
  r.region = "auto";
  r.expires_secs = 604800;
  EXPECT_TRUE(s3::presign_object_url(r, 0));
  r.expires_secs = 0;
  EXPECT_TRUE(s3::presign_object_url(r, 0));
  const struct {
    std::uint64_t expires;
    std::optional<std::string> operation;
    std::string endpoint;
    std::string error;
  } cases[] = {
      // The lifetime is checked before the operation.
      {604801, "post", "http://x",
       "`expires_in` must be no longer than one week (`expiration_secs` is at most 604800)"},
      {60, "GET", "http://x", "unsupported presign operation 'GET' (expected get or put)"},
      {60, "Put", "http://x", "unsupported presign operation 'Put' (expected get or put)"},
      {60, std::nullopt, "", "failed to construct request"},
      {60, "put", "not a url", "failed to construct request"},
      {60, "get", "ftp://host/", "failed to construct request"},
  };
  for (const auto& c : cases) {
    r.expires_secs = c.expires;
    r.operation = c.operation;
    r.endpoint = c.endpoint;
    auto url = s3::presign_object_url(r, 0);
    ASSERT_FALSE(url) << c.error;
    EXPECT_EQ(url.error(), c.error);
  }
}

TEST(SigV4, PresignedPutSignsTheAclAndSessionToken) {
  auto endpoint = s3::parse_endpoint("https://s3.eu-west-1.amazonaws.com");
  ASSERT_TRUE(endpoint);
  auto keys = kExampleKeys;
  keys.session_token = "tok";
  auto url = s3::presign_object(*endpoint, "eu-west-1", keys, "PUT", "my-bucket", "a b/c.txt",
                                kExampleTime, 3600, {{"x-amz-acl", "public-read"}});
  ASSERT_TRUE(url);
  EXPECT_EQ(url->substr(0, url->find('?')),
            "https://my-bucket.s3.eu-west-1.amazonaws.com/a%20b/c.txt");
  EXPECT_NE(url->find("&X-Amz-SignedHeaders=host%3Bx-amz-acl&X-Amz-Security-Token=tok"
                      "&X-Amz-Signature="),
            std::string::npos);
}

TEST(S3Address, VirtualHostsOnlyDnsNamesAndLabelBuckets) {
  const struct {
    const char* endpoint;
    const char* bucket;
    const char* key;
    const char* url;
  } cases[] = {
      {"https://s3.us-east-1.amazonaws.com", "bucket", "k", "https://bucket.s3.us-east-1.amazonaws.com/k"},
      {"https://s3.us-east-1.amazonaws.com", "my.bucket", "k", "https://s3.us-east-1.amazonaws.com/my.bucket/k"},
      {"https://s3.us-east-1.amazonaws.com", "Bucket", "k", "https://s3.us-east-1.amazonaws.com/Bucket/k"},
      {"http://127.0.0.1:4568/", "bucket", "d/e f", "http://127.0.0.1:4568/bucket/d/e%20f"},
      {"http://localhost:4568", "bucket", "k", "http://localhost:4568/bucket/k"},
      {"http://[::1]:4568", "bucket", "k", "http://[::1]:4568/bucket/k"},
      {"https://store.example:443/base/", "bucket", "k", "https://store.example/base/bucket/k"},
      {"HTTPS://Store.Example:8443", "bucket", nullptr, "https://bucket.store.example:8443/"},
  };
  for (const auto& c : cases) {
    auto endpoint = s3::parse_endpoint(c.endpoint);
    ASSERT_TRUE(endpoint) << c.endpoint;
    auto where = s3::address(*endpoint, c.bucket,
                             c.key ? std::optional<std::string_view>(c.key) : std::nullopt);
    ASSERT_TRUE(where) << c.endpoint;
    EXPECT_EQ(where->url(), c.url) << c.endpoint;
  }
  EXPECT_EQ(s3::aws_endpoint("us-east-1"), "https://s3.us-east-1.amazonaws.com");
  EXPECT_EQ(s3::aws_endpoint("us-gov-west-1", true, true),
            "https://s3-fips.dualstack.us-gov-west-1.amazonaws.com");
  EXPECT_EQ(s3::aws_endpoint("cn-north-1"), "https://s3.cn-north-1.amazonaws.com.cn");
  EXPECT_FALSE(s3::valid_region("us east"));
  EXPECT_TRUE(s3::valid_region("auto"));
}

}  // namespace
