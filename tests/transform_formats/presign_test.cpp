#include <gtest/gtest.h>

#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "config/types/s3_generate_presigned_url.hpp"
#include "transform_formats/kinds.hpp"

namespace {

namespace tf = corvane::transform_formats;
namespace json = boost::json;

// The signing itself is tested with the signer (tests/core/sigv4_test.cpp); here only what the
// kind adds: where the URL goes and the error texts it reports.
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
  t.endpoint = "";
  EXPECT_EQ(tf::apply_s3_generate_presigned_url(t, data).error(), "failed to construct request");
}

}  // namespace
