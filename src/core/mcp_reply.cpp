#include "core/mcp_reply.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace corvane {

boost::json::object mcp_tool_call_result(const boost::json::value& id, std::string_view message) {
  boost::json::object text_item;
  text_item["type"] = "text";
  text_item["text"] = message;
  boost::json::object result;
  result["content"] = boost::json::array{std::move(text_item)};
  result["isError"] = true;
  boost::json::object reply;
  reply["jsonrpc"] = "2.0";
  reply["id"] = id;
  reply["result"] = std::move(result);
  return reply;
}

}  // namespace corvane
