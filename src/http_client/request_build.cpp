/*
 * Builds an OutgoingRequest from a configured request, the HttpCall around it and the run's input,
 * without sending anything. prepare_request settles client, time-out and form first, then method,
 * URL, headers and body, and returns the first failure it meets, so no half-built request gets
 * out. The predicates ahead of it decide what may stand in a method or header; those that compare
 * header names expect lower case, so a name is lowered before it is tested. Configured text that
 * breaks the rules fails the call, while an unusable method or header from the run's input is
 * skipped.
 */
#include "http_client/request_build.hpp"

#include <algorithm>

#include "core/base64.hpp"
#include "core/byte_encoding.hpp"
#include "core/duration_text.hpp"
#include "core/input_bound.hpp"
#include "core/json_write.hpp"
#include "core/system_info.hpp"
#include "core/unicode_text.hpp"

namespace corvane::http_client {

namespace bj = boost::json;

namespace {

bool token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// all_of is true for an empty range, so the empty name has to be refused separately.
bool is_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), token_char);
}

bool valid_value(std::string_view v) {
  // Read as unsigned: where char is signed, a UTF-8 byte such as 0xC3 would be negative, fall
  // under 32 and be refused. Tab (9) is the one control character let through; CR and LF would
  // break the header apart.
  for (unsigned char c : v)
    if ((c < 32 && c != 9) || c == 127) return false;
  return true;
}

bool is_credential_header(std::string_view lower_name) {
  return lower_name == "authorization" || lower_name == "proxy-authorization" ||
         lower_name == "cookie";
}

// Headers that describe one hop or the incoming message itself and must not be forwarded.
bool is_hop_header(std::string_view n) {
  return n == "host" || n == "content-length" || n == "connection" || n == "keep-alive" ||
         n == "proxy-authenticate" || n == "proxy-authorization" || n == "proxy-connection" ||
         n == "te" || n == "trailer" || n == "trailers" || n == "transfer-encoding" ||
         n == "upgrade";
}

std::string product_host() {
  const auto& name = host_name();
  // The name goes out as a header value, so one with control characters is replaced as a whole.
  return valid_value(name) ? name : std::string("unknown");
}

}  // namespace

std::chrono::nanoseconds action_request_timeout(const std::optional<bj::value>& timeout) {
  const std::chrono::nanoseconds fallback = std::chrono::seconds(45);
  if (!timeout) return fallback;
  if (timeout->is_int64() && timeout->get_int64() >= 0)
    return std::chrono::milliseconds(timeout->get_int64());
  // The result counts nanoseconds, a factor of 1,000,000, so larger values are cut to INT64_MAX /
  // 1,000,000 milliseconds, the most that still fits a signed 64-bit count.
  if (timeout->is_uint64())
    return std::chrono::milliseconds(static_cast<std::int64_t>(
        std::min<std::uint64_t>(timeout->get_uint64(), INT64_MAX / 1'000'000)));
  if (timeout->is_string()) {
    auto parsed = parse_duration(std::string_view(timeout->get_string()), http_durations);
    if (parsed) return parsed->to_chrono();
  }
  return fallback;
}

std::size_t answer_body_bound(const HttpCall& call) {
  return call.max_body_bytes ? *call.max_body_bytes
                             : static_cast<std::size_t>(core::node_input_bound());
}

std::expected<OutgoingRequest, HttpFailure> prepare_request(const config::HttpRequest& request,
                                                            const HttpCall& call,
                                                            bool with_credentials) {
  OutgoingRequest out;
  out.owner = call.owner;
  out.reach = call.reach;
  out.max_body_bytes = answer_body_bound(call);
  auto selected = select_http_client(request, action_request_timeout(call.action_timeout));
  if (!selected) return std::unexpected(other_failure(selected.error()));
  out.client = std::move(selected->client);
  out.timeout = selected->timeout;

  const bool has_multipart = request.multipart || request.multipart_form || request.multipart_files;
  // Filled for every request but moved into `out` only when a multipart setting is present;
  // otherwise `out.form` stays unset.
  Form form;
  if (auto ok = add_multipart_parts(form, request, call.managed_mode); !ok)
    return std::unexpected(other_failure(ok.error()));

  const templates::InputData* run = call.run_request.get();
  // The run's method wins only when it is a valid token; otherwise the configured one is used, and
  // an invalid one there is an error. With neither, a configured `body` makes the request a POST
  // and its absence a GET.
  if (request.proxy_method.value_or(false) && run && run->method && is_token(*run->method)) {
    out.method = *run->method;
  } else if (request.method) {
    if (!is_token(*request.method)) return std::unexpected(other_failure("invalid HTTP method"));
    out.method = *request.method;
  } else {
    out.method = request.body ? "POST" : "GET";
  }

  out.url = request.url;
  if (request.proxy_query.value_or(false) && run && run->params && run->params->is_object()) {
    bool first = true;
    // Looked up in the configured URL, before anything is appended: /a?x=1 with params
    // {"b":"2","c":3} becomes /a?x=1&b=2, and /a becomes /a?b=2. The number is passed over without
    // using up the first separator.
    const bool has_query = request.url.find('?') != std::string::npos;
    for (const auto& member : run->params->get_object()) {
      if (!member.value().is_string()) continue;
      out.url += first ? (has_query ? "&" : "?") : "&";
      first = false;
      out.url += percent_encode(std::string_view(member.key()));
      out.url += "=";
      out.url += percent_encode(std::string_view(member.value().get_string()));
    }
  }
  if (has_multipart) out.form = std::move(form);

  if (request.headers) {
    for (const auto& [name, value] : *request.headers) {
      // Checked before the credential test, so a malformed credential header fails the call even
      // when credentials are being left out.
      if (!valid_value(value))
        return std::unexpected(other_failure("failed to parse header value"));
      if (!is_token(name)) return std::unexpected(other_failure("invalid HTTP header name"));
      auto n = text::ascii_lower(name);
      if (!with_credentials && is_credential_header(n)) continue;
      out.headers.emplace_back(std::move(n), value);
    }
  }
  out.headers.emplace_back("x-powered-by", kPoweredBy);
  out.headers.emplace_back("x-corvane-ver", kVersionHeader);
  out.headers.emplace_back("x-corvane-gv", kGitVersionHeader);
  out.headers.emplace_back("x-corvane-sb", product_host());

  std::optional<bj::value> body_value;
  // With `proxy_body` on, the configured `body` is not consulted, even if the run brought none;
  // `base64_bytes` can still fill the gap below.
  if (request.proxy_body.value_or(false)) {
    if (run && run->body) body_value = *run->body;
  } else if (request.body) {
    body_value = *request.body;
  }
  if (has_multipart && (body_value || request.base64_bytes))
    return std::unexpected(other_failure("cannot set both multipart and body on the same request"));
  if (body_value) {
    // A JSON string is sent as its bare characters, without quotes; other values are sent as JSON
    // text, so {"a":1} goes out as written.
    if (body_value->is_string())
      out.body = std::string(body_value->get_string());
    else
      out.body = json::to_text(*body_value);
  } else if (request.base64_bytes) {
    auto decoded = base64::decode(*request.base64_bytes);
    if (!decoded) return std::unexpected(other_failure(decoded.error()));
    out.body = std::move(*decoded);
  }

  if (request.proxy_headers && run && run->headers && run->headers->is_object()) {
    const auto& incoming = run->headers->get_object();
    auto pass = [&](std::string_view name, const bj::value& value) {
      if (!value.is_string()) return;
      auto n = text::ascii_lower(name);
      std::string_view v(value.get_string());
      // Hop headers are dropped whatever `with_credentials` says, so an incoming
      // Proxy-Authorization is not forwarded, while a configured one is kept when credentials are
      // allowed.
      if (!is_token(n) || !valid_value(v) || is_hop_header(n)) return;
      if (!with_credentials && is_credential_header(n)) return;
      out.headers.emplace_back(std::move(n), std::string(v));
    };
    if (const auto* all = std::get_if<bool>(&*request.proxy_headers)) {
      if (*all)
        for (const auto& m : incoming) pass(m.key(), m.value());
    } else {
      for (const auto& name : std::get<std::vector<std::string>>(*request.proxy_headers))
        if (const auto* v = incoming.if_contains(name)) pass(name, *v);
    }
  }

  if (with_credentials) {
    if (request.user && request.pass)
      out.headers.emplace_back("authorization",
                               "Basic " + base64::encode(*request.user + ":" + *request.pass));
    if (request.bearer_auth)
      out.headers.emplace_back("authorization", "Bearer " + *request.bearer_auth);
    // Digest answers a challenge from the server, so no header can be computed yet; the pair is
    // handed on with the request.
    if (request.digest_auth_user && request.digest_auth_pass) {
      if (has_multipart)
        return std::unexpected(other_failure("Request body must not be a stream."));
      out.digest = std::pair{*request.digest_auth_user, *request.digest_auth_pass};
    }
  }
  return out;
}

}  // namespace corvane::http_client
