#include <gtest/gtest.h>

#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "config/types/s3_generate_presigned_url.hpp"
#include "core/json_write.hpp"
#include "transform_formats/kinds.hpp"
#include "transform_formats/presign.hpp"

namespace {

namespace tf = corvane::transform_formats;
namespace json = boost::json;

tf::PresignRequest example() {
  tf::PresignRequest r;
  r.bucket = "examplebucket";
  r.object_key = "test.txt";
  r.endpoint = "https://s3.amazonaws.com";
  r.region = "us-east-1";
  r.access_key_id = "AKIAIOSFODNN7EXAMPLE";
  r.secret_access_key = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
  r.expires_secs = 86400;
  return r;
}

TEST(Presign, MatchesThePublishedSignatureVersion4Example) {
  // 2013-05-24T00:00:00Z, the instant of the published example.
  auto url = tf::presign_s3_url(example(), 1369353600);
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(*url,
            "https://examplebucket.s3.amazonaws.com/test.txt"
            "?X-Amz-Algorithm=AWS4-HMAC-SHA256"
            "&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request"
            "&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host"
            "&X-Amz-Signature=aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
}

TEST(Presign, AddressesLocalEndpointsByPath) {
  auto r = example();
  r.endpoint = "http://127.0.0.1:9000/";
  r.object_key = "dir/a b.txt";
  auto url = tf::presign_s3_url(r, 1369353600);
  ASSERT_TRUE(url);
  EXPECT_EQ(url->substr(0, 52), "http://127.0.0.1:9000/examplebucket/dir/a%20b.txt?X-");
}

TEST(Presign, RefusesLongLifetimesAndUnknownOperations) {
  auto r = example();
  r.expires_secs = 604800;
  EXPECT_TRUE(tf::presign_s3_url(r, 0));
  r.expires_secs = 604801;
  EXPECT_EQ(tf::presign_s3_url(r, 0).error(), "`expires_in` must be no longer than one week");
  r.expires_secs = 60;
  r.operation = "GET";
  EXPECT_EQ(tf::presign_s3_url(r, 0).error(),
            "unsupported presign operation 'GET' (expected get or put)");
}

TEST(Presign, TheKindStoresTheUrlInObjectsOnly) {
  corvane::config::S3GeneratePresignedURL t;
  t.operation = "put";
  t.bucket = "b";
  t.file_key = "k";
  t.expiration_secs = 60;
  t.endpoint = "http://localhost:9000";
  t.region = "us-east-1";
  t.access_key_id = "id";
  t.secret_access_key = "secret";
  t.key = "upload_url";
  t.json_path = "ignored";
  json::value data = json::parse(R"({"id":1})");
  ASSERT_TRUE(tf::apply_s3_generate_presigned_url(t, data));
  EXPECT_EQ(data.as_object().size(), 2u);
  EXPECT_EQ(std::string(data.at("upload_url").as_string()).substr(0, 28),
            "http://localhost:9000/b/k?X-");
  json::value arr = json::parse("[1,2]");
  EXPECT_EQ(tf::apply_s3_generate_presigned_url(t, arr).error(),
            "Can't insert, key provided but this is not an object");
  EXPECT_EQ(arr, json::parse("[1,2]"));
}

}  // namespace
