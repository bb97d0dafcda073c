// Our S3 requests and presigned URLs against botocore's for the same requests, keys and time
// (Debian's python3-botocore, run with /usr/bin/python3). The S3 peer does not check signatures,
// so this and AWS's published examples are what prove the signer.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <boost/json.hpp>

#include "object_storage/s3_client.hpp"
#include "support.hpp"
#include "support/loopback_server.hpp"

namespace {

using namespace corvane;
using namespace corvane::object_storage;
using namespace corvane::object_storage::testing;
namespace bj = boost::json;

constexpr const char* kPython = "/usr/bin/python3";

// The shell's exit status is zero only if the interpreter starts and the import succeeds, so a
// missing Python and a missing module both give false. The import error is discarded to keep the
// test log readable.
bool botocore_available() {
  return std::system((std::string(kPython) + " -c 'import botocore' 2>/dev/null").c_str()) == 0;
}

// Returns whatever the script prints, or an empty string when the pipe can't be opened. The
// script's exit status is not passed on; empty or broken output shows up in the test's JSON parse
// instead.
std::string run_botocore(const std::string& spec_path) {
  // Without this variable the script path is relative, so the test must then run from the source
  // root.
  const char* root = std::getenv("CORVANE_SOURCE_DIR");
  const std::string script =
      std::string(root ? root : ".") + "/tests/object_storage/botocore_sign.py";
  FILE* pipe = ::popen((std::string(kPython) + " " + script + " " + spec_path).c_str(), "r");
  if (!pipe) return "";
  std::string out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// Without an endpoint the client must build the regional amazonaws.com address itself, which the
// first presign compares with botocore's virtual-hosted one. These credentials must stay equal to
// those in the spec below, or every signature differs.
S3Client client(std::optional<std::string> endpoint, std::string region) {
  S3ClientSettings s;
  s.region = std::move(region);
  s.endpoint_url = std::move(endpoint);
  // One attempt keeps a retry from adding a request to the exact count the test expects.
  s.max_attempts = 1;
  s.credentials = []() -> boost::asio::awaitable<std::expected<sigv4::Credentials, std::string>> {
    co_return sigv4::Credentials{"AKIDEXAMPLE", "secret/+key", "tok"};
  };
  return S3Client(std::move(s));
}

TEST(Botocore, RequestsAndPresignedUrlsEqualBotocores) {
  if (!botocore_available()) {
    // Where services are required, a missing botocore fails the test, so the comparison can't
    // quietly drop out.
    if (services_required()) FAIL() << "python3-botocore is missing: run scripts/setup.sh --tests";
    GTEST_SKIP() << "python3-botocore is not installed";
  }
  corvane::testing::FakeServer fake(
      [](const corvane::testing::SeenRequest&, corvane::testing::Connection& c) {
        c.reply(200, "<DeleteResult></DeleteResult>");
      });
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(fake.port());
  const std::time_t presign_time = 1704164645;  // 2024-01-02T03:04:05Z

  ASSERT_TRUE(run(client(endpoint, "us-east-1")
                      .put_object({"corvane-test", "a b/c.json", "{\"x\":1}", "public-read",
                                   "application/json"})));
  // The keys are chosen for escaping: the ampersand matters in the XML body, the space and slash
  // show whether they are left alone there.
  ASSERT_TRUE(run(client(endpoint, "auto").delete_objects("corvane-test", {"a&b", "c", "d/e f"})));
  auto regional = run(client(std::nullopt, "eu-west-1")
                          .presign("PUT", "my-bucket", "k/x y", presign_time, 3600,
                                   {{"x-amz-acl", "private"}}));
  auto local = run(client(endpoint, "auto").presign("GET", "corvane-test", "k", presign_time, 60));
  ASSERT_TRUE(regional && local);
  const auto seen = fake.requests();
  // Two, not four: presigning only computes a URL and sends nothing.
  ASSERT_EQ(seen.size(), 2u);
  // Both requests were signed within the same second or two; botocore signs each at its time.
  const std::string put_time = seen[0].get("x-amz-date");
  const std::string delete_time = seen[1].get("x-amz-date");

  // Answers are matched by position: the first two with the recorded requests, the last two with
  // the regional and the local URL. Keep the order in step with the calls above.
  bj::array requests{
      bj::object{{"op", "put_object"}, {"time", put_time}, {"endpoint", endpoint},
                 {"region", "us-east-1"}, {"bucket", "corvane-test"}, {"key", "a b/c.json"},
                 {"body", "{\"x\":1}"}, {"acl", "public-read"}, {"content_type", "application/json"}},
      bj::object{{"op", "delete_objects"}, {"time", delete_time}, {"endpoint", endpoint},
                 {"region", "auto"}, {"bucket", "corvane-test"},
                 {"keys", bj::array{"a&b", "c", "d/e f"}}},
      bj::object{{"op", "presign"}, {"time", "20240102T030405Z"}, {"operation", "put_object"},
                 {"endpoint", "https://s3.eu-west-1.amazonaws.com"},
                 {"addressing_style", "virtual"}, {"region", "eu-west-1"}, {"bucket", "my-bucket"},
                 {"key", "k/x y"}, {"acl", "private"}, {"expires", 3600}},
      bj::object{{"op", "presign"}, {"time", "20240102T030405Z"}, {"operation", "get_object"},
                 {"endpoint", endpoint}, {"region", "auto"}, {"bucket", "corvane-test"},
                 {"key", "k"}, {"expires", 60}},
  };
  const bj::object spec{{"access_key_id", "AKIDEXAMPLE"},
                        {"secret_access_key", "secret/+key"},
                        {"session_token", "tok"},
                        {"requests", std::move(requests)}};
  TempDir dir;
  const std::string out = run_botocore(dir.file("spec.json", bj::serialize(spec)));
  bj::error_code ec;
  const auto parsed = bj::parse(out, ec);
  // The raw output is printed on failure because it is the only trace of what the script did.
  ASSERT_FALSE(ec) << out;
  const auto& answers = parsed.as_array();
  ASSERT_EQ(answers.size(), 4u);

  for (std::size_t i = 0; i < 2; ++i) {
    const auto& theirs = answers[i].as_object();
    const auto& ours = seen[i];
    SCOPED_TRACE(i == 0 ? "PutObject" : "DeleteObjects");
    EXPECT_EQ(theirs.at("method").as_string(), ours.method);
    // The recorded target holds only path and query, so the endpoint goes in front of it.
    EXPECT_EQ(theirs.at("url").as_string(), endpoint + ours.target);
    EXPECT_EQ(theirs.at("body").as_string(), ours.body);
    const auto& headers = theirs.at("headers").as_object();
    // Authorization carries the signed header list and the signature, so a difference in what was
    // signed shows there even if the other headers agree.
    for (const char* name : {"authorization", "x-amz-date", "x-amz-content-sha256",
                             "x-amz-security-token", "content-md5", "content-type", "x-amz-acl"}) {
      // A header botocore leaves out is compared as empty text, which lets one list serve both
      // operations although only the put asks for an ACL.
      const auto* theirs_value = headers.if_contains(name);
      EXPECT_EQ(theirs_value ? std::string(theirs_value->as_string()) : "", ours.get(name)) << name;
    }
  }
  // Whole URLs are compared, so parameter order and escaping must match as well as the signature.
  EXPECT_EQ(answers[2].at("url").as_string(), *regional);
  EXPECT_EQ(answers[3].at("url").as_string(), *local);
}

}  // namespace
