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

#define HTTP_REQUEST_FIELDS(F)                                                                     \
  F(std::string, url, .address_setting("http.url"))                                                \
  F(std::optional<StatusExpectation>, expect_status, .omit_when_absent())                          \
  F(std::optional<Idempotency>, idempotency, .omit_when_absent())                                  \
  F(std::optional<std::string>, digest_auth_user, )                                                \
  F(std::optional<std::string>, digest_auth_pass, )                                                \
  F(std::optional<std::string>, user, )                                                            \
  F(std::optional<std::string>, pass, )                                                            \
  F(std::optional<std::string>, proxy, .example(R"("http://proxy.internal:8080")")                 \
    .address_setting("http.proxy"))                                                                \
  F(std::optional<NameMap<std::string>>, headers, )                                                \
  F(std::optional<boost::json::value>, body, )                                                     \
  F(std::optional<std::string>, base64_bytes, )                                                    \
  F(std::optional<std::string>, method, .example(R"("GET")").example(R"("POST")")                  \
    .example(R"("PUT")").example(R"("PATCH")").example(R"("DELETE")").example(R"("HEAD")")         \
    .example(R"("OPTIONS")"))                                                                      \
  F(std::optional<DataType>, data_type, )                                                          \
  F(std::optional<std::string>, bearer_auth, )                                                     \
  F(std::optional<std::vector<MultipartPart>>, multipart, )                                        \
  F(std::optional<NameMap<std::string>>, multipart_form, )                                         \
  F(std::optional<std::vector<MultipartData>>, multipart_files, )                                  \
  F(std::optional<bool>, accept_invalid_certs, )                                                   \
  F(std::optional<std::string>, ca, )                                                              \
  F(std::optional<std::vector<std::string>>, root_certificates, )                                  \
  F(std::optional<std::string>, timeout, )                                                         \
  F(std::optional<std::string>, connect_timeout, )                                                 \
  F(std::optional<bool>, stream, )                                                                 \
  F(std::optional<std::string>, idle_timeout, )                                                    \
  F(std::optional<Pagination>, pagination, )                                                       \
  F(std::optional<bool>, proxy_body, )                                                             \
  F(std::optional<bool>, proxy_method, )                                                           \
  F(std::optional<ProxyHeaders>, proxy_headers, )                                                  \
  F(std::optional<bool>, proxy_query, )
struct HttpRequest {
  CORVANE_RECORD_FIELDS(HTTP_REQUEST_FIELDS)
  bool operator==(const HttpRequest&) const = default;
};

}  // namespace corvane::config
