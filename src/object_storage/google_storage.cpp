/*
 * Builds a storage client from a parsed key, signs V4 URLs locally and uploads objects in a single
 * request. The client carries two separate means of authorisation: the email and private key serve
 * URL signing, which needs no network call, while the token provider serves uploads. An upload
 * decodes its bytes, obtains a token, posts the data and reduces the answer to a fixed set of
 * members. That reduction is driven by a table that sets both which members survive and their
 * order.
 */
#include "object_storage/google_storage.hpp"

#include <charconv>
#include <chrono>

#include <boost/json.hpp>

#include "core/base64.hpp"
#include "core/byte_encoding.hpp"
#include "core/json_read.hpp"
#include "core/s3_address.hpp"
#include "core/hmac.hpp"
#include "core/sigv4.hpp"
#include "http_client/fetch.hpp"
#include "object_storage/rsa_signing.hpp"

namespace corvane::object_storage {

namespace asio = boost::asio;
namespace bj = boost::json;
using Failure = std::unexpected<std::string>;

namespace {

// How a member of the answer is carried over.
enum class Rule {
  TextUnlessEmpty,  // left out when absent or ""
  Present,          // left out when absent (or null)
  // Left out when absent, null, not readable as an integer, or 0.
  IntegerUnlessZero,
};

struct MemberRule {
  const char* name;
  Rule rule;
};

// Row order is output order, because a Boost.JSON object keeps insertion order. Members without a
// row are dropped. The names "acl", "owner" and "customerEncryption" also get nested handling in
// object_metadata, which matches them by text, so a renamed row needs the same change there.
constexpr MemberRule kObjectMembers[] = {
    {"selfLink", Rule::TextUnlessEmpty},    {"mediaLink", Rule::TextUnlessEmpty},
    {"contentEncoding", Rule::Present},     {"contentDisposition", Rule::Present},
    {"cacheControl", Rule::Present},        {"acl", Rule::Present},
    {"contentLanguage", Rule::Present},     {"metageneration", Rule::IntegerUnlessZero},
    {"timeDeleted", Rule::Present},         {"contentType", Rule::Present},
    {"size", Rule::IntegerUnlessZero},      {"timeCreated", Rule::Present},
    {"crc32c", Rule::Present},              {"md5Hash", Rule::Present},
    {"etag", Rule::TextUnlessEmpty},        {"updated", Rule::Present},
    {"storageClass", Rule::Present},        {"kmsKeyName", Rule::Present},
    {"timeStorageClassUpdated", Rule::Present}, {"temporaryHold", Rule::Present},
    {"retentionExpirationTime", Rule::Present}, {"metadata", Rule::Present},
    {"eventBasedHold", Rule::Present},      {"name", Rule::TextUnlessEmpty},
    {"id", Rule::TextUnlessEmpty},          {"bucket", Rule::TextUnlessEmpty},
    {"generation", Rule::IntegerUnlessZero}, {"owner", Rule::Present},
    {"customerEncryption", Rule::Present},  {"customTime", Rule::Present},
};

// Plays the same part for one access-control entry: both the filter and the output order.
constexpr const char* kAclMembers[] = {"bucket", "domain",  "email",  "entity", "entityId",
                                       "etag",   "generation", "id", "kind",   "object",
                                       "projectTeam", "role", "selfLink"};

// The API writes 64-bit numbers as decimal texts.
std::optional<bj::value> integer_of(const bj::value& v) {
  if (v.is_int64() || v.is_uint64()) return v;
  // The fraction is cut off towards zero, so 2.7 becomes 2.
  if (v.is_double()) return bj::value(static_cast<std::int64_t>(v.get_double()));
  if (!v.is_string()) return std::nullopt;
  const auto& s = v.get_string();
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The whole text must be digits with an optional minus: "1024" gives 1024, while "12x" stops
  // early and is not accepted.
  if (ec == std::errc() && end == s.data() + s.size()) return bj::value(n);
  // Second try for values above the signed range: "9223372036854775808" overflows int64 but fits
  // uint64. A minus sign is not accepted here, so a text below the signed range yields nothing.
  std::uint64_t u = 0;
  auto [uend, uec] = std::from_chars(s.data(), s.data() + s.size(), u);
  if (uec == std::errc() && uend == s.data() + s.size()) return bj::value(u);
  return std::nullopt;
}

// Looks at the two integer kinds only, which is enough because integer_of returns nothing else.
bool is_zero(const bj::value& v) {
  return (v.is_int64() && v.get_int64() == 0) || (v.is_uint64() && v.get_uint64() == 0);
}

// The members of `from` named in `names`, in that order; absent ones left out.
bj::object ordered(const bj::object& from, std::initializer_list<const char*> names) {
  bj::object out;
  for (const char* name : names) {
    // A null member counts as absent, as in the top-level table.
    if (const auto* v = from.if_contains(name); v && !v->is_null()) out[name] = *v;
  }
  return out;
}

// Rebuilds an entry from the listed members. An entry that is not an object passes through
// unchanged.
bj::value acl_entry(const bj::value& entry) {
  if (!entry.is_object()) return entry;
  const auto& from = entry.get_object();
  bj::object out;
  for (const char* name : kAclMembers) {
    const auto* v = from.if_contains(name);
    if (!v || v->is_null()) continue;
    if (std::string_view(name) == "generation") {
      // A generation that cannot be read as an integer is dropped, but a 0 is kept here, unlike in
      // object_metadata.
      if (auto n = integer_of(*v)) out[name] = *n;
    } else if (std::string_view(name) == "projectTeam" && v->is_object()) {
      out[name] = ordered(v->get_object(), {"projectNumber", "team"});
    } else {
      out[name] = *v;
    }
  }
  return out;
}

std::string status_text(long status) {
  return "HTTP status " + std::to_string(status);
}

}  // namespace

// Walks the table rather than the resource, so the service's own member order has no effect. For
// example, name "a.txt", size "1024", generation "0" and etag "" become size 1024 followed by name
// "a.txt".
bj::object object_metadata(const bj::object& resource) {
  bj::object out;
  for (const auto& [name, rule] : kObjectMembers) {
    const auto* v = resource.if_contains(name);
    if (!v || v->is_null()) continue;
    switch (rule) {
      case Rule::TextUnlessEmpty:
        // This `continue` moves on to the next table row, not just out of the switch. Only an
        // empty text is dropped; a value of another type is copied.
        if (v->is_string() && v->get_string().empty()) continue;
        out[name] = *v;
        break;
      case Rule::IntegerUnlessZero: {
        auto n = integer_of(*v);
        if (!n || is_zero(*n)) continue;
        out[name] = *n;
        break;
      }
      case Rule::Present:
        // The nested forms apply only when the value has the expected shape; otherwise it is
        // copied whole by the last branch. An empty acl list stays in the output as an empty list.
        if (std::string_view(name) == "acl" && v->is_array()) {
          bj::array entries;
          for (const auto& e : v->get_array()) entries.push_back(acl_entry(e));
          out[name] = std::move(entries);
        } else if (std::string_view(name) == "owner" && v->is_object()) {
          out[name] = ordered(v->get_object(), {"entity", "entityId"});
        } else if (std::string_view(name) == "customerEncryption" && v->is_object()) {
          out[name] = ordered(v->get_object(), {"encryptionAlgorithm", "keySha256"});
        } else {
          out[name] = *v;
        }
        break;
    }
  }
  return out;
}

// A key without an email or private key is not refused for that here; the gap shows up as an
// "invalid option" failure when a URL is signed.
std::expected<StorageClient, std::string> build_storage_client(const ServiceAccountKey& key,
                                                               const StorageOptions& options) {
  const GoogleEndpoints endpoints = google_endpoints(options.env);
  StorageClient client;
  client.storage_endpoint = endpoints.storage_url;
  client.iam_credentials_endpoint = endpoints.iam_credentials_url;
  TokenSettings settings;
  settings.scopes = {std::string(kCloudPlatformScope), std::string(kStorageFullControlScope)};
  auto provider = create_token_provider(key, std::move(settings), options);
  if (!provider) return std::unexpected(provider.error());
  client.token_provider = std::move(*provider);
  client.project_id = key.project_id;
  if (key.private_key) client.default_sign_by = *key.private_key;
  client.default_google_access_id = key.client_email;
  return client;
}

// Assembles the path and query once and uses the same strings for signing and for the final URL,
// since the service recomputes the signature from what it receives. The time is an argument, so
// the stamp, the scope and the expiry all rest on one instant.
std::expected<std::string, std::string> google_signed_url(const StorageClient& client,
                                                          std::string_view method,
                                                          std::string_view bucket,
                                                          std::string_view object,
                                                          std::time_t now,
                                                          std::uint64_t expires_secs) {
  if (!client.default_google_access_id) {
    return Failure("invalid option No default google_access_id is found");
  }
  if (!client.default_sign_by) return Failure("invalid option No default sign_by is found");
  // An empty key text gets its own message instead of reaching the PEM reader.
  if (client.default_sign_by->empty()) return Failure("invalid option No keys present");
  auto endpoint = s3::parse_endpoint(client.storage_endpoint);
  if (!endpoint) return Failure("invalid option the storage endpoint is not a URL");
  const std::string stamp = sigv4::amz_date(now);
  // The first eight characters of the stamp are its day part, so the scope and X-Goog-Date must
  // come from the same stamp.
  const std::string scope = stamp.substr(0, 8) + "/auto/storage/goog4_request";
  const std::string path = endpoint->base_path + "/" + percent_encode(bucket) + "/" +
                           percent_encode(object, true);
  // All of these parameters are covered by the signature, so they must be in place before signing;
  // only X-Goog-Signature is added afterwards.
  const sigv4::QueryList query = {
      {"X-Goog-Algorithm", "GOOG4-RSA-SHA256"},
      {"X-Goog-Credential", *client.default_google_access_id + "/" + scope},
      {"X-Goog-Date", stamp},
      {"X-Goog-Expires", std::to_string(expires_secs)},
      {"X-Goog-SignedHeaders", "host"},
  };
  const std::string canonical_query = sigv4::canonical_query(query);
  // Host is the one signed header, matching X-Goog-SignedHeaders, so the URL works only when sent
  // to this authority. The body is declared unsigned because its content is unknown at this point.
  const auto canonical = sigv4::canonical_request(method, path, canonical_query,
                                                  {{"host", endpoint->authority}},
                                                  sigv4::kUnsignedPayload);
  // Four lines: algorithm, stamp, scope and the hash of the canonical request. The first must
  // equal X-Goog-Algorithm.
  const std::string to_sign = "GOOG4-RSA-SHA256\n" + stamp + "\n" + scope + "\n" +
                              crypto::sha256_hex(canonical.request);
  auto signature = rsa_sha256_sign(*client.default_sign_by, to_sign);
  if (!signature) return Failure("cert error by: " + signature.error());
  // The signature is written in hex, two digits a byte: a 2048-bit key gives 256 bytes and so 512
  // digits.
  return endpoint->scheme + "://" + endpoint->authority + path + "?" + canonical_query +
         "&X-Goog-Signature=" + hex_lower(*signature);
}

// The method is part of the signed request, so the resulting URL cannot be used for a GET.
std::expected<std::string, std::string> google_get_signed_upload_url(
    const StorageClient& client, const config::GoogleGetSignedUploadUrl& request) {
  return google_signed_url(client, "PUT", request.bucket, request.key, std::time(nullptr),
                           kGoogleSignedUrlSecs);
}

asio::awaitable<std::expected<bj::value, std::string>> google_upload_object(
    const StorageClient& client, const config::GoogleUploadObject& request) {
  // Decoded before a token is requested, so bad base64 fails without any network traffic.
  auto bytes = base64::decode(request.base64_bytes, base64::standard);
  if (!bytes) co_return Failure(std::move(bytes.error()));
  auto token_op = client.token_provider->token();
  auto token = co_await std::move(token_op);
  if (!token) co_return Failure("token source failed: " + token.error());
  http_client::FetchRequest upload;
  upload.method = "POST";
  // Encoding the key keeps a character such as "&" inside the `name` value instead of starting a
  // new parameter.
  upload.url = client.storage_endpoint + "/upload/storage/v1/b/" + percent_encode(request.bucket) +
               "/o?uploadType=media&name=" + percent_encode(request.key);
  upload.headers = {{"Authorization", "Bearer " + *token},
                    {"Content-Type", "application/octet-stream"}};
  upload.body = std::move(*bytes);
  upload.max_body = 1024 * 1024;
  upload.timeout = std::chrono::minutes(5);  // the action's own time limit bounds it as well
  auto op = http_client::fetch(std::move(upload));
  auto answer = co_await std::move(op);
  if (!answer) co_return Failure(std::move(answer.error().message));
  // Parsed ahead of the status check because both outcomes read the body. A parse failure is not
  // an error yet: a failed request may answer with plain text.
  auto parsed = json::read_json(answer->body);
  if (answer->status < 200 || answer->status > 299) {
    // The service's JSON error form: {"error": {"code": ..., "message": ...}}.
    if (parsed && parsed->is_object()) {
      const auto* error = parsed->get_object().if_contains("error");
      // Each level is checked for its type, so a body whose "error" is a mere text falls through
      // to the general message below.
      const auto* message = error && error->is_object()
                                ? error->get_object().if_contains("message")
                                : nullptr;
      if (message && message->is_string()) co_return Failure(std::string(message->get_string()));
    }
    // A 502 with the body "bad gateway" reads "Request failed: HTTP status 502 detail=bad
    // gateway".
    co_return Failure("Request failed: " + status_text(answer->status) + " detail=" +
                      answer->body);
  }
  // The service has reported success by now, so this failure does not mean that nothing was
  // stored.
  if (!parsed || !parsed->is_object()) {
    co_return Failure("Request failed: the answer is not an object resource");
  }
  co_return bj::value(object_metadata(parsed->get_object()));
}

}  // namespace corvane::object_storage
