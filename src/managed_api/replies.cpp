#include "managed_api/replies.hpp"

#include <boost/json/object.hpp>

#include "core/json_write.hpp"
#include "http_server/responses.hpp"

namespace corvane::managed_api {

using http_server::HttpResponse;

http_server::HeaderList default_response_headers() {
  // The server's product headers, with content-type moved to the second place.
  http_server::HeaderList product = http_server::product_headers();
  http_server::HeaderList out;
  out.reserve(product.size());
  for (auto& header : product) {
    if (header.name == "content-type") continue;
    out.push_back(std::move(header));
    if (out.size() == 1) out.push_back({"content-type", "application/json"});
  }
  return out;
}

HttpResponse json_reply(unsigned status, std::string body) {
  return HttpResponse{status, default_response_headers(), std::move(body)};
}

namespace {

HttpResponse msg_refusal(unsigned status, std::string_view message) {
  boost::json::object body;
  body["msg"] = message;
  body["success"] = "false";
  return json_reply(status, json::to_text(body));
}

}  // namespace

HttpResponse forbidden_response() { return msg_refusal(403, "forbidden"); }

HttpResponse forbidden_message_response(std::string_view message) {
  return msg_refusal(403, message);
}

HttpResponse bad_request_response(std::optional<std::string_view> message) {
  return msg_refusal(400, message.value_or(""));
}

HttpResponse invalid_input_response(std::optional<std::string_view> message) {
  boost::json::object body;
  body["success"] = false;
  body["msg"] = message.value_or("invalid");
  return json_reply(400, json::to_text(body));
}

HttpResponse store_failure_response(const postgres::LookupFailure& failure) {
  boost::json::object body;
  body["success"] = false;
  body["msg"] = failure.reported();
  return json_reply(failure.status(), json::to_text(body));
}

HttpResponse error_response(std::string_view error, bool exit) {
  boost::json::object body;
  body["success"] = false;
  body["error"] = error;
  if (exit) body["exit"] = true;
  return json_reply(403, json::to_text(body));
}

HttpResponse health_error_response(unsigned status, std::string body) {
  return HttpResponse{
      status, {{"content-type", "application/json"}, {"cache-control", "no-store"}}, std::move(body)};
}

}  // namespace corvane::managed_api
