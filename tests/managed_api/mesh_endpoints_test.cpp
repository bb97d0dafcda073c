// The cluster's internal endpoints on the managed router: the mesh token's verdicts in their order
// (404, 401, then the body), and each message delivered on this node.

#include <cstdlib>

#include <gtest/gtest.h>

#include "support.hpp"

namespace corvane::managed_api {
namespace {

using testing::call;

// Passing std::nullopt sends no token header at all, which is a different case from sending a
// wrong one. No content type is sent either, so the endpoints have to read the body as JSON
// without it.
http_server::HttpResponse mesh(std::string path, std::string body,
                               std::optional<std::string> token = "mesh-secret") {
  http_server::HeaderList headers;
  if (token) headers.push_back({"x-cx-mesh-token", *token});
  return call("POST", std::move(path), std::move(headers), std::move(body));
}

// The variable is process-wide and the router is one shared instance, so the answers can change
// from 404 to 401 only if the token is read after the router was built. The test unsets the
// variable at its end so that later tests do not inherit it.
TEST(MeshEndpoints, TokenVerdictsThenMessages) {
  ::setenv("CORVANE__WS_MESH_TOKEN", "", 1);
  // The helper's default token is sent here, and an empty variable still answers 404 rather than
  // comparing it.
  EXPECT_EQ(mesh("/internal/ws/publish", "{}").status, 404u);
  EXPECT_EQ(mesh("/internal/ws/publish", "{}").body, "mesh disabled");
  ::setenv("CORVANE__WS_MESH_TOKEN", "mesh-secret", 1);

  struct Case {
    std::string path, body;
    std::optional<std::string> token;
    unsigned status;
    std::string answer;  // whole body, or its beginning when it ends with "..."
  };
  // The first row pairs a wrong-case token with the malformed body "{": 401 shows that the token
  // is judged before the body is parsed. Repeated channels count separately, so "a","b","a"
  // delivers 3, and the unknown member "x" is ignored. A body may also be an array of the fields
  // in order. In "A!E=" the symbol 33 is the character code of "!", at offset 1 counted from zero.
  const Case cases[] = {
      {"/internal/ws/publish", "{", "MESH-SECRET", 401, "invalid mesh token"},
      {"/internal/ws/publish", "{}", std::nullopt, 401, "invalid mesh token"},
      {"/internal/ws/publish", "{}", "mesh-secret\x7f", 401, "invalid mesh token"},
      {"/internal/ws/publish", R"({"org":"o","channels":["a","b","a"],"x":1})", "mesh-secret",
       200, R"({"delivered":3})"},
      {"/internal/ws/publish", R"(["o",[]])", "mesh-secret", 200, R"({"delivered":0})"},
      {"/internal/ws/publish", R"({"org":"o"})", "mesh-secret", 400,
       "missing field `channels`..."},
      {"/internal/ws/channels", R"({"from":"node-b:8081"})", "mesh-secret", 200, "ok"},
      {"/internal/ws/presence", R"({"org":"o","channel":"lobby"})", "mesh-secret", 200, "[]"},
      {"/internal/mqtt/publish", R"({"org":"o","topics":["t"],"payload_b64":"AAE="})",
       "mesh-secret", 200, R"({"delivered":0})"},
      {"/internal/mqtt/publish", R"({"org":"o","topics":["t"],"payload_b64":"AAE"})",
       "mesh-secret", 400, "bad payload_b64: Invalid padding"},
      {"/internal/mqtt/publish", R"({"org":"o","topics":["t"],"payload_b64":"A!E="})",
       "mesh-secret", 400, "bad payload_b64: Invalid symbol 33, offset 1."},
      {"/internal/mqtt/publish", R"({"org":"o","topics":[],"payload_b64":"","qos":256})",
       "mesh-secret", 400, "invalid value..."},
  };
  for (const auto& c : cases) {
    auto response = mesh(c.path, c.body, c.token);
    EXPECT_EQ(response.status, c.status) << c.path << " " << c.body;
    // The three dots are cut off before comparing, so "missing field `channels`..." pins the start
    // of the message and leaves its tail open.
    if (c.answer.ends_with("...")) {
      EXPECT_TRUE(response.body.starts_with(c.answer.substr(0, c.answer.size() - 3)))
          << response.body;
    } else {
      EXPECT_EQ(response.body, c.answer) << c.path << " " << c.body;
    }
  }
  ::unsetenv("CORVANE__WS_MESH_TOKEN");
}

}  // namespace
}  // namespace corvane::managed_api
