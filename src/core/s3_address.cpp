/*
 * Parses an endpoint, places a bucket and key on it as host and path, and has the SigV4 signer
 * turn the result into a presigned URL. From static settings, the expiry and operation are checked
 * first, then the endpoint is parsed, the region checked and the address built. The signer gets
 * the same host and path strings the URL is made of, so the two agree. Failures come back as text,
 * and no state is kept between calls.
 */
#include "core/s3_address.hpp"

#include <cctype>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "core/byte_encoding.hpp"
#include "core/unicode_text.hpp"

namespace corvane::s3 {

namespace {

std::unexpected<std::string> construction_failure() {
  return std::unexpected(std::string(kConstructionFailure));
}

// A dot is refused because "a.b" would put two labels in front of the host, while a TLS wildcard
// certificate covers one. Upper case is refused because host names ignore case.
bool dns_label_bucket(std::string_view b) {
  if (b.size() < 3 || b.size() > 63) return false;
  for (char c : b) {
    // The ctype functions are undefined for negative values, which a plain char holding a
    // non-ASCII byte can have.
    const auto u = static_cast<unsigned char>(c);
    if (!(std::islower(u) || std::isdigit(u) || c == '-')) return false;
  }
  return b.front() != '-' && b.back() != '-';
}

bool is_dns_name(std::string_view host) {
  // The comparison relies on parse_endpoint having lower-cased the host; "[" marks an IPv6
  // literal.
  if (host.empty() || host == "localhost" || host.front() == '[') return false;
  // Digits and dots only: an IPv4 address.
  return host.find_first_not_of("0123456789.") != std::string_view::npos;
}

}  // namespace

std::expected<Endpoint, std::string> parse_endpoint(std::string_view text) {
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return construction_failure();
  const auto& url = *parsed;
  Endpoint endpoint;
  endpoint.scheme = text::ascii_lower(url.scheme());
  if (endpoint.scheme != "http" && endpoint.scheme != "https") return construction_failure();
  if (!url.has_authority() || url.has_userinfo() || url.has_query() || url.has_fragment()) {
    return construction_failure();
  }
  endpoint.host_name = text::ascii_lower(url.encoded_host());
  if (endpoint.host_name.empty()) return construction_failure();
  endpoint.authority = endpoint.host_name;
  if (url.has_port()) {
    if (url.port().empty()) return construction_failure();
    const bool default_port = (endpoint.scheme == "http" && url.port_number() == 80) ||
                              (endpoint.scheme == "https" && url.port_number() == 443);
    if (!default_port) endpoint.authority += ":" + std::string(url.port());
  }
  endpoint.base_path = std::string(url.encoded_path());
  // "/s3//" becomes "/s3" and "/" becomes "". Only an empty base path lets address() put the
  // bucket in the host, and address() adds its own "/" when joining.
  while (!endpoint.base_path.empty() && endpoint.base_path.back() == '/') {
    endpoint.base_path.pop_back();
  }
  return endpoint;
}

// The region becomes one host label and one field of the slash-separated credential scope, so dots
// and slashes are refused. Upper case passes, unlike in a bucket label.
bool valid_region(std::string_view region) {
  if (region.empty() || region.size() > 63) return false;
  for (char c : region) {
    const auto u = static_cast<unsigned char>(c);
    if (!(std::isalnum(u) || c == '-')) return false;
  }
  return region.front() != '-' && region.back() != '-';
}

std::string aws_endpoint(std::string_view region, bool fips, bool dualstack) {
  const std::string_view domain =
      region.starts_with("cn-") ? "amazonaws.com.cn" : "amazonaws.com";
  std::string host = fips ? "s3-fips." : "s3.";
  if (dualstack) host += "dualstack.";
  return "https://" + host + std::string(region) + "." + std::string(domain);
}

std::expected<Address, std::string> address(const Endpoint& endpoint, std::string_view bucket,
                                            std::optional<std::string_view> key) {
  // An absent key means the bucket itself; an empty one is an error, so it cannot turn into a
  // request on the bucket.
  if (bucket.empty() || (key && key->empty())) return construction_failure();
  Address out;
  std::string object = key ? "/" + percent_encode(*key, true) : "/";
  if (endpoint.base_path.empty() && is_dns_name(endpoint.host_name) && dns_label_bucket(bucket)) {
    out.host = std::string(bucket) + "." + endpoint.authority;
    out.path = std::move(object);
  } else {
    out.host = endpoint.authority;
    out.path = endpoint.base_path + "/" + percent_encode(bucket);
    if (key) out.path += object;
  }
  out.origin = endpoint.scheme + "://" + out.host;
  return out;
}

std::expected<std::string, std::string> presign_object(
    const Endpoint& endpoint, std::string_view region, const sigv4::Credentials& credentials,
    std::string_view method, std::string_view bucket, std::string_view key, std::time_t now,
    std::uint64_t expires_secs, const sigv4::HeaderList& signed_headers) {
  if (!valid_region(region)) return construction_failure();
  auto where = address(endpoint, bucket, key);
  if (!where) return std::unexpected(where.error());
  sigv4::Request request;
  request.method = std::string(method);
  request.host = where->host;
  // The path is already percent-encoded and is signed as it stands; encoding it again would break
  // the match with the URL.
  request.path = where->path;
  request.headers = signed_headers;
  const sigv4::Scope scope{std::string(region), "s3"};
  return where->url() + "?" + sigv4::presign_query(request, credentials, scope, now, expires_secs);
}

std::expected<std::string, std::string> presign_object_url(const PresignRequest& r,
                                                           std::time_t now) {
  if (r.expires_secs > kMaxPresignSecs) {
    return std::unexpected("`expires_in` must be no longer than one week (`expiration_secs` is at "
                           "most " + std::to_string(kMaxPresignSecs) + ")");
  }
  const std::string op = r.operation.value_or("get");
  if (op != "get" && op != "put") {
    return std::unexpected("unsupported presign operation '" + op + "' (expected get or put)");
  }
  auto endpoint = parse_endpoint(r.endpoint);
  if (!endpoint) return std::unexpected(endpoint.error());
  // Static settings carry no session token, so the URL gets no X-Amz-Security-Token parameter.
  const sigv4::Credentials credentials{r.access_key_id, r.secret_access_key, std::nullopt};
  return presign_object(*endpoint, r.region, credentials, op == "get" ? "GET" : "PUT", r.bucket,
                        r.object_key, now, r.expires_secs);
}

}  // namespace corvane::s3
