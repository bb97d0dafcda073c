/*
 * Computes AWS Signature Version 4 for a request and delivers it either as headers to add or as a
 * presigned query string. Both ways put the host before the request's headers, build the canonical
 * request, hash it into a string to sign and authenticate that with a key derived from the secret.
 * One time stamp per call feeds the date, the credential scope and the key, so the three cannot
 * disagree. The caller supplies the clock, and no state is kept.
 */
#include "core/sigv4.hpp"

#include <algorithm>

#include <openssl/evp.h>

#include "core/byte_encoding.hpp"
#include "core/hmac.hpp"
#include "core/unicode_text.hpp"

namespace corvane::sigv4 {

namespace {

// Trimmed, with every inner run of blanks made one space.
std::string folded(std::string_view value) {
  std::string out;
  bool blank = false;
  for (char c : value) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      blank = true;
      continue;
    }
    // A blank is written only once another character follows, which drops leading and trailing
    // ones: "  a \t b " becomes "a b".
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

std::string credential_scope(std::string_view date, const Scope& scope) {
  return std::string(date) + "/" + scope.region + "/" + scope.service + "/aws4_request";
}

std::string signature(const Canonical& canonical, std::string_view stamp,
                      const Credentials& credentials, const Scope& scope) {
  // The first eight characters of the stamp are the day, which both the scope and the key must
  // share.
  const std::string_view date = stamp.substr(0, 8);
  const std::string to_sign = "AWS4-HMAC-SHA256\n" + std::string(stamp) + "\n" +
                              credential_scope(date, scope) + "\n" +
                              crypto::sha256_hex(canonical.request);
  const std::string key =
      signing_key(credentials.secret_access_key, date, scope.region, scope.service);
  return hex_lower(crypto::hmac_bytes(EVP_sha256(), key, to_sign));
}

// The position of the host does not matter for signing, since canonical_request sorts by name. The
// spare room of 4 fits the host and the up to three headers sign_headers appends.
HeaderList with_host(const Request& request) {
  HeaderList headers;
  headers.reserve(request.headers.size() + 4);
  headers.emplace_back("host", request.host);
  for (const auto& h : request.headers) headers.push_back(h);
  return headers;
}

}  // namespace

std::string amz_date(std::time_t now) {
  std::tm tm{};
  gmtime_r(&now, &tm);
  // Sixteen characters and the terminating null: time 0 gives "19700101T000000Z".
  char text[17];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
  return text;
}

std::string canonical_query(const QueryList& query) {
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(query.size());
  for (const auto& [name, value] : query) {
    encoded.emplace_back(percent_encode(name), percent_encode(value));
  }
  // Sorting comes after encoding because the order is that of the encoded bytes: "[" follows "A",
  // but "%5B" precedes it. Equal names are ordered by value.
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [name, value] : encoded) {
    if (!out.empty()) out += '&';
    out += name;
    // The "=" is written for an empty value too, so "acl" becomes "acl=".
    out += '=';
    out += value;
  }
  return out;
}

Canonical canonical_request(std::string_view method, std::string_view path,
                            std::string_view canonical_query, const HeaderList& headers,
                            std::string_view payload_hash) {
  std::vector<std::pair<std::string, std::string>> sorted;
  sorted.reserve(headers.size());
  for (const auto& [name, value] : headers)
    sorted.emplace_back(text::ascii_lower(name), folded(value));
  // Stable, so that values sharing a name are joined in the order they were given.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string lines, names;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0 && sorted[i].first == sorted[i - 1].first) {
      // The previous line's newline is overwritten: "X-A: 1" and "x-a: 2" become "x-a:1,2", and
      // the name is listed once.
      lines.back() = ',';  // the line of the same name goes on
      lines += sorted[i].second + "\n";
      continue;
    }
    lines += sorted[i].first + ":" + sorted[i].second + "\n";
    if (!names.empty()) names += ';';
    names += sorted[i].first;
  }
  Canonical out;
  // The header lines already end in a newline, so the one added after them makes the blank line
  // the format requires before the names. The path is used as given and must already be encoded.
  out.request = std::string(method) + "\n" + std::string(path.empty() ? "/" : path) + "\n" +
                std::string(canonical_query) + "\n" + lines + "\n" + names + "\n" +
                std::string(payload_hash);
  out.signed_headers = std::move(names);
  return out;
}

// Each digest, as raw bytes, keys the next step, so the result holds for one day, region and
// service only.
std::string signing_key(std::string_view secret, std::string_view date, std::string_view region,
                        std::string_view service) {
  std::string key = crypto::hmac_bytes(EVP_sha256(), "AWS4" + std::string(secret), date);
  key = crypto::hmac_bytes(EVP_sha256(), key, region);
  key = crypto::hmac_bytes(EVP_sha256(), key, service);
  return crypto::hmac_bytes(EVP_sha256(), key, "aws4_request");
}

// Returns only the headers to add; the host and the request's own headers are signed as well, so
// they must be sent unchanged.
HeaderList sign_headers(const Request& request, std::string_view payload_hash,
                        const Credentials& credentials, const Scope& scope, std::time_t now,
                        bool content_sha256_header) {
  const std::string stamp = amz_date(now);
  HeaderList added;
  added.emplace_back("x-amz-date", stamp);
  if (content_sha256_header) added.emplace_back("x-amz-content-sha256", std::string(payload_hash));
  if (credentials.session_token) added.emplace_back("x-amz-security-token", *credentials.session_token);
  HeaderList signed_list = with_host(request);
  // Copied before Authorization is appended, since that header carries the signature and cannot be
  // covered by it.
  signed_list.insert(signed_list.end(), added.begin(), added.end());
  const Canonical canonical = canonical_request(request.method, request.path,
                                                canonical_query(request.query), signed_list,
                                                payload_hash);
  added.emplace_back("Authorization",
                     "AWS4-HMAC-SHA256 Credential=" + credentials.access_key_id + "/" +
                         credential_scope(std::string_view(stamp).substr(0, 8), scope) +
                         ", SignedHeaders=" + canonical.signed_headers +
                         ", Signature=" + signature(canonical, stamp, credentials, scope));
  return added;
}

std::string presign_query(const Request& request, const Credentials& credentials,
                          const Scope& scope, std::time_t now, std::uint64_t expires_secs,
                          std::string_view payload_hash) {
  const std::string stamp = amz_date(now);
  const HeaderList headers = with_host(request);
  // The names alone, as the canonical request will list them.
  const std::string names = canonical_request("", "", "", headers, "").signed_headers;
  // These parameters are themselves signed, so changing the expiry or the header names in the URL
  // invalidates it.
  QueryList auth = {
      {"X-Amz-Algorithm", "AWS4-HMAC-SHA256"},
      {"X-Amz-Credential", credentials.access_key_id + "/" +
                               credential_scope(std::string_view(stamp).substr(0, 8), scope)},
      {"X-Amz-Date", stamp},
      {"X-Amz-Expires", std::to_string(expires_secs)},
      {"X-Amz-SignedHeaders", names},
  };
  if (credentials.session_token) auth.emplace_back("X-Amz-Security-Token", *credentials.session_token);
  QueryList all = request.query;
  all.insert(all.end(), auth.begin(), auth.end());
  // The signature covers the sorted query, so the order written below is free. X-Amz-Signature is
  // appended last, outside what was signed.
  const Canonical canonical =
      canonical_request(request.method, request.path, canonical_query(all), headers, payload_hash);
  // On the wire the request's own parameters come first, then the signing ones in their order.
  std::string out;
  for (const auto& [name, value] : all) {
    if (!out.empty()) out += '&';
    out += percent_encode(name) + "=" + percent_encode(value);
  }
  return out + "&X-Amz-Signature=" + signature(canonical, stamp, credentials, scope);
}

}  // namespace corvane::sigv4
