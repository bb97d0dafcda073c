// The `aws` and `google` rows of the dispatch table: the block and the global settings go to the
// object-storage executors; a value becomes the action's data, a failure its error.

#include <gtest/gtest.h>

#include <cstdlib>

#include <boost/json.hpp>

#include "core/json_write.hpp"
#include "runners/default_services.hpp"
#include "support.hpp"

namespace corvane::runners {
namespace {

using testing::config_from;
using testing::run;

TEST(StorageKinds, FailuresBecomeTheActionsErrorAndLaterActionsSeeTheData) {
  auto config = config_from(R"({"name":"cfg","global":{"aws_credentials":{
        "tenant":{"access_key_id":"id","region":"eu-west-1"},
        "pair":{"access_key_id":"id","secret_access_key":"s","region":"eu-west-1"}}},
      "interfaces":{
        "g":{"actions":[{"name":"g","google":{"create_token":{"scopes":["x"]}}}]},
        "a":{"actions":[{"name":"a","aws":{"credential":"tenant",
                          "get_signed_upload_url":{"bucket":"bkt","key":"k"}}}]},
        "signed":{"actions":[
          {"name":"a","aws":{"credential":"pair","get_signed_upload_url":{"bucket":"bkt","key":"k"}}},
          {"name":"b","json_output":"a|a::signed_upload_url|","depends_on":["a"]}]}}})");
  auto cli = default_run_services(RunMode::Cli);
  auto google = run(config, "g", cli);
  const auto& g = google.data.at("data").at("g");
  EXPECT_EQ(g.at("error"), "google action: credential name not found");
  EXPECT_TRUE(g.at("data").is_null());

  // The managed modes refuse a tenant's credential without a key pair before any chain runs.
  auto managed = default_run_services(RunMode::ManagedServer);
  auto refused = run(config, "a", managed);
  EXPECT_NE(json::to_text(refused.data).find(
                "aws action: credential 'tenant' names no credentials (access_key_id and "
                "secret_access_key), and a run on this node never uses the node's own"),
            std::string::npos)
      << json::to_text(refused.data);

  ::unsetenv("AWS_ENDPOINT_URL_S3");
  ::unsetenv("AWS_ENDPOINT_URL");
  auto signed_url = run(config, "signed", cli);
  const std::string url(signed_url.data.at("data").at("b").at("data").as_string());
  EXPECT_TRUE(url.starts_with("https://bkt.s3.eu-west-1.amazonaws.com/k?X-Amz-Algorithm=")) << url;
}

}  // namespace
}  // namespace corvane::runners
