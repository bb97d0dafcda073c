// The JSON-RPC envelope: what a POST body reads as, the wire form of replies, and which header
// supplies the caller's credential and token.

#include <gtest/gtest.h>

#include "mcp/dispatch.hpp"
#include "mcp/http.hpp"
#include "mcp/json_rpc.hpp"
#include "mcp/protocol.hpp"
#include "mcp_support.hpp"

namespace corvane::mcp {
namespace {

using testing::parse;

// Pins the exact refusal texts, because the dispatcher passes them to clients as the message of a
// -32700 reply.
TEST(JsonRpcRequestText, RefusalsCarryTheReadersMessageAndPosition) {
  struct Case {
    const char* body;
    const char* message;
  };
  // Columns count from 1 and point at the last byte read. In {"id":1} the missing method is
  // noticed at the closing brace, byte 8; the duplicate is reported at the end of the second key,
  // byte 25, before its value is read. A column of 0 means nothing was read on that line, as after
  // the newline of the second case.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n", "EOF while parsing a value at line 2 column 0"},
      {R"({"id":1})", "missing field `method` at line 1 column 8"},
      {R"({"method":"ping","method":"ping"})", "duplicate field `method` at line 1 column 25"},
      {R"({"method":"ping"} {"method":"ping"})", "trailing characters at line 1 column 19"},
      // Read as one request, a batch (an array whose first element is not the jsonrpc text) is
      // no positional form; the endpoints answer it with batch_refusal before reading it.
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])",
       "invalid type: map, expected a string at line 1 column 1"},
      {R"(["2.0",1])",
       "invalid length 2, expected struct JsonRpcRequest with 4 elements at line 1 column 9"},
      {R"(["2.0",1,"ping",{},5])", "trailing characters at line 1 column 20"},
      {R"({"method":7})", "invalid type: integer `7`, expected a string at line 1 column 11"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
  };
  for (const auto& c : cases) {
    auto read = parse_json_rpc_request(c.body);
    // Ends the test if a body is accepted, since there would be no error to compare on the next
    // line.
    ASSERT_FALSE(read) << c.body;
    EXPECT_EQ(read.error(), c.message) << c.body;
  }
}

TEST(JsonRpcRequestText, ObjectAndArrayForms) {
  // Unknown members are skipped, jsonrpc is not compared, null id and params read as absent.
  auto object = parse_json_rpc_request(
      R"( {"jsonrpc":"1.0","extra":[1],"id":7,"method":"ping","params":null} )");
  ASSERT_TRUE(object) << object.error();
  EXPECT_EQ(object->jsonrpc, "1.0");
  EXPECT_EQ(object->id, boost::json::value(7));
  EXPECT_EQ(object->method, "ping");
  EXPECT_FALSE(object->params);
  // The null id is read as absent, which is what makes the dispatcher treat such a message as a
  // notification.
  auto null_id = parse_json_rpc_request(R"({"id":null,"method":"tools/call","params":{}})");
  ASSERT_TRUE(null_id);
  EXPECT_FALSE(null_id->id);

  // Params may be left out of the positional form, although the length error speaks of 4 elements;
  // with two elements the method is missing and the text is refused.
  auto three = parse_json_rpc_request(R"(["2.0","a","initialize"])");
  ASSERT_TRUE(three) << three.error();
  EXPECT_EQ(three->id, boost::json::value("a"));
  EXPECT_FALSE(three->params);
  // An id of any JSON type is kept whole, here an object.
  auto four = parse_json_rpc_request(R"(["2.0",{"k":1},"tools/call",{"name":"x"}])");
  ASSERT_TRUE(four) << four.error();
  EXPECT_EQ(four->id, parse(R"({"k":1})"));
  EXPECT_EQ(four->params, parse(R"({"name":"x"})"));
}

TEST(JsonRpcRequestValue, MessagesHaveNoPosition) {
  auto missing = read_json_rpc_request(parse(R"({"id":1})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "missing field `method`");
  auto absent = read_json_rpc_request(boost::json::value());
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error(), "invalid type: null, expected struct JsonRpcRequest");
  auto ok = read_json_rpc_request(parse(R"(["2.0",3,"ping"])"));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->id, boost::json::value(3));
}

TEST(JsonRpcReply, MembersInWireOrderAndIdsEchoedWithTheirType) {
  // The number 7 and the string "7" must stay apart, or a client could not match the reply to its
  // request. An object id also keeps its member order, b before a.
  EXPECT_EQ(json_rpc_text(mcp_empty_result(7)), R"({"jsonrpc":"2.0","id":7,"result":{}})");
  EXPECT_EQ(json_rpc_text(mcp_empty_result("7")), R"({"jsonrpc":"2.0","id":"7","result":{}})");
  EXPECT_EQ(json_rpc_text(mcp_empty_result(parse(R"({"b":1,"a":[2]})"))),
            R"({"jsonrpc":"2.0","id":{"b":1,"a":[2]},"result":{}})");
  EXPECT_EQ(json_rpc_text(mcp_error_reply(nullptr, kParseError, "bad \"body\"")),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"bad \"body\""}})");
  // An id of 0 is a real id and must not be mistaken for an absent one.
  EXPECT_EQ(
      json_rpc_text(unknown_server_error(0, "nosuch")),
      R"({"jsonrpc":"2.0","id":0,"error":{"code":-32601,"message":"unknown MCP server 'nosuch'"}})");
}

TEST(CallerCredential, AuthorizationWinsUnlessBlankOrNotVisibleAscii) {
  using http_server::HeaderList;
  struct Case {
    HeaderList headers;
    std::optional<std::string> credential;
  };
  // Header names match in any letter case. A blank authorization, or one with bytes outside ASCII,
  // gives way to corvane-jwt, whose value comes back untrimmed, as " jwt " shows. A lone tab
  // counts as blank, so no credential is left.
  const Case cases[] = {
      {{{"Authorization", "Bearer abc"}, {"corvane-jwt", "jwt"}}, "Bearer abc"},
      {{{"authorization", "  "}, {"corvane-jwt", "jwt"}}, "jwt"},
      {{{"authorization", "Bearer \xc3\xa9"}, {"Corvane-JWT", " jwt "}}, " jwt "},
      {{{"corvane-jwt", "\t"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(caller_credential(c.headers), c.credential);
}

TEST(CallerToken, OneBearerPrefixDroppedWhenSomethingFollows) {
  struct Case {
    std::optional<std::string> credential;
    std::optional<std::string> token;
  };
  // Outer blanks go first, then one prefix spelled Bearer or bearer; BEARER is not recognized and
  // stays part of the token. "Bearer   " trims to "Bearer" with nothing after it, so the word
  // itself is the token. "Bearer Bearer x" loses one prefix and keeps the second.
  const Case cases[] = {
      {"Bearer abc", "abc"},
      {"bearer abc", "abc"},
      {"  Bearer   abc  ", "abc"},
      {"BEARER abc", "BEARER abc"},
      {"Bearer", "Bearer"},
      {"Bearer   ", "Bearer"},
      {"Bearer Bearer x", "Bearer x"},
      {"raw-token", "raw-token"},
      {"   ", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_caller_token(c.credential), c.token) << c.credential.value_or("<none>");
  }
}

}  // namespace
}  // namespace corvane::mcp
