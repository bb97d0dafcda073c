#pragma once
// One outbound HTTP request: where it goes, how it authenticates, what it sends, the TLS set-up,
// its time limits, paging and which statuses count as success. Texts keep their template
// references; the HTTP client resolves and interprets them at run time.

#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "config/model/record.hpp"
#include "config/types/data_type.hpp"
#include "config/types/idempotency.hpp"
#include "config/types/multipart_data.hpp"
#include "config/types/multipart_part.hpp"
#include "config/types/pagination.hpp"
#include "config/types/proxy_headers.hpp"
#include "config/types/status_matcher.hpp"

namespace corvane::config {

#define HTTP_REQUEST_FIELDS(F)                                                                 \
  F(std::string, url, .doc("URL to call"))                                                     \
  F(std::optional<StatusExpectation>, expect_status, .omit_when_absent()                       \
    .doc("Statuses that count as success; 200-299 and 304 when unset"))                        \
  F(std::optional<Idempotency>, idempotency, .omit_when_absent()                               \
    .doc("Send an idempotency key with the request"))                                          \
  F(std::optional<std::string>, digest_auth_user, .doc("User name for HTTP Digest"))           \
  F(std::optional<std::string>, digest_auth_pass, .doc("Password for HTTP Digest"))            \
  F(std::optional<std::string>, user, .doc("User name for HTTP Basic"))                        \
  F(std::optional<std::string>, pass, .doc("Password for HTTP Basic"))                         \
  F(std::optional<std::string>, proxy, .doc("URL of a proxy to send the request through"))     \
  F(std::optional<NameMap<std::string>>, headers, .doc("Request headers, name to value"))      \
  F(std::optional<boost::json::value>, body,                                                   \
    .doc("Request body: a mapping is sent as JSON, a text as it stands"))                      \
  F(std::optional<std::string>, base64_bytes, .doc("Raw body bytes in Base64"))                \
  F(std::optional<std::string>, method,                                                        \
    .doc("HTTP method, passed through as written; GET when unset"))                            \
  F(std::optional<DataType>, data_type, .doc("Body encoding; inferred when unset"))            \
  F(std::optional<std::string>, bearer_auth, .doc("Token sent as Authorization: Bearer"))      \
  F(std::optional<std::vector<MultipartPart>>, multipart, .doc("Parts of a multipart body"))   \
  F(std::optional<NameMap<std::string>>, multipart_form,                                       \
    .doc("Deprecated: use `multipart` instead."))                                              \
  F(std::optional<std::vector<MultipartData>>, multipart_files,                                \
    .doc("Deprecated: use `multipart` instead."))                                              \
  F(std::optional<bool>, accept_invalid_certs, .doc("Accept a certificate that fails checks")) \
  F(std::optional<std::string>, ca, .doc("PEM file with the TLS client certificate and key"))  \
  F(std::optional<std::vector<std::string>>, root_certificates,                                \
    .doc("Extra trusted root certificates (.pem or .der files)"))                              \
  F(std::optional<std::string>, timeout, .doc("Time limit of the whole request, such as 20s")) \
  F(std::optional<std::string>, connect_timeout, .doc("Time limit for connecting"))            \
  F(std::optional<bool>, stream, .doc("Read the response as a server-sent event stream"))      \
  F(std::optional<std::string>, idle_timeout,                                                  \
    .doc("Fail a streamed response when no byte arrives for this long"))                       \
  F(std::optional<Pagination>, pagination, .doc("How further pages are fetched"))              \
  F(std::optional<bool>, proxy_body, .doc("Pass the incoming request's body through"))         \
  F(std::optional<bool>, proxy_method, .doc("Pass the incoming request's method through"))     \
  F(std::optional<ProxyHeaders>, proxy_headers,                                                \
    .doc("Incoming headers passed through: true for all, or a list of names"))                 \
  F(std::optional<bool>, proxy_query, .doc("Pass the incoming request's query string through"))
struct HttpRequest {
  CORVANE_RECORD_FIELDS(HTTP_REQUEST_FIELDS)
  bool operator==(const HttpRequest&) const = default;
};

}  // namespace corvane::config
