#include "transform_formats/presign.hpp"

#include <cctype>

#include <openssl/evp.h>

#include <boost/json/value.hpp>

#include "config/types/s3_generate_presigned_url.hpp"
#include "core/byte_encoding.hpp"
#include "core/hmac.hpp"
#include "transform_formats/kinds.hpp"
#include "transform_formats/signing.hpp"

namespace corvane::transform_formats {

namespace {

using crypto::sha256_hex;

bool dns_compatible_bucket(std::string_view b) {
  if (b.size() < 3 || b.size() > 63) return false;
  for (char c : b) {
    if (!(std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) ||
          c == '-')) {
      return false;
    }
  }
  return b.front() != '-' && b.back() != '-';
}

bool is_dns_host(std::string_view host) {
  if (host == "localhost" || host.empty() || host.front() == '[') return false;
  // A host of digits and dots only is an IPv4 address.
  return host.find_first_not_of("0123456789.") != std::string_view::npos;
}

}  // namespace

std::string sigv4_query_signature(std::string_view method, std::string_view host,
                                  std::string_view path, std::string_view canonical_query,
                                  std::string_view region, std::string_view secret,
                                  std::string_view amz_date) {
  const std::string date(amz_date.substr(0, 8));
  const std::string canonical = std::string(method) + "\n" + std::string(path) + "\n" +
                                std::string(canonical_query) + "\nhost:" + std::string(host) +
                                "\n\nhost\nUNSIGNED-PAYLOAD";
  const std::string scope = date + "/" + std::string(region) + "/s3/aws4_request";
  const std::string to_sign =
      "AWS4-HMAC-SHA256\n" + std::string(amz_date) + "\n" + scope + "\n" + sha256_hex(canonical);
  std::string key = hmac_bytes(EVP_sha256(), "AWS4" + std::string(secret), date);
  key = hmac_bytes(EVP_sha256(), key, region);
  key = hmac_bytes(EVP_sha256(), key, "s3");
  key = hmac_bytes(EVP_sha256(), key, "aws4_request");
  return hex_lower(hmac_bytes(EVP_sha256(), key, to_sign));
}

std::expected<std::string, std::string> presign_s3_url(const PresignRequest& r, std::time_t now) {
  if (r.expires_secs > 604800) {
    return std::unexpected(std::string("`expires_in` must be no longer than one week"));
  }
  const std::string op = r.operation.value_or("get");
  if (op != "get" && op != "put") {
    return std::unexpected("unsupported presign operation '" + op + "' (expected get or put)");
  }
  std::string_view ep = r.endpoint;
  auto scheme_end = ep.find("://");
  if (scheme_end == std::string_view::npos) {
    return std::unexpected("invalid endpoint '" + r.endpoint + "': a URL with a scheme is needed");
  }
  const std::string scheme(ep.substr(0, scheme_end));
  std::string_view rest = ep.substr(scheme_end + 3);
  auto slash = rest.find('/');
  std::string host(rest.substr(0, slash));
  std::string base = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (host.empty()) return std::unexpected("invalid endpoint '" + r.endpoint + "': no host");
  std::string host_name = host.substr(0, host.rfind(':') == std::string::npos || host.front() == '['
                                             ? host.size()
                                             : host.rfind(':'));
  std::string path;
  if (base.empty() && is_dns_host(host_name) && dns_compatible_bucket(r.bucket)) {
    host = r.bucket + "." + host;
    path = "/" + percent_encode(r.object_key, true);
  } else {
    path = base + "/" + percent_encode(r.bucket, false) + "/" + percent_encode(r.object_key, true);
  }
  std::tm tm{};
  gmtime_r(&now, &tm);
  char amz_date[17];
  std::strftime(amz_date, sizeof amz_date, "%Y%m%dT%H%M%SZ", &tm);
  const std::string credential =
      r.access_key_id + "/" + std::string(amz_date, 8) + "/" + r.region + "/s3/aws4_request";
  const std::string query = "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=" +
                            percent_encode(credential, false) + "&X-Amz-Date=" + amz_date +
                            "&X-Amz-Expires=" + std::to_string(r.expires_secs) +
                            "&X-Amz-SignedHeaders=host";
  const std::string signature = sigv4_query_signature(op == "get" ? "GET" : "PUT", host, path,
                                                      query, r.region, r.secret_access_key,
                                                      amz_date);
  return scheme + "://" + host + path + "?" + query + "&X-Amz-Signature=" + signature;
}

KindResult apply_s3_generate_presigned_url(const config::S3GeneratePresignedURL& t,
                                           boost::json::value& data) {
  PresignRequest r;
  r.operation = t.operation;
  r.bucket = t.bucket;
  r.object_key = t.file_key;
  r.endpoint = t.endpoint;
  r.region = t.region;
  r.access_key_id = t.access_key_id;
  r.secret_access_key = t.secret_access_key;
  r.expires_secs = t.expiration_secs;
  auto url = presign_s3_url(r, std::time(nullptr));
  if (!url) return std::unexpected(url.error());
  if (!set_member(data, t.key, boost::json::string(*url))) {
    return std::unexpected(std::string("Can't insert, key provided but this is not an object"));
  }
  return {};
}

}  // namespace corvane::transform_formats
