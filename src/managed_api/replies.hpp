#pragma once
// The house style of the managed API's replies: the common header map and the standard refusals,
// each a finished reply with a compact JSON body whose members keep the order written here.

#include <optional>
#include <string>
#include <string_view>

#include "http_server/http_types.hpp"
#include "postgres/store_failure.hpp"

namespace corvane::managed_api {

// x-powered-by, content-type application/json, x-corvane-ver, x-corvane-gv, x-corvane-sb.
http_server::HeaderList default_response_headers();

// A reply with the common headers and `body` (compact JSON).
http_server::HttpResponse json_reply(unsigned status, std::string body);

// 403 {"msg":"forbidden","success":"false"}.
http_server::HttpResponse forbidden_response();
// 403 {"msg":message,"success":"false"}.
http_server::HttpResponse forbidden_message_response(std::string_view message);
// 400 {"msg":message or "","success":"false"}.
http_server::HttpResponse bad_request_response(std::optional<std::string_view> message = {});
// 400 {"success":false,"msg":message or "invalid"}.
http_server::HttpResponse invalid_input_response(std::optional<std::string_view> message = {});
// {"success":false,"msg":the failure's public text} with its status (503 while the control
// plane is unavailable, 500 when it failed), the database's own text logged only: the answer of
// a console endpoint whose control-plane read got no answer.
http_server::HttpResponse store_failure_response(const postgres::LookupFailure& failure);
// 403 {"success":false,"error":error} and, with `exit`, "exit":true.
http_server::HttpResponse error_response(std::string_view error, bool exit);
// `body` with content-type application/json and cache-control no-store, no common headers.
http_server::HttpResponse health_error_response(unsigned status, std::string body);

}  // namespace corvane::managed_api
