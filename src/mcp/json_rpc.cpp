#include "mcp/json_rpc.hpp"

#include "config/reading/json_text_deserializer.hpp"
#include "config/reading/json_value_deserializer.hpp"
#include "core/json_read.hpp"
#include "core/json_write.hpp"

namespace corvane::mcp {

CORVANE_RECORD_INFO(JsonRpcRequest, JSON_RPC_REQUEST_FIELDS, .skip_unknown())

std::expected<JsonRpcRequest, std::string> parse_json_rpc_request(std::string_view body) {
  JsonRpcRequest request;
  if (auto st = config::read_json_text(body, request); !st) {
    return std::unexpected(std::move(st.error().message));
  }
  return request;
}

std::expected<JsonRpcRequest, std::string> read_json_rpc_request(const boost::json::value& body) {
  JsonRpcRequest request;
  config::JsonValueDeserializer d(body);
  if (auto st = config::read_value(d, request); !st) {
    return std::unexpected(std::move(st.error().message));
  }
  return request;
}

std::optional<JsonRpcError> batch_refusal(const boost::json::value& body) {
  if (!body.is_array()) return std::nullopt;
  const auto& items = body.get_array();
  if (items.empty()) return JsonRpcError{kInvalidRequest, "Invalid Request"};
  if (items.front().is_string()) return std::nullopt;
  return JsonRpcError{kInvalidRequest,
                      "Invalid Request: a batch is not supported, send one request per POST"};
}

std::optional<JsonRpcError> batch_refusal(std::string_view body) {
  // Only a text that opens an array is read twice.
  const auto first = body.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || body[first] != '[') return std::nullopt;
  auto read = json::read_json(body);
  if (!read) return std::nullopt;
  return batch_refusal(*read);
}

std::string json_rpc_text(const JsonRpcResponse& response) {
  std::string out = R"({"jsonrpc":"2.0","id":)";
  json::append_text(out, response.id);
  if (response.result) {
    out += R"(,"result":)";
    json::append_text(out, *response.result);
  }
  if (response.error) {
    out += R"(,"error":{"code":)";
    out += std::to_string(response.error->code);
    out += R"(,"message":)";
    json::append_quoted(out, response.error->message);
    out += "}";
  }
  out += "}";
  return out;
}

}  // namespace corvane::mcp
