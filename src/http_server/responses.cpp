/*
 * Builds whole HttpResponse values in memory and sends none of them. For a finished run,
 * build_run_response picks the body from the reply, then finish_run_response sets the status and
 * lays the run's own headers over the product headers the caller passed in. The server's own JSON
 * answers fill a small object and turn it into text with `compact`. The one value kept between
 * calls is the host name header, worked out on first use.
 */
#include "http_server/responses.hpp"

#include <boost/json.hpp>

#include "core/json_write.hpp"
#include "core/system_info.hpp"
#include "core/unicode_text.hpp"
#include "transforms/run_result.hpp"

namespace corvane::http_server {
namespace {

// Accepts the token characters of RFC 9110: ASCII letters, digits and the listed marks. An empty
// name fails, and so does one with a space, a colon or a byte above 0x7F.
bool is_header_token(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!ok) {
      switch (c) {
        case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
        case '-': case '.': case '^': case '_': case '`': case '|': case '~':
          ok = true;
          break;
        default:
          break;
      }
    }
    if (!ok) return false;
  }
  return true;
}

bool has_control(std::string_view value) {
  for (char c : value) {
    // Where `char` is signed, a UTF-8 byte such as 0xC3 would be negative without this cast, so
    // below 0x20 and refused as a control character.
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && u != '\t') || u == 0x7F) return true;
  }
  return false;
}

std::string compact(const boost::json::value& value) { return json::to_text(value); }

// The text with every byte that is not part of well-formed UTF-8 written as %XX, so that a request
// target of any bytes can stand in a JSON text.
std::string percent_encode_invalid_utf8(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (auto cp = text::decode_utf8_at(text, i)) {
      out.append(text.substr(i, cp->length));
      i += cp->length;
      continue;
    }
    // A failed decode uses up one byte only and decoding resumes at the next, so the bytes 0xC3
    // 0x28 become `%C3(`. A `%` already in the text is copied as it is, so the result cannot be
    // turned back into the exact bytes.
    auto byte = static_cast<unsigned char>(text[i++]);
    out += '%';
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0F];
  }
  return out;
}

}  // namespace

HeaderList product_headers() {
  // The host name as a header value, judged once (it does not change while the process runs).
  static const std::string sb = [] {
    const std::string& host = host_name();
    return host.empty() || has_control(host) ? std::string("unknown") : host;
  }();
  HeaderList headers;
  // Room for the few headers a run and the router add after these.
  headers.reserve(8);
  headers.push_back({"x-powered-by", std::string(kPoweredBy)});
  headers.push_back({"x-corvane-ver", std::string(kVersion)});
  headers.push_back({"x-corvane-gv", std::string(kGitVersion)});
  headers.push_back({"x-corvane-sb", sb});
  // Only a default: merge_result_headers replaces it when the run names a content type of its own.
  headers.push_back({"content-type", "application/json"});
  return headers;
}

void merge_result_headers(
    HeaderList& headers,
    const std::vector<std::pair<std::string, boost::json::value>>& result_headers) {
  for (const auto& [name, value] : result_headers) {
    std::string lowered = text::ascii_lower(name);
    if (!is_header_token(lowered)) continue;
    std::string text = value.is_string() ? std::string(value.get_string()) : compact(value);
    // A skipped entry leaves the earlier header of that name standing, so a content-type holding a
    // line break keeps application/json.
    if (has_control(text)) continue;
    set_header(headers, lowered, std::move(text));
  }
}

namespace {

// The status and the headers of a run's answer.
void finish_run_response(HttpResponse& response, const InterfaceReply& reply, HeaderList product) {
  // The range keeps the status at three digits: 100 and 999 pass, while 99, 1000 or no code at all
  // give 200.
  response.status = reply.http_code && *reply.http_code >= 100 && *reply.http_code <= 999
                        ? *reply.http_code
                        : 200;
  response.headers = std::move(product);
  if (reply.headers) merge_result_headers(response.headers, *reply.headers);
}

}  // namespace

HttpResponse build_run_response(InterfaceReply&& reply, HeaderList product, RunBody form) {
  if (form == RunBody::CompactJson || !reply.raw_body) {
    return build_run_response(static_cast<const InterfaceReply&>(reply), std::move(product), form);
  }
  HttpResponse response;
  // Only the body string is moved out. The reply's `http_code` and `headers` stay intact for
  // finish_run_response, which reads them next.
  response.body = std::move(*reply.raw_body);
  finish_run_response(response, reply, std::move(product));
  return response;
}

HttpResponse build_run_response(const InterfaceReply& reply, HeaderList product, RunBody form) {
  HttpResponse response;
  if (form == RunBody::CompactJson) {
    response.body = compact(reply.data);
  } else if (reply.raw_body) {
    response.body = *reply.raw_body;
  } else {
    // For the string `hi`, a content-type of text/plain gives the body `hi`. Without a
    // content-type, or with a JSON one or one that is not a string, the body is the quoted JSON
    // text `"hi"`.
    bool bare = false;
    if (reply.data.is_string() && reply.headers) {
      for (const auto& [name, value] : *reply.headers) {
        if (!text::equals_ascii_nocase(name, "content-type")) continue;
        bare = value.is_string() && transforms::classify_data_type(value.get_string()) !=
                                        config::DataType::Json;
        break;
      }
    }
    response.body = bare ? std::string(reply.data.get_string()) : compact(reply.data);
  }
  finish_run_response(response, reply, std::move(product));
  return response;
}

HttpResponse route_not_found_response(std::string_view method, std::string_view uri) {
  boost::json::object body;
  body["error"] = "route not found ";
  body["method"] = method;
  body["uri"] = percent_encode_invalid_utf8(uri);
  return {404, product_headers(), compact(body)};
}

HttpResponse bad_request_response(std::string_view message) {
  boost::json::object body;
  body["msg"] = message;
  body["success"] = "false";
  return {400, product_headers(), compact(body)};
}

HttpResponse health_response(unsigned status, std::string body) {
  // Carries no product headers, and takes the body as finished JSON text without checking it.
  return {status, {{"content-type", "application/json"}, {"cache-control", "no-store"}},
          std::move(body)};
}

HttpResponse early_answer_response(const std::expected<std::string, std::string>& admitted,
                                   HeaderList product) {
  boost::json::object body;
  // `admitted` holds the request id on success and the error text on refusal, so exactly one of
  // `request_id` and `error` is written.
  body["accepted"] = admitted.has_value();
  if (!admitted) {
    body["error"] = admitted.error();
    product.push_back({"retry-after", "1"});
    return {429, std::move(product), compact(body)};
  }
  body["request_id"] = *admitted;
  return {202, std::move(product), compact(body)};
}

HttpResponse not_available_response(std::string_view what) {
  boost::json::object body;
  // `what` opens the sentence, so callers pass a noun phrase such as `the resume callback`.
  body["error"] = std::string(what) + " is not available in this build of the server";
  return {501, product_headers(), compact(body)};
}

HttpResponse caller_left_response() {
  return {499, {{"content-type", "text/plain; charset=utf-8"}}, "client closed request"};
}

}  // namespace corvane::http_server
