#pragma once
// The answers the server builds itself: product headers, the run answer carried from a finished
// run, the 404 of an unknown route, the body-failure 400, the health replies and the reply of
// endpoints whose subsystem this build does not have yet.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/fwd.hpp>

#include "http_server/http_types.hpp"
#include "http_server/run_input.hpp"

namespace corvane::http_server {

inline constexpr std::string_view kPoweredBy = "corvane";
inline constexpr std::string_view kVersion = "3.11.0";
inline constexpr std::string_view kGitVersion = "v3.11.0";

// x-powered-by, x-corvane-ver, x-corvane-gv, x-corvane-sb (the host name, "unknown" when it cannot
// be a header value) and content-type application/json, in that order.
HeaderList product_headers();

// Adds the reply's headers to `headers` in their order: names lowered (entries whose name is not a
// header token are skipped), strings as they are, other values as compact JSON, values with a
// control character other than tab skipped; each replaces every earlier header of its name.
void merge_result_headers(
    HeaderList& headers,
    const std::vector<std::pair<std::string, boost::json::value>>& result_headers);

// How a run's answer becomes the body. As served (the self-hosted server): raw_body, else the
// bare text of a string `data` whose first content-type entry is a non-JSON media type, else
// compact JSON of `data`. Compact JSON (the managed server): always compact JSON of `data`.
enum class RunBody { AsServed, CompactJson };

// Status: http_code in 100..999, else 200; the product headers, then the run's own.
HttpResponse build_run_response(const InterfaceReply& reply, HeaderList product,
                                RunBody form = RunBody::AsServed);
// The same, moving a finished body out of the reply instead of copying it.
HttpResponse build_run_response(InterfaceReply&& reply, HeaderList product,
                                RunBody form = RunBody::AsServed);

// The answer of an interface that answers early: 202 {"accepted":true,"request_id":...} when the
// run was admitted, else 429 {"accepted":false,"error":...} with retry-after 1.
HttpResponse early_answer_response(const std::expected<std::string, std::string>& admitted,
                                   HeaderList product);

// 404 {"error":"route not found ","method":...,"uri":...} with the product headers; bytes of the
// URI that are not well-formed UTF-8 are written as %XX.
HttpResponse route_not_found_response(std::string_view method, std::string_view uri);

// 400 {"msg":message,"success":"false"} with the product headers.
HttpResponse bad_request_response(std::string_view message);

// A JSON reply with content-type application/json and cache-control no-store.
HttpResponse health_response(unsigned status, std::string body);

// 501 for an endpoint whose subsystem is not part of this build: {"error":...} naming it.
HttpResponse not_available_response(std::string_view what);

// What a request whose client left before its answer stands for (its run cancelled): 499, the
// status access logs and metrics give a client that closed its request. The listener sends it to
// no one.
HttpResponse caller_left_response();

}  // namespace corvane::http_server
