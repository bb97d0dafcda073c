#pragma once
// The JSON-RPC 2.0 envelope of the MCP endpoints: the request read from a POST body (an object, or
// the positional array form), the reply and its error, and their wire form. One POST carries one
// request: the protocol version the node speaks (2025-06-18) has no batches, so a batch is
// answered -32600 as a whole.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "config/model/record.hpp"

namespace corvane::mcp {

// Unknown members are ignored; a member given twice is refused. The array form holds jsonrpc, id,
// method and, optionally, params, in that order. An id or params of JSON null reads as absent.
#define JSON_RPC_REQUEST_FIELDS(F)           \
  F(std::optional<std::string>, jsonrpc, )   \
  F(std::optional<boost::json::value>, id, ) \
  F(std::string, method, )                   \
  F(std::optional<boost::json::value>, params, .none_when_short())
struct JsonRpcRequest {
  CORVANE_RECORD_FIELDS(JSON_RPC_REQUEST_FIELDS)
};

struct JsonRpcError {
  std::int64_t code = 0;
  std::string message;
};

// Exactly one of result and error is set in every reply the endpoints build.
struct JsonRpcResponse {
  boost::json::value id;  // the request's id unchanged; null when the request could not be read
  std::optional<boost::json::value> result;
  std::optional<JsonRpcError> error;
};

// The error codes the endpoints use.
inline constexpr std::int64_t kParseError = -32700;
inline constexpr std::int64_t kInvalidRequest = -32600;
inline constexpr std::int64_t kMethodNotFound = -32601;
inline constexpr std::int64_t kInvalidParams = -32602;
inline constexpr std::int64_t kInternalError = -32603;

// The body text as one request: surrounding whitespace allowed, anything else after the value
// fails ("trailing characters"). The error is the reader's message with " at line L column C".
std::expected<JsonRpcRequest, std::string> parse_json_rpc_request(std::string_view body);

// A request held as an already parsed JSON value (the managed endpoint); messages carry no
// position.
std::expected<JsonRpcRequest, std::string> read_json_rpc_request(const boost::json::value& body);

// The answer to a batch: an array that is empty ("Invalid Request") or does not begin with the
// jsonrpc text of the positional form (an array of requests); none for any other body.
std::optional<JsonRpcError> batch_refusal(const boost::json::value& body);
// The same for a body text; none as well for a text that is no JSON value, which
// parse_json_rpc_request then refuses as a parse error.
std::optional<JsonRpcError> batch_refusal(std::string_view body);

// Compact JSON with the members in the order jsonrpc ("2.0"), id, result, error; an absent result
// or error is left out.
std::string json_rpc_text(const JsonRpcResponse& response);

}  // namespace corvane::mcp
