// The managed API's request bodies (readers' exact messages over both forms) and its house-style
// replies (statuses, member order, the two forms of `success`, the header order).

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "managed_api/replies.hpp"
#include "records/managed_requests.hpp"

namespace corvane {
namespace {

// Turns a reader's outcome into one string, so that success and the exact error text can be
// compared in the same way. The text must be valid JSON, since boost::json::parse throws otherwise
// and the reader would never run.
template <class Read>
std::string read(Read reader, const std::string& text) {
  auto out = reader(boost::json::parse(text));
  return out ? "ok" : out.error();
}

TEST(ManagedRequestBodies, ReaderMessages) {
  const auto trigger = [](const boost::json::value& v) {
    return records::deserialize_bullet_trigger_from_value(v);
  };
  // Two different readers expect a struct called VariablePOST: this one takes 3 elements, the one
  // in records::variables takes 10. The namespace decides which body is meant, so the two must not
  // be swapped.
  const auto fetch = [](const boost::json::value& v) {
    return records::variable::deserialize_variable_post_from_value(v);
  };
  const auto write = [](const boost::json::value& v) {
    return records::variables::deserialize_variable_post_from_value(v);
  };
  EXPECT_EQ(read(trigger, R"({"org_uuid":"a","config_uuid":"b","x":5})"), "ok");
  EXPECT_EQ(read(trigger, R"({"config_uuid":"b"})"), "missing field `org_uuid`");
  // With both fields absent the error names org_uuid, so the order in which missing fields are
  // reported is part of what is tested.
  EXPECT_EQ(read(trigger, R"({})"), "missing field `org_uuid`");
  EXPECT_EQ(read(trigger, R"({"org_uuid":5,"config_uuid":"b"})"),
            "invalid type: integer `5`, expected a string");
  EXPECT_EQ(read(trigger, R"(["a","b"])"), "ok");
  // The array form must match the field count exactly. One element is reported against the
  // struct's 2, while three elements give a different message, because the surplus is found only
  // after the struct is filled.
  EXPECT_EQ(read(trigger, R"(["a"])"),
            "invalid length 1, expected struct BulletTrigger with 2 elements");
  EXPECT_EQ(read(trigger, R"(["a","b","c"])"), "invalid length 3, expected fewer elements in array");

  EXPECT_EQ(read(fetch, R"(["o","k","n"])"), "ok");
  EXPECT_EQ(read(fetch, R"(["o","k"])"),
            "invalid length 2, expected struct VariablePOST with 3 elements");
  EXPECT_EQ(read(fetch, R"({"org_uuid":"o","name":"n"})"), "missing field `api_key`");
  EXPECT_EQ(read(fetch, "5"), "invalid type: integer `5`, expected struct VariablePOST");

  EXPECT_EQ(read(write, R"({"name":"n","org_uuid":"o","permission":"PUBLIC"})"), "ok");
  EXPECT_EQ(read(write, R"({"name":"n","org_uuid":"o"})"), "missing field `permission`");
  // Both name and permission are absent here, and name is the one reported.
  EXPECT_EQ(read(write, R"({"org_uuid":"o"})"), "missing field `name`");
  // A number is not coerced to a boolean, but null in the same member is accepted on the next
  // check, as if the member were absent.
  EXPECT_EQ(read(write, R"({"name":"n","org_uuid":"o","permission":"P","encrypt":1})"),
            "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(read(write, R"({"name":"n","org_uuid":"o","permission":"P","encrypt":null})"), "ok");
  // Position alone gives the meaning here: name and org_uuid sit at indexes 1 and 2 and permission
  // at index 8, with null in the optional places.
  EXPECT_EQ(read(write, R"([null,"n","o",null,null,null,null,null,"P",null])"), "ok");
  // Dropping the last null leaves 9 elements and fails, so an optional field may be null in the
  // array form but may not be left out.
  EXPECT_EQ(read(write, R"([null,"n","o",null,null,null,null,null,"P"])"),
            "invalid length 9, expected struct VariablePOST with 10 elements");
  EXPECT_EQ(read(write, "5"), "invalid type: integer `5`, expected struct VariablePOST");

  auto post = records::variables::deserialize_variable_post_from_value(boost::json::parse(
      R"({"name":"n","org_uuid":"o","permission":"P","encrypt":null,"value":null})"));
  // A fatal check, because the lines below dereference the result.
  ASSERT_TRUE(post);
  EXPECT_FALSE(post->encrypt);
  EXPECT_FALSE(post->value);
}

TEST(ManagedReplies, BodiesHeadersAndStatuses) {
  using namespace managed_api;
  // Bodies are compared as whole text, so member order and the kind of `success` both count. The
  // forbidden and bad-request replies carry the string "false" after msg, while the invalid-input
  // and error replies carry the boolean first. The `exit` member appears only when the flag is
  // true, and quotes and newlines in a message come out escaped.
  const std::pair<http_server::HttpResponse, std::pair<unsigned, std::string>> cases[] = {
      {forbidden_response(), {403, R"({"msg":"forbidden","success":"false"})"}},
      {forbidden_message_response("token missing"),
       {403, R"({"msg":"token missing","success":"false"})"}},
      {bad_request_response(), {400, R"({"msg":"","success":"false"})"}},
      {bad_request_response("a \"q\"\n"), {400, R"({"msg":"a \"q\"\n","success":"false"})"}},
      {invalid_input_response(), {400, R"({"success":false,"msg":"invalid"})"}},
      {error_response("db pool unavailable", true),
       {403, R"({"success":false,"error":"db pool unavailable","exit":true})"}},
      {error_response("forbidden", false), {403, R"({"success":false,"error":"forbidden"})"}},
  };
  for (const auto& [reply, expected] : cases) {
    EXPECT_EQ(reply.status, expected.first);
    EXPECT_EQ(reply.body, expected.second);
    // Fatal, since the checks below index the headers up to 4.
    ASSERT_EQ(reply.headers.size(), 5u);
    const char* names[] = {"x-powered-by", "content-type", "x-corvane-ver", "x-corvane-gv",
                           "x-corvane-sb"};
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(reply.headers[i].name, names[i]);
    EXPECT_EQ(reply.headers[1].value, "application/json");
    // The same version is sent twice, here without and in the next header with a leading "v".
    EXPECT_EQ(reply.headers[2].value, "3.11.0");
    EXPECT_EQ(reply.headers[3].value, "v3.11.0");
  }
  auto health = health_error_response(503, R"({"status":"starting"})");
  // The health reply has a header set of its own, two entries instead of five, and forbids caching
  // so that a passing state such as "starting" is not kept by an intermediary.
  ASSERT_EQ(health.headers.size(), 2u);
  EXPECT_EQ(health.headers[1].name, "cache-control");
  EXPECT_EQ(health.headers[1].value, "no-store");
}

}  // namespace
}  // namespace corvane
